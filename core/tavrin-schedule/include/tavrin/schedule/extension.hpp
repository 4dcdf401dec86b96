#pragma once
// Extra time given, and time taken away, on top of a child's rules for one
// local day; each change counts once per id and day.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/schedule/tz.hpp"

#include "tavrin/primitives/json.hpp"

namespace tavrin::schedule {

namespace json = primitives::json;

namespace extension {
// "%Y-%m-%d" of now in the zone.
std::string day_key(const tz::Zone& zone, std::int64_t now);
}  // namespace extension

// Which limit an extension or a deduction applies to.
enum class ExtensionTarget { Schedule, Budget };

struct ExtensionLedger {
  std::string tz;
  std::string day_key;
  std::vector<std::string> applied;
  std::uint64_t schedule_secs = 0;
  std::uint64_t budget_secs = 0;
  std::uint64_t schedule_consumed_secs = 0;
  std::optional<std::uint64_t> budget_baseline_today_secs;
  std::optional<std::uint64_t> budget_baseline_week_secs;
  std::uint64_t schedule_deduct_secs = 0;
  std::uint64_t budget_deduct_secs = 0;
  std::map<std::string, std::uint64_t> bucket_extra;

  static ExtensionLedger create(std::string tz, std::int64_t now);
  static std::optional<ExtensionLedger> from_snapshot(std::string_view text);
  // Compact JSON, all 11 keys in declaration order, absent baselines null.
  std::string snapshot() const;

  // Each rolls to now first and answers false, changing nothing, when the id
  // was already taken in today (by any of the three).
  bool apply(std::int64_t now, std::string_view id, std::uint16_t minutes, ExtensionTarget target);
  bool apply_bucket(std::int64_t now, std::string_view id, std::uint16_t minutes, std::string_view bucket_id);
  bool deduct(std::int64_t now, std::string_view id, std::uint16_t minutes, ExtensionTarget target);
  // Records the usage at the day's first budget extension; later calls the
  // same day change nothing.
  void note_budget_baseline(std::int64_t now, std::uint64_t used_today, std::uint64_t used_week);
  // Adopts another zone: rolls to now in the old calendar, then re-keys; the
  // current day's entries carry over.
  void reconcile(std::string_view tz, std::int64_t now);
  void roll(std::int64_t now);

  // Queries answer 0 (or none) when now is on another day than `day_key`.
  std::uint64_t schedule_extra_secs(std::int64_t now) const;
  std::uint64_t budget_extra_secs(std::int64_t now) const;
  std::uint64_t schedule_deducted_secs(std::int64_t now) const;
  std::uint64_t budget_deducted_secs(std::int64_t now) const;
  // (today, week) when both baselines are set.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> budget_baseline_secs(std::int64_t now) const;
  std::uint64_t bucket_extra_secs(std::int64_t now, std::string_view bucket_id) const;

  tz::Zone zone() const;
  bool is_today(std::int64_t now) const;

  static json::Result<ExtensionLedger> read_json(const json::Value& v, const json::Ctx& ctx);
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  json::Ordered write_json() const;
  friend bool operator==(const ExtensionLedger&, const ExtensionLedger&) = default;

 private:
  bool take_in(std::int64_t now, std::string_view id);
};

}  // namespace tavrin::schedule
