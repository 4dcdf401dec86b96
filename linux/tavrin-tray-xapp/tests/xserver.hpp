#pragma once
// A private Xvfb for one test, in a scratch directory of its own.

#include <unistd.h>

#include <filesystem>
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
