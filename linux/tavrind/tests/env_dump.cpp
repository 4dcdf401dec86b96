// A stand-in lock panel: writes its environment, in order and
// NUL-separated, to $TAVRIN_ENV_DUMP_DIR/panel.<pid>.env (complete once the
// file exists) and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* dir = std::getenv("TAVRIN_ENV_DUMP_DIR");
  if (!dir) return 2;
  const std::string path = std::string(dir) + "/panel." + std::to_string(::getpid()) + ".env";
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "we")) {
    for (char** e = environ; *e; ++e) {
      std::fputs(*e, f);
      std::fputc('\0', f);
    }
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
  for (;;) ::pause();
}
