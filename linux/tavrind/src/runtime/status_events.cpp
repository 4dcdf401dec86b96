/*
 * Builds a child's status payload from the per-child enforcers and the caller's inputs, and
 * decides whether a fresh payload may be skipped in favour of a cached one. build_child_status
 * gives nothing unless both remaining time and a policy exist. status_unchanged compares only the
 * lock-related fields and the cached payload's age.
 */
#include "tavrind/runtime/status_events.hpp"

#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/spine/audit.hpp"

namespace tavrind::runtime {

using tavrin::proto::StatusPayload;

std::optional<StatusPayload> build_child_status(const tavrin::spine::MultiChildEnforcer& enforcers,
                                                const StatusInputs& in) {
  auto remaining = enforcers.remaining(in.uid, in.now);
  // No remaining time for this uid, or no policy, means no status at all.
  if (!remaining || in.policy == nullptr) return std::nullopt;
  const auto& policy = *in.policy;
  const auto* sched = policy.schedule ? &*policy.schedule : nullptr;
  const auto* budget = policy.budget ? &*policy.budget : nullptr;
  const std::string day_key =
      tavrin::schedule::extension::day_key(tavrin::schedule::enforcement_tz_of(sched, budget), in.now);
  // A negative clock value is clamped to 0 so the unsigned timestamp cannot wrap.
  const auto ts = static_cast<std::uint64_t>(std::max<std::int64_t>(in.now, 0));
  auto s = tavrin::spine::status_emit::build_status(in.subject, in.machine, ts, *remaining,
                                                    enforcers.used_today(in.uid, in.now).value_or(0), std::nullopt,
                                                    day_key, std::nullopt, policy.source);
  if (budget) {
    s.daily_minutes = budget->daily_minutes;
    s.weekly_minutes = budget->weekly_minutes;
  }
  // An unset paused flag counts as not paused.
  if (policy.learning && !policy.learning->paused.value_or(false)) s.learning_today_secs = enforcers.learning_today(in.uid, in.now);
  if (in.site_runtime_missing) s.site_runtime_missing = true;
  if (in.buckets) {
    std::vector<tavrin::proto::GroupSpent> groups;
    for (const auto& b : in.buckets->buckets) {
      // Only the first kStatusMaxGroups buckets, in bucket order, are reported; the rest are
      // dropped.
      if (groups.size() == kStatusMaxGroups) break;
      groups.push_back({b.id, enforcers.app_bucket_today(in.uid, b.id, in.now).value_or(0),
                        enforcers.app_bucket_week(in.uid, b.id, in.now).value_or(0)});
    }
    s.groups = std::move(groups);
  }
  s.active_minutes_today = enforcers.minutes_today_b64(in.uid, in.now);
  if (in.inventory && !in.inventory->empty()) {
    const std::size_t n = std::min(in.inventory->size(), kStatusMaxApps);
    s.apps = std::vector<tavrin::proto::AppRef>(in.inventory->begin(), in.inventory->begin() + n);
  }
  // An unknown count and zero seconds are both left unset.
  if (auto u = enforcers.unrecognised_today(in.uid, in.now); u && *u != 0) s.unrecognised_today_secs = *u;
  s.app_version_code = in.version_code;
  s.app_version_name = kAppVersionName;
  return s;
}

bool status_unchanged(const StatusPayload* cached, const StatusPayload& next, std::int64_t now) {
  if (cached == nullptr) return false;
  // A change in any other field alone never counts as changed.
  if (cached->locked != next.locked || cached->source != next.source || cached->lock_reason != next.lock_reason ||
      cached->enforcement_gap != next.enforcement_gap)
    return false;
  // The 128-bit subtraction keeps the gap between signed now and unsigned ts from overflowing. A
  // ts ahead of now counts as age 0. For example, ts 100 and now 130 give age 30, which counts as
  // unchanged only while 30 is below kStatusRefreshSecs.
  const __int128 age = static_cast<__int128>(now) - static_cast<__int128>(cached->ts);
  return (age < 0 ? 0 : age) < kStatusRefreshSecs;
}

}  // namespace tavrind::runtime
