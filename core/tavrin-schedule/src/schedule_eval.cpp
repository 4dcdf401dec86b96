/*
 * Evaluates a grant schedule at an instant. A schedule lists windows per weekday, and per-date
 * overrides keyed by date string replace the weekday's list; windows are "HH:MM" start and end in
 * minutes of the day, end exclusive, and unusable ones are skipped. evaluate_grant_schedule checks
 * pause, then zone, then whether any entry exists, then looks for a window holding the current
 * minute, and otherwise reports closed with the time to the next opening. next_opening and
 * evaluate_app_rules reuse the same evaluation.
 */
#include "tavrin/schedule/schedule_eval.hpp"

#include <limits>

#include "tavrin/schedule/tz.hpp"

namespace tavrin::schedule {

namespace {

// An optional leading plus is allowed, then digits only; the value is checked after each digit so
// it never exceeds 32 bits.
std::optional<std::uint32_t> parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// An override for the date wins even when its list is empty, which closes that whole day. Without
// an override or a weekday entry the result is nullptr.
const WindowList* list_for(const GrantSchedule& s, std::string_view key, unsigned weekday) {
  if (s.overrides) {
    auto it = s.overrides->find(std::string(key));
    if (it != s.overrides->end()) return &it->second;
  }
  const auto& day = s.weekly.day(weekday);
  return day ? &*day : nullptr;
}

// Calls f(start, end) for every usable window of the list, in order, until f
// answers true.
template <class F>
void each_window(const WindowList& list, F&& f) {
  for (const auto& w : list) {
    auto a = parse_hhmm(w.start);
    auto b = parse_hhmm(w.end);
    // A window whose end is not after its start is skipped, so "22:00" to "02:00" never applies.
    if (!a || !b || *a >= *b) continue;
    if (f(*a, *b)) return;
  }
}

// Seconds from `local` to the start of the first window after it that is
// longer than `shortfall_today` seconds when it is on `local`'s own date;
// windows of the following seven dates count whatever their length.
std::optional<std::int64_t> opening_after(const GrantSchedule& s, const tz::Local& local,
                                          std::int64_t shortfall_today) {
  // The minute and second are split so the result counts exactly from the current second.
  const std::int64_t minute = local.secs_of_day / 60;
  const std::int64_t second = local.secs_of_day % 60;
  // Stepping dates, not 86400 s, so that no date is missed across a change
  // of the zone's offset.
  for (std::int64_t j = 0; j <= 7; ++j) {
    const std::chrono::local_days d = local.day + std::chrono::days{j};
    const WindowList* list = list_for(s, tz::date_key(d), tz::weekday_of(d));
    if (!list) continue;
    std::optional<std::uint32_t> best;
    each_window(*list, [&](std::uint32_t a, std::uint32_t b) {
      // On today's date a window must start after the current minute and last longer than the
      // shortfall. Example: with 1800 s short, an 18:00 to 18:20 window (1200 s) is passed over
      // for 19:00 to 20:00.
      const bool usable = j > 0 || (a > minute && (static_cast<std::int64_t>(b) - a) * 60 > shortfall_today);
      if (usable && (!best || a < *best)) best = a;
      return false;
    });
    // Example: at 14:30:15 (minute 870, second 15) with best 15:00 today: (900 - 870) * 60 - 15 =
    // 1785. Tomorrow at 08:00 gives (1440 + 480 - 870) * 60 - 15 = 62985.
    if (best) return (j * 1440 + static_cast<std::int64_t>(*best) - minute) * 60 - second;
  }
  return std::nullopt;
}

}  // namespace

// Returns minutes of the day: "09:30" gives 570, and "9:5" or "+09:05" are accepted. Hours above
// 23 are refused, so no window can end at 24:00.
std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parse_part(text.substr(0, colon));
  auto m = parse_part(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// nullopt means no list applies to the date; an empty vector means a list exists but has no usable
// window.
std::optional<std::vector<EvalWindow>> windows_for(const GrantSchedule& schedule, std::string_view date_key,
                                                   unsigned weekday) {
  const WindowList* list = list_for(schedule, date_key, weekday);
  if (!list) return std::nullopt;
  std::vector<EvalWindow> out;
  each_window(*list, [&](std::uint32_t a, std::uint32_t b) {
    out.push_back({a, b});
    return false;
  });
  return out;
}

ScheduleState evaluate_grant_schedule(const GrantSchedule& s, std::int64_t now) {
  // Pause is checked before the zone, so a paused schedule with a bad zone reads as closed with no
  // reopening.
  if (s.is_paused()) return ScheduleClosed{};
  const std::optional<tz::Zone> zone = tz::find_zone(s.tz);
  if (!zone) return ScheduleBadTimeZone{};
  // Unlimited only when there are no weekly entries and no overrides; a schedule with entries only
  // for other days is closed today.
  if (!s.weekly.has_any_entry() && (!s.overrides || s.overrides->empty())) return ScheduleUnlimited{};

  const tz::Local local = zone->local_of(now);
  const std::int64_t minute = local.secs_of_day / 60;
  const std::int64_t second = local.secs_of_day % 60;

  if (const WindowList* today = list_for(s, tz::date_key(local.day), tz::weekday_of(local.day))) {
    std::optional<std::int64_t> left;
    each_window(*today, [&](std::uint32_t a, std::uint32_t b) {
      // The first window in list order that holds the minute wins.
      if (a <= minute && minute < b) {
        left = (static_cast<std::int64_t>(b) - minute) * 60 - second;
        return true;
      }
      return false;
    });
    if (left) return ScheduleOpen{*left};
  }

  // The next opening: today's later windows, then the following seven
  // calendar dates.
  return ScheduleClosed{opening_after(s, local, 0)};
}

std::optional<std::int64_t> next_opening(const GrantSchedule& s, std::int64_t now, std::int64_t shortfall_today) {
  if (s.is_paused()) return std::nullopt;
  const std::optional<tz::Zone> zone = tz::find_zone(s.tz);
  if (!zone) return std::nullopt;
  return opening_after(s, zone->local_of(now), shortfall_today);
}

// One result per rule, in rule order. A blocked flag overrides the rule's schedule; an unlimited
// or open schedule allows, and a closed or bad-zone schedule blocks.
std::vector<std::pair<std::string, AppAccess>> evaluate_app_rules(const GrantAppRules& rules, std::int64_t now) {
  std::vector<std::pair<std::string, AppAccess>> out;
  out.reserve(rules.rules.size());
  for (const auto& r : rules.rules) {
    AppAccess a = AppAccess::Allowed;
    if (r.blocked) {
      a = AppAccess::Blocked;
    } else if (r.schedule) {
      auto st = evaluate_grant_schedule(*r.schedule, now);
      if (std::holds_alternative<ScheduleClosed>(st) || std::holds_alternative<ScheduleBadTimeZone>(st))
        a = AppAccess::Blocked;
    }
    out.emplace_back(r.pkg, a);
  }
  return out;
}

}  // namespace tavrin::schedule
