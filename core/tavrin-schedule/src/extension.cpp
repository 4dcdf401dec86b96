/*
 * Keeps one local day's record of extra and deducted seconds for the schedule and the budget,
 * extras per bucket, and the budget usage first noted that day. Every change carries an id, and
 * take_in refuses an id already used today, so a repeated change is applied only once. Each
 * mutator first calls roll, which wipes the record when the local date in the ledger's zone
 * differs from day_key; the const readers instead report zero or nothing for a stale day without
 * changing it. The record is saved and restored as JSON through read_json, write_fields and the
 * snapshot helpers.
 */
#include "tavrin/schedule/extension.hpp"

#include <algorithm>

#include "tavrin/primitives/sat.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::schedule {

namespace sat = primitives::sat;

// The key is the date string of now's local date in the given zone.
std::string extension::day_key(const tz::Zone& zone, std::int64_t now) {
  return tz::date_key(zone.local_of(now).day);
}

// An unknown zone name falls back to UTC rather than failing, so days are then counted in UTC.
tz::Zone ExtensionLedger::zone() const { return tz::zone_or_utc(tz); }

bool ExtensionLedger::is_today(std::int64_t now) const { return extension::day_key(zone(), now) == day_key; }

ExtensionLedger ExtensionLedger::create(std::string tz_name, std::int64_t now) {
  ExtensionLedger l;
  l.tz = std::move(tz_name);
  l.day_key = extension::day_key(l.zone(), now);
  return l;
}

// Any differing key wipes the record, including one for an earlier date if the clock moves back.
void ExtensionLedger::roll(std::int64_t now) {
  auto k = extension::day_key(zone(), now);
  if (k == day_key) return;
  day_key = std::move(k);
  applied.clear();
  budget_baseline_today_secs.reset();
  budget_baseline_week_secs.reset();
  schedule_secs = 0;
  budget_secs = 0;
  schedule_consumed_secs = 0;
  schedule_deduct_secs = 0;
  budget_deduct_secs = 0;
  bucket_extra.clear();
}

// After closing a finished day, the key is re-read in the new zone without clearing, so today's
// figures carry over even when the new zone's date differs.
void ExtensionLedger::reconcile(std::string_view tz_name, std::int64_t now) {
  if (tz_name == tz) return;
  // A day already over in the old calendar is closed first, so that its
  // extensions are not carried into the new day.
  roll(now);
  tz = std::string(tz_name);
  day_key = extension::day_key(zone(), now);
}

// The id list lasts only for the day: after a roll the same id is accepted again. Lookup is a
// linear search.
bool ExtensionLedger::take_in(std::int64_t now, std::string_view id) {
  roll(now);
  if (std::find(applied.begin(), applied.end(), id) != applied.end()) return false;
  applied.emplace_back(id);
  return true;
}

// minutes is at most 65535, so the product fits easily; the running total saturates.
bool ExtensionLedger::apply(std::int64_t now, std::string_view id, std::uint16_t minutes, ExtensionTarget target) {
  if (!take_in(now, id)) return false;
  auto& slot = target == ExtensionTarget::Schedule ? schedule_secs : budget_secs;
  slot = sat::add(slot, std::uint64_t{minutes} * 60);
  return true;
}

// Bucket extras share the same id list as apply and deduct, so an id already used for any kind of
// change is refused here too.
bool ExtensionLedger::apply_bucket(std::int64_t now, std::string_view id, std::uint16_t minutes,
                                   std::string_view bucket_id) {
  if (!take_in(now, id)) return false;
  auto& slot = bucket_extra[std::string(bucket_id)];
  slot = sat::add(slot, std::uint64_t{minutes} * 60);
  return true;
}

// Deductions are kept apart from extras; readers report both and compute_remaining nets them.
bool ExtensionLedger::deduct(std::int64_t now, std::string_view id, std::uint16_t minutes, ExtensionTarget target) {
  if (!take_in(now, id)) return false;
  auto& slot = target == ExtensionTarget::Schedule ? schedule_deduct_secs : budget_deduct_secs;
  slot = sat::add(slot, std::uint64_t{minutes} * 60);
  return true;
}

// The first call of the day wins; later calls change nothing until the day rolls.
void ExtensionLedger::note_budget_baseline(std::int64_t now, std::uint64_t used_today, std::uint64_t used_week) {
  roll(now);
  if (budget_baseline_today_secs) return;
  budget_baseline_today_secs = used_today;
  budget_baseline_week_secs = used_week;
}

// Returns granted schedule time not yet spent, e.g. 600 granted and 200 consumed gives 400.
std::uint64_t ExtensionLedger::schedule_extra_secs(std::int64_t now) const {
  return is_today(now) ? sat::sub(schedule_secs, schedule_consumed_secs) : 0;
}
std::uint64_t ExtensionLedger::budget_extra_secs(std::int64_t now) const { return is_today(now) ? budget_secs : 0; }
std::uint64_t ExtensionLedger::schedule_deducted_secs(std::int64_t now) const {
  return is_today(now) ? schedule_deduct_secs : 0;
}
std::uint64_t ExtensionLedger::budget_deducted_secs(std::int64_t now) const {
  return is_today(now) ? budget_deduct_secs : 0;
}
// Both parts must be present and the day current; otherwise no baseline applies.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ExtensionLedger::budget_baseline_secs(std::int64_t now) const {
  if (!budget_baseline_today_secs || !budget_baseline_week_secs || !is_today(now)) return std::nullopt;
  return std::pair{*budget_baseline_today_secs, *budget_baseline_week_secs};
}
std::uint64_t ExtensionLedger::bucket_extra_secs(std::int64_t now, std::string_view bucket_id) const {
  if (!is_today(now)) return 0;
  auto it = bucket_extra.find(std::string(bucket_id));
  return it == bucket_extra.end() ? 0 : it->second;
}

// tz, day_key, applied, schedule_secs and budget_secs are required; the other counters default to
// 0, the baselines to absent and bucket_extra to empty.
json::Result<ExtensionLedger> ExtensionLedger::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(
      v, ctx, "ExtensionLedger",
      {"tz", "day_key", "applied", "schedule_secs", "budget_secs", "schedule_consumed_secs",
       "budget_baseline_today_secs", "budget_baseline_week_secs", "schedule_deduct_secs", "budget_deduct_secs",
       "bucket_extra"});
  if (!r) return std::unexpected(r.error());
  ExtensionLedger l;
  using Map = std::map<std::string, std::uint64_t>;
  TAVRIN_TRY(l.tz, r->req<std::string>("tz"));
  TAVRIN_TRY(l.day_key, r->req<std::string>("day_key"));
  TAVRIN_TRY(l.applied, r->req<std::vector<std::string>>("applied"));
  TAVRIN_TRY(l.schedule_secs, r->req<std::uint64_t>("schedule_secs"));
  TAVRIN_TRY(l.budget_secs, r->req<std::uint64_t>("budget_secs"));
  TAVRIN_TRY(l.schedule_consumed_secs, r->def<std::uint64_t>("schedule_consumed_secs", 0));
  TAVRIN_TRY(l.budget_baseline_today_secs, r->opt<std::uint64_t>("budget_baseline_today_secs"));
  TAVRIN_TRY(l.budget_baseline_week_secs, r->opt<std::uint64_t>("budget_baseline_week_secs"));
  TAVRIN_TRY(l.schedule_deduct_secs, r->def<std::uint64_t>("schedule_deduct_secs", 0));
  TAVRIN_TRY(l.budget_deduct_secs, r->def<std::uint64_t>("budget_deduct_secs", 0));
  TAVRIN_TRY(l.bucket_extra, r->def<Map>("bucket_extra", Map{}));
  return l;
}

// Baselines are written as nullable so an absent baseline is kept distinct from zero; the two
// instantiations below serve the tree and the text writers.
template <class W>
void ExtensionLedger::write_fields(W& w) const {
  w.field("tz", tz)
      .field("day_key", day_key)
      .field("applied", applied)
      .field("schedule_secs", schedule_secs)
      .field("budget_secs", budget_secs)
      .field("schedule_consumed_secs", schedule_consumed_secs)
      .nullable("budget_baseline_today_secs", budget_baseline_today_secs)
      .nullable("budget_baseline_week_secs", budget_baseline_week_secs)
      .field("schedule_deduct_secs", schedule_deduct_secs)
      .field("budget_deduct_secs", budget_deduct_secs)
      .field("bucket_extra", bucket_extra);
}

template void ExtensionLedger::write_fields(json::ObjectWriter&) const;
template void ExtensionLedger::write_fields(json::TextWriter&) const;

json::Ordered ExtensionLedger::write_json() const { return json::tree_of(*this); }

// Any parse failure yields nullopt and its reason is dropped.
std::optional<ExtensionLedger> ExtensionLedger::from_snapshot(std::string_view text) {
  auto r = json::from_text<ExtensionLedger>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string ExtensionLedger::snapshot() const { return json::to_text_direct(*this); }

}  // namespace tavrin::schedule
