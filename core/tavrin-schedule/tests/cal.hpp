/*
 * Turns a UTC date and time of day into Unix seconds, adding hours, minutes and seconds without
 * range checks.
 */
#pragma once
// Instants for the calendar tests.

#include <chrono>
#include <cstdint>

namespace cal {

inline std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + hh * 3600 + mm * 60 +
         ss;
}

}  // namespace cal
