#pragma once
// One child's counted screen time, by local day and local week.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/schedule/tz.hpp"

#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/minutes.hpp"

namespace tavrin::schedule {

namespace usage {

// "%Y-%m-%d" of a local date and time.
std::string day_key_of(std::chrono::local_seconds local);
// "%Y-%m-%d" of the most recent week-start day on or before the local date.
std::string week_key_of(std::chrono::local_seconds local, WeekStart week_start);

}  // namespace usage

// The calendar is the zone named exactly `tz`, or UTC when there is none.
// Daily fields belong to `day_key` and weekly fields to `week_key`; queries
// hide the figures of an elapsed day or week, credits roll them away.
struct UsageLedger {
  std::string tz;
  WeekStart week_start = WeekStart::Mon;
  std::string day_key;
  std::string week_key;
  std::uint64_t used_today_secs = 0;
  std::uint64_t used_week_secs = 0;
  std::uint64_t learning_today_secs = 0;
  std::uint64_t unrecognised_today_secs = 0;
  std::uint64_t out_of_hours_today_secs = 0;
  std::uint64_t out_of_hours_week_secs = 0;
  std::uint32_t out_of_hours_nights_week = 0;
  MinuteSet minutes_today_set;
  std::map<std::string, std::uint64_t> bucket_today_secs;
  std::map<std::string, std::uint64_t> bucket_week_secs;

  // A fresh ledger keyed to now.
  static UsageLedger create(std::string tz, WeekStart week_start, std::int64_t now);
  // None when the text is not a well-formed snapshot.
  static std::optional<UsageLedger> from_snapshot(std::string_view text);
  // Compact JSON, all 14 keys, in declaration order.
  std::string snapshot() const;

  // Adopts another zone or week start: the ledger first rolls to now in its
  // old calendar, then takes the keys of now in the new one; what was
  // gathered in the current period carries over.
  void reconcile(std::string_view tz, WeekStart week_start, std::int64_t now);
  // Moves to the day and week of now, zeroing what belonged to the old ones.
  void roll(std::int64_t now);

  // One tick of screen time (learning time apart from the rest).
  void credit_bucket(std::int64_t now, bool learning, std::uint64_t secs);
  void credit_app_bucket(std::int64_t now, std::string_view bucket_id, std::uint64_t secs);
  void credit_unrecognised(std::int64_t now, std::uint64_t secs);

  std::uint64_t used_today(std::int64_t now) const;
  std::uint64_t used_week(std::int64_t now) const;
  std::uint64_t learning_today(std::int64_t now) const;
  std::uint64_t unrecognised_today(std::int64_t now) const;
  std::uint64_t app_bucket_today_secs(std::int64_t now, std::string_view bucket_id) const;
  std::uint64_t app_bucket_week_secs(std::int64_t now, std::string_view bucket_id) const;
  MinuteSet minutes_today(std::int64_t now) const;
  std::string current_day_key(std::int64_t now) const;
  std::string current_week_key(std::int64_t now) const;

  tz::Zone zone() const;

  static json::Result<UsageLedger> read_json(const json::Value& v, const json::Ctx& ctx);
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  json::Ordered write_json() const;
  friend bool operator==(const UsageLedger&, const UsageLedger&) = default;
};

}  // namespace tavrin::schedule
