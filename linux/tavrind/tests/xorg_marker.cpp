// A process that looks like an X server in the proc file system: run as
// `tavrind_xorg_marker ARGV...`, it re-executes itself with exactly ARGV as
// its argument list (for example "/usr/lib/xorg/Xorg :99 -auth F vt7"),
// prints "ready" and waits to be killed. Its own file name is no X
// server's: tests copy it to a file named "Xorg" to have it pass as one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!std::getenv("TAVRIN_XORG_MARKER")) {
    if (argc < 2) return 2;
    ::setenv("TAVRIN_XORG_MARKER", "1", 1);
    ::execv("/proc/self/exe", argv + 1);
    return 127;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
