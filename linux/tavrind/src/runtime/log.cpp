/*
 * Writes each log line to stderr with a newline and flushes at once, so lines never wait in a
 * buffer.
 */
#include "tavrind/runtime/log.hpp"

#include <cstdio>
#include <string>

namespace tavrind::runtime {

void log_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrind::runtime
