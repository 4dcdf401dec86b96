#pragma once
// A private Xvfb for one test, in a scratch directory of its own.

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys_temp_dir.hpp"
#include "sys_xvfb.hpp"

namespace tavrin::xapp_tray::testing {

class XServer {
 public:
  // Throws when the server cannot start.
  XServer() : x_(dir_.path()) {
    if (!x_.ok()) throw std::runtime_error("Xvfb did not start");
  }

  const std::string& display() const { return x_.display(); }
  std::filesystem::path authority() const { return x_.authority(); }
  // DISPLAY, XAUTHORITY, NO_AT_BRIDGE=1 and GDK_BACKEND=x11.
  std::vector<std::string> env() const { return x_.env(); }
  // The same set in this process's own environment.
  void export_env() const;

 private:
  sys::testing::TempDir dir_;
  sys::testing::Xvfb x_;
};

// A client of the display that hears every window being made, mapped,
// unmapped, moved, resized, renamed or reparented, at any depth, so that a
// test waits for a window by its events rather than by polling at a pace.
class XWatch {
 public:
  // Throws when it cannot connect.
  explicit XWatch(const XServer& x);
  ~XWatch();
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;

  // Checks `ready` now and again after each batch of events, until it holds
  // (true) or `limit` has passed (false). The limit is only a bound on a
  // broken run: a slow machine takes longer, never gets another answer.
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::minutes(2));

  // Mapped with all its ancestors. The client maps its window only once it
  // is realized, so from then on its own event loop takes the window's
  // clicks, in order after the map.
  bool viewable(xcb_window_t window);

 private:
  // Listens on the window and, race-free, on every window below it.
  void follow(xcb_window_t window);
  xcb_connection_t* conn_ = nullptr;
};

// Polls `ready` every 20 ms for up to `limit_ms`.
template <class F>
bool wait_until(F&& ready, int limit_ms = 20000) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (ready()) return true;
    ::usleep(20'000);
  }
  return ready();
}

}  // namespace tavrin::xapp_tray::testing
