/*
 * Builds the text shown on a locked device: a title, a detail sentence saying when the device
 * opens again, and lines that summarise the week's screen-time windows and the daily allowance.
 * lock_info picks the zone from the schedule and budget and first sets the detail through
 * come_back_sentence. A paused schedule then replaces that detail; otherwise the weekly windows
 * are folded into lines, Monday first, with runs of equal days merged. The budget line always
 * comes last.
 */
#include "tavrin/spine/lock_info.hpp"

#include <array>

#include <fmt/format.h>

#include "tavrin/primitives/sat.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::spine::lock_info {

namespace {

// Indexed by weekday number with Sunday at 0, both through weekday_of in come_back_sentence and
// through the order array in lock_info.
constexpr std::array<const char*, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Instants further from 1970 than this are not placed on the calendar.
constexpr std::int64_t kCalendarLimit = 800'000'000'000;

std::optional<schedule::tz::Local> local_if_placeable(const schedule::tz::Zone& zone, std::int64_t t) {
  // Out-of-range instants give nullopt, so zone.local_of is only asked about instants within
  // ±kCalendarLimit, and the caller falls back to a generic sentence.
  if (t > kCalendarLimit || t < -kCalendarLimit) return std::nullopt;
  return zone.local_of(t);
}

std::string come_back_sentence(const schedule::tz::Zone& zone, std::int64_t now, std::int64_t opens_in) {
  // The saturating add keeps a huge opens_in from wrapping. A result past the limit then fails
  // local_if_placeable and yields the generic sentence.
  const std::int64_t at = primitives::sat::add(now, opens_in);
  const auto here = local_if_placeable(zone, now);
  const auto there = local_if_placeable(zone, at);
  if (!here || !there) return "You can come back when your next window opens.";
  // Seconds are truncated. For example, secs_of_day 27030 gives mins 450, which prints as "07:30".
  const std::int64_t mins = there->secs_of_day / 60;
  const std::string clock = fmt::format("{:02}:{:02}", mins / 60, mins % 60);
  // This counts calendar days, not elapsed time. At 23:50 with opens_in 1200 the target is 00:10,
  // days is 1, and the sentence says "tomorrow".
  const auto days = (there->day - here->day).count();
  if (days == 0) return "You can come back at " + clock + " today.";
  if (days == 1) return "You can come back at " + clock + " tomorrow.";
  // From two days ahead on, the target weekday is named instead of a relative day.
  return fmt::format("You can come back on {} at {}.", kDayNames[schedule::tz::weekday_of(there->day)], clock);
}

// For example, 45 gives "45m", 120 gives "2h" and 95 gives "1h 35m".
std::string minutes_amount(std::uint64_t m) {
  if (m < 60) return fmt::format("{}m", m);
  if (m % 60 == 0) return fmt::format("{}h", m / 60);
  return fmt::format("{}h {:02}m", m / 60, m % 60);
}

// The input is truncated to whole minutes. For example, 3599 gives "59m", 7200 gives "2h" and 5430
// (90 minutes) gives "1h 30m".
std::string seconds_amount(std::uint64_t s) {
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s / 60 % 60 == 0) return fmt::format("{}h", s / 3600);
  return fmt::format("{}h {:02}m", s / 3600, s / 60 % 60);
}

}  // namespace

std::string windows_text(const schedule::WindowList* windows) {
  // A null or empty list reads as "no screen time". Otherwise each window prints as "start – end",
  // joined with commas.
  if (!windows || windows->empty()) return "no screen time";
  std::string out;
  for (const auto& w : *windows) {
    if (!out.empty()) out += ", ";
    out += w.start + " – " + w.end;
  }
  return out;
}

LockInfo lock_info(const schedule::GrantSchedule* schedule, const schedule::GrantBudget* budget,
                   std::optional<std::int64_t> opens_in_secs, std::uint64_t used_today_secs, std::int64_t now) {
  LockInfo info;
  const schedule::tz::Zone zone = schedule::enforcement_tz_of(schedule, budget);
  // The detail is set before the pause check so that a paused schedule can overwrite it with its
  // own message.
  if (opens_in_secs && *opens_in_secs > 0) info.detail = come_back_sentence(zone, now, *opens_in_secs);

  if (schedule && schedule->is_paused()) {
    info.title = "This device is off";
    info.detail = "Ask your guardian to open it for a while.";
  } else if (schedule) {
    // Monday first; runs of days with the same text share one line.
    constexpr std::array<unsigned, 7> order{1, 2, 3, 4, 5, 6, 0};
    // A day with no entry is passed as nullptr, so it prints as "no screen time".
    std::array<std::string, 7> texts;
    for (std::size_t i = 0; i < 7; ++i) {
      const auto& day = schedule->weekly.day(order[i]);
      texts[i] = windows_text(day ? &*day : nullptr);
    }
    // Adjacent equal texts are merged. If Mon–Fri match and Sat and Sun differ, the lines are
    // "Mon–Fri   …", "Sat   …" and "Sun   …". Sunday sits last in order, so a run never wraps from
    // Sunday back to Monday.
    std::size_t i = 0;
    while (i < 7) {
      std::size_t j = i;
      while (j + 1 < 7 && texts[j + 1] == texts[i]) ++j;
      const std::string label = i == j ? std::string(kDayNames[order[i]])
                                       : std::string(kDayNames[order[i]]) + "–" + kDayNames[order[j]];
      info.lines.push_back(label + "   " + texts[i]);
      i = j + 1;
    }
  }

  // This line is added whenever the budget has a daily limit, even if the schedule is paused.
  if (budget && budget->daily_minutes) {
    std::string line = "Screen time: up to " + minutes_amount(*budget->daily_minutes) + " a day";
    // Usage under a minute is left out, because seconds_amount would print it as "0m".
    if (used_today_secs >= 60) line += " — " + seconds_amount(used_today_secs) + " used today";
    info.lines.push_back(std::move(line));
  }
  return info;
}

}  // namespace tavrin::spine::lock_info
