#include "xserver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tavrin/primitives/text.hpp"

namespace tavrin::xapp_tray::testing {

namespace {

// One MIT-MAGIC-COOKIE-1 entry of family FamilyWild with no address and no
// display number: it matches whatever display the server picks.
void write_authority(const std::filesystem::path& path) {
  unsigned char cookie[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, cookie, sizeof cookie) != static_cast<ssize_t>(sizeof cookie))
    throw std::runtime_error("no random cookie");
  ::close(fd);
  std::string entry;
  auto field = [&entry](const std::string& bytes) {
    entry += static_cast<char>(bytes.size() >> 8);
    entry += static_cast<char>(bytes.size() & 0xff);
    entry += bytes;
  };
  entry += "\xff\xff";
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(std::string(reinterpret_cast<const char*>(cookie), sizeof cookie));
  std::ofstream(path, std::ios::binary) << entry;
}

}  // namespace

XServer::XServer() {
  write_authority(authority());
  const auto fd_file = dir_ / "display";
  sys::process::Command x;
  x.program = "/bin/sh";
  x.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth \"$1\" 3>\"$0\"",
            fd_file.string(), authority().string()};
  x.out = sys::process::Stdio::Null;
  x.err = sys::process::Stdio::Null;
  auto child = sys::process::RealProcessRunner().spawn(x);
  if (!child) throw std::runtime_error("Xvfb: " + child.error().to_string());
  server_ = std::move(*child);
  if (!wait_until([&] { return sys::testing::slurp(fd_file).find('\n') != std::string::npos; }))
    throw std::runtime_error("Xvfb did not start");
  display_ = ":" + std::string(primitives::text::trim(sys::testing::slurp(fd_file)));
}

XServer::~XServer() {
  if (server_) server_->kill();
}

std::vector<std::string> XServer::env() const {
  return {"DISPLAY=" + display_, "XAUTHORITY=" + authority().string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
}

void XServer::export_env() const {
  for (const auto& e : env()) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace tavrin::xapp_tray::testing
