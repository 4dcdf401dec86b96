#pragma once
// Calendar helpers shared by the schedule, the ledgers and the enforcer:
// zone look-up by exact IANA name, local date and clock of an instant, the
// instant of a local time, and the "%Y-%m-%d" keys.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::schedule::tz {

// An instant read on the wall clock of a zone.
struct Local {
  std::chrono::local_days day;  // local date
  std::int64_t secs_of_day;     // 0 .. 86399
  std::chrono::local_seconds time() const { return day + std::chrono::seconds{secs_of_day}; }
};

// A zone of the system's time-zone database, with the zone file's rule for
// the years after its listed transitions. A handle of one pointer: cheap to
// copy, valid for the life of the process, usable from any thread.
class Zone {
 public:
  // The name it was found by ("UTC" for the fallback).
  const std::string& name() const;
  // Stops the process ("valid timestamp") when now lies outside the range
  // the calendar can represent; the system clock never gets there.
  Local local_of(std::int64_t now) const;
  // The instant at which the wall clock reads `local`: the earlier one when
  // the zone repeats that time, none when the zone skips it.
  std::optional<std::int64_t> earliest_instant(std::chrono::local_seconds local) const;

  struct Data;

 private:
  explicit Zone(const Data* data) : data_(data) {}
  friend std::optional<Zone> find_zone(std::string_view name);
  friend Zone utc();

  const Data* data_;
};

// The zone named exactly `name`: an IANA zone or link name, case-sensitive.
// "localtime" (the machine's own link), "posixrules", "Factory", the
// "posix/" and "right/" trees and anything that is not a plain name below
// the database directory are refused.
std::optional<Zone> find_zone(std::string_view name);
// The named zone, or UTC when the name is unknown.
Zone zone_or_utc(std::string_view name);
Zone utc();

// "%Y-%m-%d" of a local date (four-digit year).
std::string date_key(std::chrono::local_days day);
// Sunday 0 .. Saturday 6.
unsigned weekday_of(std::chrono::local_days day);

}  // namespace tavrin::schedule::tz
