/*
 * Combines one ledger's own day and week usage with a consolidated report of time spent elsewhere.
 * Both are read in the ledger's calendar, and the report only counts when its day or week key
 * matches now's.
 */
#include "tavrin/schedule/budget.hpp"

#include "tavrin/primitives/sat.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::schedule::budget {

namespace sat = primitives::sat;

std::pair<std::uint64_t, std::uint64_t> pooled_used(const UsageLedger& usage, const ConsolidatedUsage* c,
                                                    std::int64_t now) {
  const auto local = usage.zone().local_of(now).time();
  const std::string day = usage::day_key_of(local);
  const std::string week = usage::week_key_of(local, usage.week_start);
  // Ledger figures that belong to an elapsed day or week count as zero, as the ledger's own
  // queries treat them.
  const bool same_day = day == usage.day_key;
  std::uint64_t today = same_day ? usage.used_today_secs : 0;
  std::uint64_t this_week = week == usage.week_key ? usage.used_week_secs : 0;
  if (!c) return {today, this_week};

  if (c->day_key == day) {
    if (!c->elsewhere_minutes_today) {
      today = sat::add(today, c->spent_elsewhere_today_secs);
    } else {
      const MinuteSet local_set = same_day ? usage.minutes_today_set : MinuteSet{};
      // A ledger that has counted seconds but has no minute set cannot be united, so the elsewhere
      // seconds are added instead.
      if (local_set.is_empty() && today > 0)
        today = sat::add(today, c->spent_elsewhere_today_secs);
      else
        today = std::uint64_t{local_set.united(*c->elsewhere_minutes_today).count()} * 60;
    }
  }
  // The week gains the elsewhere seconds only when the report gives both a week key and seconds,
  // and the key is now's week.
  if (c->week_key && c->spent_elsewhere_week_secs && *c->week_key == week)
    this_week = sat::add(this_week, *c->spent_elsewhere_week_secs);
  return {today, this_week};
}

}  // namespace tavrin::schedule::budget
