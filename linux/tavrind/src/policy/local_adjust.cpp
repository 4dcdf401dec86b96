/*
 * Keeps a JSON record of local minute adjustments for each uid, and applies the current day's
 * entries to that child's enforcer. On any read or parse failure, or a version other than 1,
 * loading gives an empty record; pruned drops entries by age. apply_to takes the entries dated
 * today in the enforcer's zone and chooses from the enforcer's remaining time whether each moves
 * the schedule or the budget. It then applies a positive entry or deducts a negative one under the
 * key "local:" + id. net_minutes_today and net_minutes_since only sum entries and do not touch the
 * enforcer.
 */
#include "tavrind/policy/local_adjust.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tavrin/primitives/text.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/schedule/tz.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::local_adjust {

namespace schedule = tavrin::schedule;

namespace {

// Sums are kept in 64 bits and clamped at the end. Example: three entries of INT32_MAX sum to
// about 6.4e9 and give INT32_MAX.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The date an entry counts on: now's, in the zone of the child's enforcer.
// The ledger forgets its keys when a new day begins, so an entry of an
// earlier day would otherwise count again on every later one.
class Today {
 public:
  Today(const tavrin::spine::ChildEnforcer& enforcer, std::int64_t now)
      : zone_(schedule::tz::zone_or_utc(enforcer.zone())), key_(schedule::extension::day_key(zone_, now)) {}
  bool holds(const AdjustEntry& e) const { return schedule::extension::day_key(zone_, e.at) == key_; }

 private:
  schedule::tz::Zone zone_;
  std::string key_;
};

}  // namespace

json::Result<AdjustEntry> AdjustEntry::read_json(const json::Value& v, const json::Ctx& ctx) {
  // id, minutes and at are required and by is optional. The first field that fails returns its
  // error.
  auto r = json::RecordReader::open(v, ctx, "AdjustEntry", {"id", "minutes", "at", "by"});
  if (!r) return std::unexpected(r.error());
  auto id = r->req<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto minutes = r->req<std::int32_t>("minutes");
  if (!minutes) return std::unexpected(minutes.error());
  auto at = r->req<std::int64_t>("at");
  if (!at) return std::unexpected(at.error());
  auto by = r->opt<std::string>("by");
  if (!by) return std::unexpected(by.error());
  return AdjustEntry{std::move(*id), *minutes, *at, std::move(*by)};
}

json::Ordered AdjustEntry::write_json() const {
  json::ObjectWriter w;
  w.field("id", id).field("minutes", minutes).field("at", at).opt("by", by);
  return w.take();
}

json::Result<AdjustRecord> AdjustRecord::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "AdjustRecord", {"v", "entries"});
  if (!r) return std::unexpected(r.error());
  auto version = r->req<std::uint32_t>("v");
  if (!version) return std::unexpected(version.error());
  // An absent entries field reads as an empty list.
  auto entries = r->opt<std::vector<AdjustEntry>>("entries");
  if (!entries) return std::unexpected(entries.error());
  return AdjustRecord{*version, entries->value_or(std::vector<AdjustEntry>{})};
}

json::Ordered AdjustRecord::write_json() const {
  json::ObjectWriter w;
  w.field("v", v).field("entries", entries);
  return w.take();
}

AdjustRecord AdjustRecord::parse(std::string_view text) {
  auto rec = json::from_text<AdjustRecord>(text);
  // A parse failure and an unknown version both give an empty record, so a bad file counts as no
  // adjustments at all.
  if (!rec || rec->v != 1) return AdjustRecord{};
  return std::move(*rec);
}

AdjustRecord AdjustRecord::load_file(const std::filesystem::path& path) {
  auto text = tavrin::sys::fsutil::read_opt(path);
  // A missing or unreadable file likewise gives an empty record.
  if (!text || !*text) return AdjustRecord{};
  return parse(**text);
}

AdjustRecord AdjustRecord::load(std::uint32_t uid) { return load_file(adjust_path(uid)); }

// Counts entries at or after since, negatives subtracting. Example: +30 at 100 and -10 at 200,
// since 150, gives -10.
std::int32_t AdjustRecord::net_minutes_since(std::int64_t since) const {
  std::int64_t sum = 0;
  for (const auto& e : entries)
    if (e.at >= since) sum += e.minutes;
  return clamp_i32(sum);
}

AdjustRecord AdjustRecord::pruned(std::int64_t now, std::int64_t max_age) const {
  AdjustRecord kept;
  for (const auto& e : entries) {
    std::int64_t age = 0;
    // On overflow, an entry far in the past (at negative) gets the largest age and is dropped. One
    // far in the future gets the smallest and is kept.
    if (__builtin_sub_overflow(now, e.at, &age)) age = e.at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    // Entries dated after now have a negative age and are always kept.
    if (age < max_age) kept.entries.push_back(e);
  }
  return kept;
}

// Locked: the schedule when the schedule locked, else the budget. Open: the
// budget when the schedule sets no bound or the budget runs out first (or
// together), else the schedule.
schedule::ExtensionTarget choose_target(const schedule::Remaining& r) {
  using schedule::ExtensionTarget;
  if (r.locked) return r.reason == schedule::LockReason::Schedule ? ExtensionTarget::Schedule : ExtensionTarget::Budget;
  if (r.schedule_left_secs < 0) return ExtensionTarget::Budget;
  // Example, open: schedule 600s, budget 900s gives Schedule; budget 600s ties and gives Budget. A
  // negative budget with a schedule bound gives Schedule.
  if (r.budget_left_secs >= 0 && r.budget_left_secs <= r.schedule_left_secs) return ExtensionTarget::Budget;
  return ExtensionTarget::Schedule;
}

std::string adjust_path(std::uint32_t uid) {
  const char* env = std::getenv("TAVRIN_ADJUST_DIR");
  // The override is used only when it is non-empty and valid UTF-8. Example: uid 1000 gives
  // "<dir>/1000.json".
  const std::string dir =
      env && *env && tavrin::primitives::text::is_valid_utf8(env) ? std::string(env) : std::string(kDefaultDir);
  return dir + "/" + std::to_string(uid) + ".json";
}

std::int32_t apply_to(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid, std::int64_t now,
                      const AdjustRecord& record) {
  const auto* enforcer = enforcers.find(uid);
  // An unknown uid applies nothing and returns 0.
  if (!enforcer) return 0;
  const Today today(*enforcer, now);
  std::int64_t total = 0;
  for (const auto& e : record.entries) {
    if (!today.holds(e)) continue;
    // Remaining time is asked again for each entry, so the target reflects the entries already
    // applied.
    auto remaining = enforcers.remaining(uid, now);
    if (!remaining) continue;
    if (e.minutes == 0) continue;
    const schedule::ExtensionTarget target = choose_target(*remaining);
    // The key comes from the entry's id, so every pass presents the same key for the same entry.
    const std::string key = "local:" + e.id;
    // The magnitude is computed in 64 bits so that negating INT32_MIN cannot overflow. It is
    // capped to fit uint16: -90000 deducts 65535.
    const std::int64_t magnitude = e.minutes < 0 ? -static_cast<std::int64_t>(e.minutes) : e.minutes;
    const auto minutes = static_cast<std::uint16_t>(std::min<std::int64_t>(magnitude, 65535));
    const bool applied = e.minutes > 0 ? enforcers.apply_extension(uid, now, key, minutes, target)
                                       : enforcers.deduct_extension(uid, now, key, minutes, target);
    // total adds the entry's own minutes, not the capped amount, and only when the enforcer
    // accepted it.
    if (applied) total += e.minutes;
  }
  return clamp_i32(total);
}

std::int32_t net_minutes_today(const tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid,
                               std::int64_t now, const AdjustRecord& record) {
  const auto* enforcer = enforcers.find(uid);
  if (!enforcer) return 0;
  const Today today(*enforcer, now);
  std::int64_t sum = 0;
  // Today's entries are summed whether or not the enforcer accepted them.
  for (const auto& e : record.entries)
    if (today.holds(e)) sum += e.minutes;
  return clamp_i32(sum);
}

}  // namespace tavrind::policy::local_adjust
