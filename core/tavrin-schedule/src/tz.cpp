#include "tavrin/schedule/tz.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tavrin::schedule::tz {

namespace {

// About 28,000 years either side of 1970: inside the calendar's year range
// even after a zone's offset is applied.
constexpr std::int64_t kMaxAbsSeconds = 880'000'000'000;

[[noreturn]] void invalid_timestamp() {
  std::fputs("invariant broken: valid timestamp\n", stderr);
  std::_Exit(70);
}

const date::time_zone* lookup(std::string_view name) {
  if (name == "localtime") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The daemon asks for the same few names on every pass; a small per-thread
// memo keeps the database search (and the exception of an unknown name) off
// that path. The database is loaded once and never replaced.
struct Memo {
  std::string name;
  const date::time_zone* zone = nullptr;
  bool used = false;
};
constexpr std::size_t kMemo = 8;

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
  thread_local std::array<Memo, kMemo> memo;
  thread_local std::size_t next = 0;
  for (const auto& m : memo)
    if (m.used && m.name == name) return m.zone;
  const date::time_zone* z = lookup(name);
  auto& slot = memo[next];
  next = (next + 1) % kMemo;
  slot.name.assign(name);
  slot.zone = z;
  slot.used = true;
  return z;
}

const date::time_zone& utc() {
  static const date::time_zone* z = date::locate_zone("UTC");
  return *z;
}

const date::time_zone& zone_or_utc(std::string_view name) {
  const date::time_zone* z = find_zone(name);
  return z ? *z : utc();
}

Local local_of(const date::time_zone& zone, std::int64_t now) {
  if (now > kMaxAbsSeconds || now < -kMaxAbsSeconds) invalid_timestamp();
  auto lt = zone.to_local(date::sys_seconds{std::chrono::seconds{now}});
  auto day = date::floor<date::days>(lt);
  return Local{day, (lt - day).count()};
}

std::string date_key(date::local_days day) {
  const date::year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  if (y < 0 || y > 9999) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The common case without the formatting machinery: this runs several
  // times per child on every pass.
  char buf[10] = {static_cast<char>('0' + y / 1000),
                  static_cast<char>('0' + y / 100 % 10),
                  static_cast<char>('0' + y / 10 % 10),
                  static_cast<char>('0' + y % 10),
                  '-',
                  static_cast<char>('0' + m / 10),
                  static_cast<char>('0' + m % 10),
                  '-',
                  static_cast<char>('0' + d / 10),
                  static_cast<char>('0' + d % 10)};
  return std::string(buf, sizeof buf);
}

unsigned weekday_of(date::local_days day) { return date::weekday{day}.c_encoding(); }

}  // namespace tavrin::schedule::tz
