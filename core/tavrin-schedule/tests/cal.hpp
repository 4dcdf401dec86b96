#pragma once
// Instants for the calendar tests.

#include <chrono>
#include <cstdint>
#include <string>

#include <date/tz.h>

namespace cal {

inline std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  auto day = date::sys_days{date::year{y} / date::month{m} / date::day{d}};
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + hh * 3600 + mm * 60 +
         ss;
}

// A local wall-clock time in a zone; a repeated time gives its earlier instant.
inline std::int64_t local(const std::string& zone, int y, unsigned m, unsigned d, int hh = 0, int mm = 0,
                          int ss = 0) {
  auto lt = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
            std::chrono::minutes{mm} + std::chrono::seconds{ss};
  auto st = date::locate_zone(zone)->to_sys(lt, date::choose::earliest);
  return std::chrono::duration_cast<std::chrono::seconds>(st.time_since_epoch()).count();
}

}  // namespace cal
