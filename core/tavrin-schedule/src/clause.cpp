/*
 * Reads the grant clauses (schedule, budget, app buckets, app rules) from JSON, checks a bucket
 * clause's limits, and picks apart the "site:" and "cmdline:" forms of an app id. Every record
 * reader opens the value with its type name and the record's key names, then takes each key as
 * required, optional or defaulted, and fills the result only after all of these reads have been
 * taken. The two enumerations are written with the same words they are read by.
 */
#include "tavrin/schedule/clause.hpp"

#include <set>

#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives::json {

namespace {

// A unit enumeration: the exact word, or a one-key
// object {"word": null}; anything else is an invalid type.
template <class E, std::size_t N>
Result<E> read_words(const Value& v, const std::array<std::pair<E, std::string_view>, N>& words) {
  // Only a string or an object can name a unit variant; numbers, arrays and the rest fail here
  // before any word is looked at.
  if (!v.is_string() && !v.is_object()) return std::unexpected(invalid_type(v, "variant identifier"));
  auto w = read_unit_variant(v);
  if (!w) return std::unexpected(w.error());
  for (const auto& [e, word] : words)
    if (word == *w) return e;
  // The error names every known word, in table order.
  std::vector<std::string_view> list;
  for (const auto& p : words) list.push_back(p.second);
  return fail("unknown variant `" + *w + "`, " + expected_variants(list));
}

// The order of these rows is the order in which the error message lists the words.
constexpr std::array<std::pair<schedule::WeekStart, std::string_view>, 2> kWeekStart{{
    {schedule::WeekStart::Sun, "sun"},
    {schedule::WeekStart::Mon, "mon"},
}};
constexpr std::array<std::pair<schedule::TimeModel, std::string_view>, 2> kTimeModel{{
    {schedule::TimeModel::Session, "session"},
    {schedule::TimeModel::Named, "named"},
}};

}  // namespace

Result<schedule::WeekStart> Codec<schedule::WeekStart>::read(const Value& v, const Ctx&) {
  return read_words(v, kWeekStart);
}
// The written word comes from week_start_word, which must stay in step with the table so that a
// written value reads back.
Ordered Codec<schedule::WeekStart>::write(schedule::WeekStart w) {
  return Ordered(std::string(schedule::week_start_word(w)));
}
Result<schedule::TimeModel> Codec<schedule::TimeModel>::read(const Value& v, const Ctx&) {
  return read_words(v, kTimeModel);
}
Ordered Codec<schedule::TimeModel>::write(schedule::TimeModel m) {
  return Ordered(std::string(schedule::time_model_word(m)));
}

}  // namespace tavrin::primitives::json

namespace tavrin::schedule {

namespace text = primitives::text;

// Every value other than Sun gives "mon", and every value other than Session gives "named".
std::string_view week_start_word(WeekStart w) { return w == WeekStart::Sun ? "sun" : "mon"; }
std::string_view time_model_word(TimeModel m) { return m == TimeModel::Session ? "session" : "named"; }

json::Result<GrantScheduleWindow> GrantScheduleWindow::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantScheduleWindow", {"start", "end"});
  if (!r) return std::unexpected(r.error());
  GrantScheduleWindow w;
  TAVRIN_TRY(auto start, r->req<std::string>("start"));
  TAVRIN_TRY(auto end, r->req<std::string>("end"));
  w.start = std::move(start);
  w.end = std::move(end);
  return w;
}

// Sunday is 0, matching tz::weekday_of; 6 and any larger number give Saturday.
const std::optional<WindowList>& WeeklySchedule::day(unsigned weekday) const {
  switch (weekday) {
    case 0: return sun;
    case 1: return mon;
    case 2: return tue;
    case 3: return wed;
    case 4: return thu;
    case 5: return fri;
    default: return sat;
  }
}

// A day whose list is present but empty does not count as an entry.
bool WeeklySchedule::has_any_entry() const {
  for (const auto* d : {&mon, &tue, &wed, &thu, &fri, &sat, &sun})
    if (*d && !(*d)->empty()) return true;
  return false;
}

// An absent day stays none, which is kept apart from a day given as an empty list.
json::Result<WeeklySchedule> WeeklySchedule::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "WeeklySchedule", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"});
  if (!r) return std::unexpected(r.error());
  WeeklySchedule w;
  TAVRIN_TRY(auto mon, r->opt<WindowList>("mon"));
  TAVRIN_TRY(auto tue, r->opt<WindowList>("tue"));
  TAVRIN_TRY(auto wed, r->opt<WindowList>("wed"));
  TAVRIN_TRY(auto thu, r->opt<WindowList>("thu"));
  TAVRIN_TRY(auto fri, r->opt<WindowList>("fri"));
  TAVRIN_TRY(auto sat, r->opt<WindowList>("sat"));
  TAVRIN_TRY(auto sun, r->opt<WindowList>("sun"));
  w.mon = std::move(mon);
  w.tue = std::move(tue);
  w.wed = std::move(wed);
  w.thu = std::move(thu);
  w.fri = std::move(fri);
  w.sat = std::move(sat);
  w.sun = std::move(sun);
  return w;
}

// Only v, tz and issuedAt must be present; a missing weekly section becomes an empty
// WeeklySchedule, while paused and overrides stay none.
json::Result<GrantSchedule> GrantSchedule::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantSchedule", {"v", "tz", "paused", "weekly", "overrides", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantSchedule s;
  TAVRIN_TRY(auto ver, r->req<std::uint32_t>("v"));
  TAVRIN_TRY(auto tz, r->req<std::string>("tz"));
  TAVRIN_TRY(auto paused, r->opt<bool>("paused"));
  TAVRIN_TRY(auto weekly, r->def<WeeklySchedule>("weekly", WeeklySchedule{}));
  TAVRIN_TRY(auto overrides, (r->opt<std::map<std::string, WindowList>>("overrides")));
  TAVRIN_TRY(auto issued, r->req<std::uint64_t>("issuedAt"));
  s.v = ver;
  s.tz = std::move(tz);
  s.paused = paused;
  s.weekly = std::move(weekly);
  s.overrides = std::move(overrides);
  s.issued_at = issued;
  return s;
}

json::Result<GrantSchedule> GrantSchedule::from_json(std::string_view text) {
  return json::from_text<GrantSchedule>(text);
}

json::Result<std::optional<GrantSchedule>> GrantSchedule::from_json_optional(std::string_view text) {
  return json::from_text<std::optional<GrantSchedule>>(text);
}

// Only v, tz and issuedAt must be present; both limits, the week start, the flags and the model
// stay none when absent.
json::Result<GrantBudget> GrantBudget::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(
      v, ctx, "GrantBudget",
      {"v", "tz", "dailyMinutes", "weeklyMinutes", "weekStart", "paused", "revoked", "model", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantBudget b;
  TAVRIN_TRY(auto ver, r->req<std::uint32_t>("v"));
  TAVRIN_TRY(auto tz, r->req<std::string>("tz"));
  TAVRIN_TRY(auto daily, r->opt<std::uint32_t>("dailyMinutes"));
  TAVRIN_TRY(auto weekly, r->opt<std::uint32_t>("weeklyMinutes"));
  TAVRIN_TRY(auto ws, r->opt<WeekStart>("weekStart"));
  TAVRIN_TRY(auto paused, r->opt<bool>("paused"));
  TAVRIN_TRY(auto revoked, r->opt<bool>("revoked"));
  TAVRIN_TRY(auto model, r->opt<TimeModel>("model"));
  TAVRIN_TRY(auto issued, r->req<std::uint64_t>("issuedAt"));
  b.v = ver;
  b.tz = std::move(tz);
  b.daily_minutes = daily;
  b.weekly_minutes = weekly;
  b.week_start = ws;
  b.paused = paused;
  b.revoked = revoked;
  b.model = model;
  b.issued_at = issued;
  return b;
}

json::Result<GrantBudget> GrantBudget::from_json(std::string_view text) { return json::from_text<GrantBudget>(text); }

// A missing apps list becomes empty, and the minute limits are read as 16-bit numbers.
json::Result<AppBucket> AppBucket::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "AppBucket", {"id", "label", "apps", "dailyMinutes", "weeklyMinutes"});
  if (!r) return std::unexpected(r.error());
  AppBucket b;
  TAVRIN_TRY(auto id, r->req<std::string>("id"));
  TAVRIN_TRY(auto label, r->req<std::string>("label"));
  TAVRIN_TRY(auto apps, r->def<std::vector<std::string>>("apps", {}));
  TAVRIN_TRY(auto daily, r->opt<std::uint16_t>("dailyMinutes"));
  TAVRIN_TRY(auto weekly, r->opt<std::uint16_t>("weeklyMinutes"));
  b.id = std::move(id);
  b.label = std::move(label);
  b.apps = std::move(apps);
  b.daily_minutes = daily;
  b.weekly_minutes = weekly;
  return b;
}

// A missing bucket list becomes empty and a missing tz becomes the empty string; weekStart stays
// none.
json::Result<GrantBuckets> GrantBuckets::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantBuckets", {"v", "buckets", "paused", "weekStart", "tz", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantBuckets b;
  TAVRIN_TRY(auto ver, r->req<std::uint32_t>("v"));
  TAVRIN_TRY(auto buckets, r->def<std::vector<AppBucket>>("buckets", {}));
  TAVRIN_TRY(auto paused, r->opt<bool>("paused"));
  TAVRIN_TRY(auto ws, r->opt<WeekStart>("weekStart"));
  TAVRIN_TRY(auto tz, r->def<std::string>("tz", std::string{}));
  TAVRIN_TRY(auto issued, r->req<std::uint64_t>("issuedAt"));
  b.v = ver;
  b.buckets = std::move(buckets);
  b.paused = paused;
  b.week_start = ws;
  b.tz = std::move(tz);
  b.issued_at = issued;
  return b;
}

json::Result<GrantBuckets> GrantBuckets::from_json(std::string_view text) {
  return json::from_text<GrantBuckets>(text);
}

namespace {

// An id is 1 to 40 characters of lowercase ASCII letters, digits and hyphens.
bool valid_bucket_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!(text::is_ascii_lower(c) || text::is_ascii_digit(c) || c == '-')) return false;
  return true;
}

// Unicode scalar values in valid UTF-8 (every byte that does not continue a
// sequence starts one).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not of the form 10xxxxxx; for example, a two-byte character counts
  // once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// A valid clause has version 1 or 2 and at most 12 buckets. Each bucket has a well-formed id not
// used before, a nonblank label of at most 32 characters, 1 to 64 nonblank apps, and at least one
// limit. A daily limit lies in 1..1440 (the minutes of a day), a weekly one in 1..10080 (seven
// days).
bool GrantBuckets::is_valid() const {
  if (v != 1 && v != 2) return false;
  if (buckets.size() > 12) return false;
  // The views point into the buckets' own ids, which outlive this loop.
  std::set<std::string_view> seen;
  for (const auto& b : buckets) {
    if (!valid_bucket_id(b.id)) return false;
    if (!seen.insert(b.id).second) return false;
    if (text::trim(b.label).empty() || char_count(b.label) > 32) return false;
    if (b.apps.empty() || b.apps.size() > 64) return false;
    for (const auto& a : b.apps)
      if (text::trim(a).empty()) return false;
    if (!b.daily_minutes && !b.weekly_minutes) return false;
    if (b.daily_minutes && (*b.daily_minutes < 1 || *b.daily_minutes > 1440)) return false;
    if (b.weekly_minutes && (*b.weekly_minutes < 1 || *b.weekly_minutes > 10080)) return false;
  }
  return true;
}

// blocked is false when absent; an app may carry its own schedule.
json::Result<AppRule> AppRule::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "AppRule", {"pkg", "label", "blocked", "schedule"});
  if (!r) return std::unexpected(r.error());
  AppRule a;
  TAVRIN_TRY(auto pkg, r->req<std::string>("pkg"));
  TAVRIN_TRY(auto label, r->opt<std::string>("label"));
  TAVRIN_TRY(auto blocked, r->def<bool>("blocked", false));
  TAVRIN_TRY(auto sched, r->opt<GrantSchedule>("schedule"));
  a.pkg = std::move(pkg);
  a.label = std::move(label);
  a.blocked = blocked;
  a.schedule = std::move(sched);
  return a;
}

// A missing rule list becomes empty.
json::Result<GrantAppRules> GrantAppRules::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantAppRules", {"v", "rules", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantAppRules g;
  TAVRIN_TRY(auto ver, r->req<std::uint32_t>("v"));
  TAVRIN_TRY(auto rules, r->def<std::vector<AppRule>>("rules", {}));
  TAVRIN_TRY(auto issued, r->req<std::uint64_t>("issuedAt"));
  g.v = ver;
  g.rules = std::move(rules);
  g.issued_at = issued;
  return g;
}

json::Result<GrantAppRules> GrantAppRules::from_json(std::string_view text) {
  return json::from_text<GrantAppRules>(text);
}


namespace clause {

namespace {
constexpr std::string_view kSite = "site:";
constexpr std::string_view kCmdline = "cmdline:";
}  // namespace

// True for any id that starts with "site:", even when nothing follows; site_id is the stricter
// test.
bool is_site_id(std::string_view app_id) { return app_id.size() >= kSite.size() && app_id.starts_with(kSite); }

std::optional<std::string> site_id(std::string_view app_id) {
  if (!app_id.starts_with(kSite)) return std::nullopt;
  // The part after the prefix is trimmed, and a blank part gives none; for example, "site:  news "
  // gives "news".
  auto rest = text::trim(app_id.substr(kSite.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// True for any id that starts with "cmdline:", however short its needle.
bool is_cmdline_id(std::string_view app_id) {
  return app_id.size() >= kCmdline.size() && app_id.starts_with(kCmdline);
}

std::optional<std::string> cmdline_needle(std::string_view app_id) {
  if (!app_id.starts_with(kCmdline)) return std::nullopt;
  auto rest = text::trim(app_id.substr(kCmdline.size()));
  // A needle shorter than 8 characters after trimming is refused; for example, "cmdline: abc"
  // gives none.
  if (rest.size() < 8) return std::nullopt;
  // A command line's words are split at NUL: a needle holding one could be
  // found across two words by a scan of the raw bytes and never in a word,
  // so the two ways of looking would disagree. It names no program.
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace clause

}  // namespace tavrin::schedule
