/*
 * Works out, on each pass, how many seconds of use remain and whether the session must be locked.
 * compute_remaining merges the grant schedule's state, the day's extension and deduction figures,
 * the budget's daily and weekly allowances less pooled usage, an optional stand-down figure and
 * the time left to local midnight into one Remaining record. EnforcerCore::tick compares that
 * record with its own locked and warned flags, which are the only state kept between passes, and
 * emits lock, unlock and warning actions on transitions. burn_schedule_extension spends granted
 * schedule extensions while the schedule is closed, and is_valid_freeze_target screens slice paths
 * before they are frozen.
 */
#include "tavrin/schedule/enforcer.hpp"

#include <algorithm>

#include "tavrin/primitives/sat.hpp"
#include "tavrin/schedule/schedule_eval.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::schedule {

namespace sat = primitives::sat;

// The trailing empty return covers values outside the four enumerators.
std::string_view lock_reason_word(LockReason r) {
  switch (r) {
    case LockReason::Schedule: return "schedule";
    case LockReason::Budget: return "budget";
    case LockReason::Malformed: return "malformed";
    case LockReason::StandDown: return "standdown";
  }
  return "";
}

// Tries local midnight of the next date, then each following minute up to three hours later,
// because a zone transition can skip midnight; if 00:00 to 00:59 are skipped, the search lands on
// 01:00 at m = 60. For a repeated minute the earlier reading is used. The result is clamped to
// zero.
std::int64_t secs_to_eod(const tz::Zone& zone, std::int64_t now) {
  const auto local = zone.local_of(now);
  const std::chrono::local_days next = local.day + std::chrono::days{1};
  std::optional<std::int64_t> end;
  // Unique or repeated: the first (earlier) reading; skipped minutes are passed over.
  for (int m = 0; m <= 180 && !end; ++m) end = zone.earliest_instant(next + std::chrono::minutes{m});
  // Used only if all 181 candidate minutes are skipped: the local midnight is read as if the zone
  // had no offset.
  if (!end) end = next.time_since_epoch().count() * 86400;
  return std::max<std::int64_t>(0, sat::sub(*end, now));
}

// The schedule's zone wins over the budget's. An unknown name and having neither input both give
// UTC.
tz::Zone enforcement_tz_of(const GrantSchedule* schedule, const GrantBudget* budget) {
  if (schedule) return tz::zone_or_utc(schedule->tz);
  if (budget) return tz::zone_or_utc(budget->tz);
  return tz::utc();
}

std::int64_t enforcement_eod_unix(const GrantSchedule* schedule, const GrantBudget* budget, std::int64_t now) {
  return sat::add(now, secs_to_eod(enforcement_tz_of(schedule, budget), now));
}

// Throughout, -1 in s, day, week, budget_left and effective means "this source sets no limit",
// while 0 means exhausted. An unlimited schedule therefore leaves s at -1 and skips the extension
// arithmetic below.
Remaining compute_remaining(const RemainingInputs& in) {
  const std::int64_t now = in.now;
  const std::int64_t eod = secs_to_eod(enforcement_tz_of(in.schedule, in.budget), now);

  // Schedule share.
  std::int64_t s = -1;
  // Set only for a schedule whose time zone cannot be found.
  bool malformed = false;
  std::optional<std::int64_t> opens_in;
  if (in.schedule) {
    const auto st = evaluate_grant_schedule(*in.schedule, now);
    if (const auto* open = std::get_if<ScheduleOpen>(&st)) {
      s = open->secs_left;
    } else if (const auto* closed = std::get_if<ScheduleClosed>(&st)) {
      // Closed: nothing left now, and opens_in keeps the schedule's own time to its next window.
      s = 0;
      opens_in = closed->opens_in_secs;
    } else if (std::holds_alternative<ScheduleBadTimeZone>(st)) {
      // A bad zone counts as closed with no known reopening.
      s = 0;
      malformed = true;
    }
  }

  // Every unsigned figure enters the signed arithmetic held at the largest
  // signed value, and the sums saturate: a huge figure must never wrap into
  // time the child does not have.
  const std::uint64_t sx_raw = in.extension.schedule_extra_secs(now);
  const std::uint64_t sd_raw = in.extension.schedule_deducted_secs(now);
  const std::uint64_t bx_raw = in.extension.budget_extra_secs(now);
  const std::uint64_t bd_raw = in.extension.budget_deducted_secs(now);
  const std::int64_t sx = sat::to_i64(sx_raw), sd = sat::to_i64(sd_raw);
  const std::int64_t bx = sat::to_i64(bx_raw), bd = sat::to_i64(bd_raw);

  // With a malformed schedule, extensions cannot reopen it.
  if (malformed) {
    s = 0;
  } else if (s != -1) {
    // Example: 300 s left in the window, 600 s extra, nothing deducted gives 900, cut to eod if
    // midnight is nearer. With 900 s deducted instead, 300 - 900 clamps to 0.
    s = std::min(eod, std::max<std::int64_t>(0, sat::sub(sat::add(s, sx), sd)));
    // Time taken back lasts for the day and comes off every window of it:
    // the child is back at the first window it leaves anything of, which
    // may be tomorrow's even while the clock is inside today's.
    if (s == 0 && sd > sx) opens_in = next_opening(*in.schedule, now, sat::sub(sd, sx));
  }

  // Budget share.
  std::int64_t day = -1, week = -1, budget_left = -1;
  // A revoked budget sets no limit at all, leaving day, week and budget_left at -1.
  if (in.budget && !in.budget->is_revoked()) {
    const auto& b = *in.budget;
    std::int64_t raw_day = 0, raw_week = 0;
    // A paused budget keeps both raw figures at 0, so every limit it configures reads as
    // exhausted.
    if (!b.is_paused()) {
      const auto [used_today, used_week] = budget::pooled_used(in.usage, in.consolidated, now);
      const auto baseline = in.extension.budget_baseline_secs(now);
      // Allowance is the configured minutes in seconds, raised to the recorded baseline when one
      // exists; the result is allowance - used + extra - deducted. Example: 60 minutes (3600 s),
      // baseline 4000, used 3000, 600 s extra: 4000 - 3000 + 600 = 1600.
      auto raw = [&](std::optional<std::uint32_t> minutes, std::uint64_t used, std::optional<std::uint64_t> base) {
        std::int64_t allowance = static_cast<std::int64_t>(minutes.value_or(0)) * 60;
        if (base) allowance = std::max(allowance, sat::to_i64(*base));
        return sat::sub(sat::add(sat::sub(allowance, sat::to_i64(used)), bx), bd);
      };
      raw_day = raw(b.daily_minutes, used_today,
                    baseline ? std::optional<std::uint64_t>(baseline->first) : std::nullopt);
      raw_week = raw(b.weekly_minutes, used_week,
                     baseline ? std::optional<std::uint64_t>(baseline->second) : std::nullopt);
    }
    // Negative raw figures are reported as zero.
    if (b.daily_minutes) day = std::max<std::int64_t>(0, raw_day);
    if (b.weekly_minutes) week = std::max<std::int64_t>(0, raw_week);
    // With both limits, the smaller raw figure decides before clamping, so a week already
    // overdrawn zeroes the day as well.
    if (b.daily_minutes && b.weekly_minutes)
      budget_left = std::max<std::int64_t>(0, std::min(raw_day, raw_week));
    else if (b.daily_minutes)
      budget_left = day;
    else if (b.weekly_minutes)
      budget_left = week;
  }

  // Takes the smaller of the schedule and budget figures, ignoring whichever is -1.
  std::int64_t effective = -1;
  if (s != -1) effective = s;
  if (budget_left != -1) effective = effective == -1 ? budget_left : std::min(effective, budget_left);

  Remaining r;
  bool decided = false;
  // The stand-down figure only caps effective time. A non-zero result is always unlocked. At zero,
  // stand-down itself decides the lock only when its own figure is zero or the schedule is
  // malformed; otherwise the check below assigns the schedule or budget reason.
  if (in.stand_down_secs) {
    const std::int64_t g = std::max<std::int64_t>(0, *in.stand_down_secs);
    effective = effective == -1 ? g : std::min(effective, g);
    if (effective != 0) {
      decided = true;
    } else if (g == 0 || malformed) {
      r.locked = true;
      r.reason = malformed ? LockReason::Malformed : LockReason::StandDown;
      decided = true;
    }
  }
  // Reason order: malformed first; then s != 0 (unlimited or time left) means the budget ran out;
  // otherwise the schedule did, even when the budget is also at zero, and only then is the
  // reopening time reported.
  if (!decided && effective == 0) {
    r.locked = true;
    if (malformed) {
      r.reason = LockReason::Malformed;
    } else if (s != 0) {
      r.reason = LockReason::Budget;
    } else {
      r.reason = LockReason::Schedule;
      r.opens_in_secs = opens_in;
    }
  }

  r.effective_secs = effective;
  r.schedule_left_secs = s;
  r.budget_left_secs = budget_left;
  r.day_left_secs = day;
  r.week_left_secs = week;
  // Informational only, and kept in modular arithmetic.
  r.extension_net_secs = static_cast<std::int64_t>(sx_raw + bx_raw - sd_raw - bd_raw);
  return r;
}

// Lock and unlock actions come only on a change of state, so repeated passes stay quiet. Each
// warning is given once per descent below its threshold, 600 s and 60 s. Example: 700 gives
// nothing, 500 gives TenMinutes, 50 gives OneMinute, a rise to 500 resets only the one-minute flag
// and no warning repeats.
std::vector<EnforcerAction> EnforcerCore::tick(const RemainingInputs& in) {
  Remaining r = compute_remaining(in);
  std::vector<EnforcerAction> out;
  out.reserve(4);
  if (r.locked) {
    if (!locked) {
      locked = true;
      // reason is always set when compute_remaining reports a lock.
      out.emplace_back(action::Lock{*r.reason});
      out.emplace_back(action::Freeze{});
      out.emplace_back(action::Notify{false});
    }
  } else {
    if (locked) {
      locked = false;
      // Warnings are cleared on unlock so a fresh countdown warns again.
      warned_ten = false;
      warned_one = false;
      out.emplace_back(action::Thaw{});
      out.emplace_back(action::Unlock{});
      out.emplace_back(action::Notify{true});
    }
    const std::int64_t e = r.effective_secs;
    // Unlimited time clears both flags, so a limit that appears later warns from scratch.
    if (e == -1) {
      warned_ten = false;
      warned_one = false;
    } else {
      if (e > 600) {
        warned_ten = false;
        warned_one = false;
      } else if (e > 60) {
        warned_one = false;
      }
      const bool one_due = e <= 60 && !warned_one;
      // If time is first seen already at 60 s or less, only the one-minute warning is sent and
      // both flags are set.
      if (e <= 600 && !warned_ten) {
        warned_ten = true;
        if (one_due) {
          warned_one = true;
          out.emplace_back(action::Warn{WarnLevel::OneMinute});
        } else {
          out.emplace_back(action::Warn{WarnLevel::TenMinutes});
        }
      } else if (one_due) {
        warned_one = true;
        out.emplace_back(action::Warn{WarnLevel::OneMinute});
      }
    }
  }
  // Every pass ends with the Remaining record, even when nothing else changed.
  out.emplace_back(action::Remaining{r});
  return out;
}

// Accepts only slice paths of the form user.slice/user-<id>.slice, refusing the user-0 slice and
// any path containing "tavrind" or "lock".
bool is_valid_freeze_target(std::string_view p) {
  constexpr std::string_view prefix = "user.slice/user-";
  return p.size() >= 16 && p.starts_with(prefix) && p.ends_with(".slice") &&
         !p.substr(prefix.size()).starts_with("0.slice") && p.find("tavrind") == std::string_view::npos &&
         p.find("lock") == std::string_view::npos;
}

// Schedule extension time is spent only while the schedule is closed; open, unlimited and bad-zone
// states leave it untouched. roll comes first so the spending lands on today's figures. Example:
// 600 granted, 500 consumed, 200 elapsed gives 600 consumed, never more than granted.
void burn_schedule_extension(ExtensionLedger& ext, const GrantSchedule* schedule, std::int64_t now,
                             std::uint64_t elapsed) {
  if (elapsed == 0 || !schedule) return;
  if (!std::holds_alternative<ScheduleClosed>(evaluate_grant_schedule(*schedule, now))) return;
  ext.roll(now);
  if (ext.schedule_consumed_secs < ext.schedule_secs)
    ext.schedule_consumed_secs = std::min(ext.schedule_secs, sat::add(ext.schedule_consumed_secs, elapsed));
}

}  // namespace tavrin::schedule
