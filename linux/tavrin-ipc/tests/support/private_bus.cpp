/*
 * Starts a dbus-daemon of the requested type listening on a Unix socket in the scratch directory,
 * waits until that socket accepts a connection, then exports the bus address for this process and
 * the programs it starts. The daemon is held in an OwnedChild, so the destructor or kill() ends it
 * by its pid. If the constructor throws after the spawn, the already built daemon_ member is
 * destroyed and takes the daemon with it.
 */
#include "private_bus.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tavrin::ipc::testing {

namespace {

// True only when a connect to the path succeeds. The path is cut to fit sun_path, and one byte is
// left for the terminator that the zeroed sockaddr supplies.
bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivateBus::PrivateBus(BusKind kind) {
  const std::string type = kind == BusKind::System ? "system" : "session";
  // Other uids must reach the socket (clients run under setpriv in some tests).
  ::chmod(dir_.path().c_str(), 0755);
  const std::string socket = (dir_ / (type + "_bus_socket")).string();
  {
    // The inner scope closes and flushes the file before dbus-daemon is started and reads it.
    std::ofstream conf(dir_ / (type + ".conf"));
    // The policy lets any user own any name and send or receive anything, so a test program can
    // claim a daemon's name.
    conf << "<busconfig>\n  <type>" << type << "</type>\n  <listen>unix:path=" << socket
         << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
            "    <allow user=\"*\"/> <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/> <allow receive_sender=\"*\"/>\n"
            "  </policy>\n</busconfig>\n";
  }
  sys::process::Command cmd;
  // setpriv asks for the parent-death signal and becomes the bus daemon.
  cmd.program = "setpriv";
  // With --nofork the spawned pid is the bus daemon itself, so killing the OwnedChild stops the
  // bus. --pdeathsig has the kernel kill it if the test process dies first.
  cmd.args = {"--pdeathsig", "KILL", "dbus-daemon", "--config-file=" + (dir_ / (type + ".conf")).string(), "--nofork",
              "--nopidfile"};
  cmd.out = sys::process::Stdio::Null;
  cmd.err = sys::process::Stdio::Null;
  auto child = sys::process::RealProcessRunner().spawn(cmd);
  if (!child) throw std::runtime_error("dbus-daemon: " + child.error().to_string());
  daemon_ = OwnedChild(std::move(*child));
  address_ = "unix:path=" + socket;
  // Polls every 10 ms for up to 20 s. An early exit of the daemon fails at once instead of waiting
  // for the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(socket)) {
    if (daemon_->try_wait() == sys::process::Child::State::Exited || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("dbus-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv(kind == BusKind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() { kill(); }

void PrivateBus::kill() {
  // Kills and reaps the daemon. A second call, or the destructor after kill(), finds no child and
  // does nothing.
  daemon_.reset();
}

}  // namespace tavrin::ipc::testing
