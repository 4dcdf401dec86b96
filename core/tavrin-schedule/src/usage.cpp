/*
 * Accumulates seconds of use for one local day and one week in a named zone with a chosen first
 * weekday. The day key is the local date string and the week key is the date of the week's first
 * day; roll clears the day figures and the week figures independently when their key changes.
 * Every credit calls roll first, while the const readers compare keys and report zero for a stale
 * period without changing anything. reconcile moves the ledger to a new zone or week start, and
 * the figures are saved and restored as JSON.
 */
#include "tavrin/schedule/usage.hpp"

#include "tavrin/primitives/sat.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::schedule {

namespace sat = primitives::sat;

namespace usage {

std::string day_key_of(std::chrono::local_seconds local) { return tz::date_key(std::chrono::floor<std::chrono::days>(local)); }

// back counts days since the week's first day. Example: Wednesday (3) with a Monday start goes
// back 2 days; Sunday (0) with a Monday start goes back 6.
std::string week_key_of(std::chrono::local_seconds local, WeekStart week_start) {
  const std::chrono::local_days day = std::chrono::floor<std::chrono::days>(local);
  const unsigned w = tz::weekday_of(day);
  const unsigned s = week_start == WeekStart::Sun ? 0 : 1;
  const unsigned back = (w + 7 - s) % 7;
  return tz::date_key(day - std::chrono::days{back});
}

}  // namespace usage

namespace {

struct Keys {
  std::string day;
  std::string week;
};

Keys keys_at(const tz::Zone& zone, WeekStart ws, std::int64_t now) {
  const auto t = zone.local_of(now).time();
  return {usage::day_key_of(t), usage::week_key_of(t, ws)};
}

// A missing id reads as zero and is not inserted.
std::uint64_t entry(const std::map<std::string, std::uint64_t>& m, std::string_view id) {
  auto it = m.find(std::string(id));
  return it == m.end() ? 0 : it->second;
}

// Creates the entry at zero if missing, then adds with saturation.
void add_to(std::map<std::string, std::uint64_t>& m, std::string_view id, std::uint64_t secs) {
  auto& slot = m[std::string(id)];
  slot = sat::add(slot, secs);
}

}  // namespace

// An unknown zone name falls back to UTC.
tz::Zone UsageLedger::zone() const { return tz::zone_or_utc(tz); }

UsageLedger UsageLedger::create(std::string tz_name, WeekStart week_start, std::int64_t now) {
  UsageLedger l;
  l.tz = std::move(tz_name);
  l.week_start = week_start;
  auto k = keys_at(l.zone(), week_start, now);
  l.day_key = std::move(k.day);
  l.week_key = std::move(k.week);
  return l;
}

// A new day can fall in the same week, so the week figures survive a day change unless the week
// key also differs.
void UsageLedger::roll(std::int64_t now) {
  auto k = keys_at(zone(), week_start, now);
  if (k.day != day_key) {
    day_key = std::move(k.day);
    used_today_secs = 0;
    learning_today_secs = 0;
    unrecognised_today_secs = 0;
    out_of_hours_today_secs = 0;
    minutes_today_set = MinuteSet{};
    bucket_today_secs.clear();
  }
  if (k.week != week_key) {
    week_key = std::move(k.week);
    used_week_secs = 0;
    out_of_hours_week_secs = 0;
    out_of_hours_nights_week = 0;
    bucket_week_secs.clear();
  }
}

// After closing finished periods, both keys are re-read without clearing, so changing only the
// week start keeps used_week_secs under the new week key.
void UsageLedger::reconcile(std::string_view tz_name, WeekStart ws, std::int64_t now) {
  if (tz_name == tz && ws == week_start) return;
  // Close the books of a day or week that has already ended in the old
  // calendar, so that its figures are not carried into the new keys.
  roll(now);
  tz = std::string(tz_name);
  week_start = ws;
  auto k = keys_at(zone(), week_start, now);
  day_key = std::move(k.day);
  week_key = std::move(k.week);
}

// Learning time counts only toward its own daily figure, not the day or week used totals, yet its
// minutes are still marked as used.
void UsageLedger::credit_bucket(std::int64_t now, bool learning, std::uint64_t secs) {
  roll(now);
  if (learning) {
    learning_today_secs = sat::add(learning_today_secs, secs);
  } else {
    used_today_secs = sat::add(used_today_secs, secs);
    used_week_secs = sat::add(used_week_secs, secs);
  }
  minutes_today_set.mark_span(zone(), now, secs);
}

// Bucket totals are kept apart from the overall used figures and are not marked in the minute set.
void UsageLedger::credit_app_bucket(std::int64_t now, std::string_view bucket_id, std::uint64_t secs) {
  roll(now);
  add_to(bucket_today_secs, bucket_id, secs);
  add_to(bucket_week_secs, bucket_id, secs);
}

void UsageLedger::credit_unrecognised(std::int64_t now, std::uint64_t secs) {
  roll(now);
  unrecognised_today_secs = sat::add(unrecognised_today_secs, secs);
}

std::string UsageLedger::current_day_key(std::int64_t now) const {
  return usage::day_key_of(zone().local_of(now).time());
}
std::string UsageLedger::current_week_key(std::int64_t now) const {
  return usage::week_key_of(zone().local_of(now).time(), week_start);
}

// A stale day reads as zero without rolling, since readers are const.
std::uint64_t UsageLedger::used_today(std::int64_t now) const {
  return current_day_key(now) == day_key ? used_today_secs : 0;
}
std::uint64_t UsageLedger::used_week(std::int64_t now) const {
  return current_week_key(now) == week_key ? used_week_secs : 0;
}
std::uint64_t UsageLedger::learning_today(std::int64_t now) const {
  return current_day_key(now) == day_key ? learning_today_secs : 0;
}
std::uint64_t UsageLedger::unrecognised_today(std::int64_t now) const {
  return current_day_key(now) == day_key ? unrecognised_today_secs : 0;
}
std::uint64_t UsageLedger::app_bucket_today_secs(std::int64_t now, std::string_view bucket_id) const {
  return current_day_key(now) == day_key ? entry(bucket_today_secs, bucket_id) : 0;
}
std::uint64_t UsageLedger::app_bucket_week_secs(std::int64_t now, std::string_view bucket_id) const {
  return current_week_key(now) == week_key ? entry(bucket_week_secs, bucket_id) : 0;
}
// A stale day gives an empty set rather than yesterday's minutes.
MinuteSet UsageLedger::minutes_today(std::int64_t now) const {
  return current_day_key(now) == day_key ? minutes_today_set : MinuteSet{};
}

// tz, week_start, both keys and both used totals are required; the other counters default to zero
// and the maps and minute set to empty. A malformed minute string fails the whole read.
json::Result<UsageLedger> UsageLedger::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(
      v, ctx, "UsageLedger",
      {"tz", "week_start", "day_key", "week_key", "used_today_secs", "used_week_secs", "learning_today_secs",
       "unrecognised_today_secs", "out_of_hours_today_secs", "out_of_hours_week_secs", "out_of_hours_nights_week",
       "minutes_today", "bucket_today_secs", "bucket_week_secs"});
  if (!r) return std::unexpected(r.error());
  UsageLedger l;
  using Map = std::map<std::string, std::uint64_t>;
  TAVRIN_TRY(l.tz, r->req<std::string>("tz"));
  TAVRIN_TRY(l.week_start, r->req<WeekStart>("week_start"));
  TAVRIN_TRY(l.day_key, r->req<std::string>("day_key"));
  TAVRIN_TRY(l.week_key, r->req<std::string>("week_key"));
  TAVRIN_TRY(l.used_today_secs, r->req<std::uint64_t>("used_today_secs"));
  TAVRIN_TRY(l.used_week_secs, r->req<std::uint64_t>("used_week_secs"));
  TAVRIN_TRY(l.learning_today_secs, r->def<std::uint64_t>("learning_today_secs", 0));
  TAVRIN_TRY(l.unrecognised_today_secs, r->def<std::uint64_t>("unrecognised_today_secs", 0));
  TAVRIN_TRY(l.out_of_hours_today_secs, r->def<std::uint64_t>("out_of_hours_today_secs", 0));
  TAVRIN_TRY(l.out_of_hours_week_secs, r->def<std::uint64_t>("out_of_hours_week_secs", 0));
  TAVRIN_TRY(l.out_of_hours_nights_week, r->def<std::uint32_t>("out_of_hours_nights_week", 0));
  TAVRIN_TRY(l.minutes_today_set, r->def<MinuteSet>("minutes_today", MinuteSet{}));
  TAVRIN_TRY(l.bucket_today_secs, r->def<Map>("bucket_today_secs", Map{}));
  TAVRIN_TRY(l.bucket_week_secs, r->def<Map>("bucket_week_secs", Map{}));
  return l;
}

// The minute set is stored under "minutes_today" as base64url text; the two instantiations below
// serve the tree and the text writers.
template <class W>
void UsageLedger::write_fields(W& w) const {
  w.field("tz", tz)
      .field("week_start", week_start)
      .field("day_key", day_key)
      .field("week_key", week_key)
      .field("used_today_secs", used_today_secs)
      .field("used_week_secs", used_week_secs)
      .field("learning_today_secs", learning_today_secs)
      .field("unrecognised_today_secs", unrecognised_today_secs)
      .field("out_of_hours_today_secs", out_of_hours_today_secs)
      .field("out_of_hours_week_secs", out_of_hours_week_secs)
      .field("out_of_hours_nights_week", out_of_hours_nights_week)
      .field("minutes_today", minutes_today_set)
      .field("bucket_today_secs", bucket_today_secs)
      .field("bucket_week_secs", bucket_week_secs);
}

template void UsageLedger::write_fields(json::ObjectWriter&) const;
template void UsageLedger::write_fields(json::TextWriter&) const;

json::Ordered UsageLedger::write_json() const { return json::tree_of(*this); }

// Any parse failure yields nullopt and its reason is dropped.
std::optional<UsageLedger> UsageLedger::from_snapshot(std::string_view text) {
  auto r = json::from_text<UsageLedger>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string UsageLedger::snapshot() const { return json::to_text_direct(*this); }

}  // namespace tavrin::schedule
