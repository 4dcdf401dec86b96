// A process that looks like an X server in the proc file system: run as
// `tavrind_xorg_marker ARGV...`, it re-executes itself with exactly ARGV as
// its argument list (for example "/usr/lib/xorg/Xorg :99 -auth F vt7"),
// listens on its first display argument's socket as a server does (in the
// abstract name space, so that no file is left behind), prints "ready" and
// waits to be killed. With TAVRIN_XORG_MARKER_SILENT set it listens on
// nothing, as a process that only shows a server's line. It ends with the
// process that started it. Its own file name is no X server's: tests copy
// it to a file named "Xorg" to have it pass as one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_display(const char* a) {
  if (a[0] != ':' || a[1] == '\0') return false;
  for (const char* c = a + 1; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Whether it listens on "@/tmp/.X11-unix/X<n>" for its first display
// argument; true when it has none.
bool listen_on_display(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!is_display(argv[i])) continue;
    const std::string name = std::string("/tmp/.X11-unix/X") + (argv[i] + 1);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), len) == 0 && ::listen(fd, 1) == 0;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TAVRIN_XORG_MARKER")) {
    if (argc < 2) return 2;
    ::setenv("TAVRIN_XORG_MARKER", "1", 1);
    // A test killed at its time-out leaves no marker behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv("/proc/self/exe", argv + 1);
    return 127;
  }
  if (!std::getenv("TAVRIN_XORG_MARKER_SILENT") && !listen_on_display(argc, argv)) {
    std::puts("cannot listen");
    return 3;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
