#pragma once
// Calendar helpers shared by the schedule, the ledgers and the enforcer:
// zone look-up by exact IANA name, local date and clock of an instant, and
// the "%Y-%m-%d" keys.

#include <cstdint>
#include <string>
#include <string_view>

#include <date/tz.h>

namespace tavrin::schedule::tz {

// The zone named exactly `name` (case-sensitive, links included), or nullptr
// when the database has no such zone. "localtime" is the machine's own link,
// not a zone name, and is refused.
const date::time_zone* find_zone(std::string_view name);
// The named zone, or UTC when the name is unknown.
const date::time_zone& zone_or_utc(std::string_view name);
const date::time_zone& utc();

// An instant read on the wall clock of a zone.
struct Local {
  date::local_days day;       // local date
  std::int64_t secs_of_day;   // 0 .. 86399
  date::local_seconds time() const { return day + std::chrono::seconds{secs_of_day}; }
};

// Stops the process ("valid timestamp") when now lies outside the range
// the calendar can represent; the system clock never gets there.
Local local_of(const date::time_zone& zone, std::int64_t now);

// "%Y-%m-%d" of a local date (four-digit year).
std::string date_key(date::local_days day);
// Sunday 0 .. Saturday 6.
unsigned weekday_of(date::local_days day);

}  // namespace tavrin::schedule::tz
