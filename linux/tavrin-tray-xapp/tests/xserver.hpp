#pragma once
// A private Xvfb for one test: display number chosen by the server
// (-displayfd), its own authority file (one wildcard cookie), stopped by pid.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::xapp_tray::testing {

class XServer {
 public:
  // Throws when the server cannot start.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  std::filesystem::path authority() const { return dir_ / "xauth"; }
  // DISPLAY, XAUTHORITY, NO_AT_BRIDGE=1 and GDK_BACKEND=x11.
  std::vector<std::string> env() const;
  // The same set in this process's own environment.
  void export_env() const;

 private:
  sys::testing::TempDir dir_;
  std::string display_;
  std::unique_ptr<sys::process::Child> server_;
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
