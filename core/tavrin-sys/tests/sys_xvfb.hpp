#pragma once
// A private Xvfb for one test: the server picks a free display itself
// (-displayfd), so parallel tests never race for a number; its authority
// file holds one wildcard MIT-MAGIC-COOKIE-1 entry (no xauth needed) and is
// readable by all, so a test may run clients under another uid. Stopped by
// pid when the object goes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::sys::testing {

class Xvfb {
 public:
  // The authority and display-number files go into `dir` (outside /tmp
  // when clients run in a namespace with a /tmp of its own). `ok()` says
  // whether the server came up within 20 s.
  explicit Xvfb(const std::filesystem::path& dir, std::string_view screen = "1280x1024x24")
      : authority_(dir / "xauth") {
    if (!write_authority()) return;
    const auto number = dir / "xvfb.display";
    process::Command x;
    x.program = "/bin/sh";
    // setpriv asks for the parent-death signal and becomes the server, so
    // that a test killed outright leaves no server behind.
    x.args = {"-c",
              "exec setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 \"$2\" -nolisten tcp -auth \"$1\" 3>\"$0\"",
              number.string(), authority_.string(), std::string(screen)};
    x.out = process::Stdio::Null;
    x.err = process::Stdio::Null;
    auto child = process::RealProcessRunner().spawn(x);
    if (!child) return;
    server_ = std::move(*child);
    for (int waited = 0; waited < 20000; waited += 20) {
      const std::string n = slurp(number);
      if (const auto end = n.find('\n'); end != std::string::npos) {
        display_ = ":" + n.substr(0, end);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Xvfb() {
    if (server_) server_->kill();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::filesystem::path& authority() const { return authority_; }
  // DISPLAY and XAUTHORITY, with GTK kept off the accessibility bus and on X11.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_, "XAUTHORITY=" + authority_.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
  }

 private:
  bool write_authority() const {
    unsigned char cookie[16];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read_all = ::read(fd, cookie, sizeof cookie) == static_cast<ssize_t>(sizeof cookie);
    ::close(fd);
    if (!read_all) return false;
    std::string entry;
    auto field = [&entry](std::string_view bytes) {
      entry += static_cast<char>(bytes.size() >> 8);
      entry += static_cast<char>(bytes.size() & 0xff);
      entry += bytes;
    };
    entry += "\xff\xff";  // FamilyWild: no address, any display number
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
    spit(authority_, entry);
    std::error_code ec;
    std::filesystem::permissions(authority_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read,
                                 ec);
    return !ec;
  }

  std::filesystem::path authority_;
  std::string display_;
  std::unique_ptr<process::Child> server_;
};

}  // namespace tavrin::sys::testing
