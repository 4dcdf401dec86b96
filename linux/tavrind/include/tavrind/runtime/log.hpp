#pragma once
// The daemon's report lines: whole lines on standard error, each written
// with one call so lines of several threads never interleave.

#include <string_view>

namespace tavrind::runtime {

// Writes `line` and a line feed to standard error and flushes.
void log_line(std::string_view line);

}  // namespace tavrind::runtime
