// A stand-in browser for tavrin-learn's program tests. It writes what it
// was started with into $TAVRIN_BROWSER_LOG.argv, .env and .exe (argv and
// environment as NUL-terminated words, the executable's path as text) and
// exits with 0. A shell script cannot stand in: the kernel hands a script
// its own path in place of the caller's argv[0].
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void write_words(const std::string& path, char** words) {
  if (std::FILE* f = std::fopen(path.c_str(), "we")) {
    for (char** w = words; *w; ++w) {
      std::fputs(*w, f);
      std::fputc('\0', f);
    }
    std::fclose(f);
  }
}

}  // namespace

int main(int, char** argv) {
  const char* log = std::getenv("TAVRIN_BROWSER_LOG");
  if (!log) return 3;
  const std::string base = log;
  write_words(base + ".argv", argv);
  write_words(base + ".env", environ);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    if (std::FILE* f = std::fopen((base + ".exe").c_str(), "we")) {
      std::fwrite(exe, 1, static_cast<std::size_t>(n), f);
      std::fclose(f);
    }
  }
  return 0;
}
