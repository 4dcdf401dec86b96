#include "tavrin/schedule/tz.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

namespace tavrin::schedule::tz {

struct Zone::Data {
  std::string name;
  absl::TimeZone zone;
};

namespace {

// About 28,000 years either side of 1970: inside the calendar's year range
// even after a zone's offset is applied.
constexpr std::int64_t kMaxAbsSeconds = 880'000'000'000;

const absl::CivilDay kEpochDay(1970, 1, 1);

[[noreturn]] void invalid_timestamp() {
  std::fputs("invariant broken: valid timestamp\n", stderr);
  std::_Exit(70);
}

// The directory the zone loader reads, by the same rule it applies.
std::string database_dir() {
  const char* env = std::getenv("TZDIR");
  return env && *env ? env : "/usr/share/zoneinfo";
}

// A name of the form the database uses for its zones and links: slash-
// separated components of letters, digits and "._+-", none starting with
// a dot, outside the two alternative trees and the files that are not zones.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "localtime" || name == "posixrules" || name == "Factory") return false;
  if (name.starts_with("posix/") || name.starts_with("right/")) return false;
  bool component_start = true;
  for (char c : name) {
    if (c == '/') {
      if (component_start) return false;
      component_start = true;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-' || c == '.';
    if (!ok || (component_start && c == '.')) return false;
    component_start = false;
  }
  return !component_start;
}

// Every zone found is loaded once and kept for the life of the process, so
// a Zone's pointer never dangles; names that are not zones are never kept.
const Zone::Data* load(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Zone::Data>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second.get();
  if (!plain_zone_name(name)) return nullptr;
  // The loader answers some names from built-in tables without reading a
  // file; only names the database holds as regular files are zones here.
  const std::string path = database_dir() + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto data = std::make_unique<Zone::Data>();
  data->name = name;
  if (!absl::LoadTimeZone(data->name, &data->zone)) return nullptr;
  return loaded.emplace(std::string(name), std::move(data)).first->second.get();
}

}  // namespace

const std::string& Zone::name() const { return data_->name; }

Local Zone::local_of(std::int64_t now) const {
  if (now > kMaxAbsSeconds || now < -kMaxAbsSeconds) invalid_timestamp();
  const absl::CivilSecond cs = data_->zone.At(absl::FromUnixSeconds(now)).cs;
  const std::int64_t days = absl::CivilDay(cs) - kEpochDay;
  return Local{std::chrono::local_days{std::chrono::days{days}},
               static_cast<std::int64_t>(cs.hour()) * 3600 + cs.minute() * 60 + cs.second()};
}

std::optional<std::int64_t> Zone::earliest_instant(std::chrono::local_seconds local) const {
  const absl::CivilSecond cs = absl::CivilSecond(kEpochDay) + local.time_since_epoch().count();
  const absl::TimeZone::TimeInfo info = data_->zone.At(cs);
  if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) return std::nullopt;
  return absl::ToUnixSeconds(info.pre);
}

std::optional<Zone> find_zone(std::string_view name) {
  const Zone::Data* data = load(name);
  if (!data) return std::nullopt;
  return Zone(data);
}

Zone utc() {
  static const Zone::Data data{"UTC", absl::UTCTimeZone()};
  return Zone(&data);
}

Zone zone_or_utc(std::string_view name) { return find_zone(name).value_or(utc()); }

std::string date_key(std::chrono::local_days day) {
  const std::chrono::year_month_day ymd{day};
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

unsigned weekday_of(std::chrono::local_days day) { return std::chrono::weekday{day}.c_encoding(); }

}  // namespace tavrin::schedule::tz
