#pragma once
// What a schedule clause allows at an instant, and the per-app verdicts of
// the app rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/schedule/clause.hpp"

namespace tavrin::schedule {

struct ScheduleUnlimited {
  friend bool operator==(const ScheduleUnlimited&, const ScheduleUnlimited&) = default;
};
struct ScheduleOpen {
  std::int64_t secs_left = 0;
  friend bool operator==(const ScheduleOpen&, const ScheduleOpen&) = default;
};
struct ScheduleClosed {
  std::optional<std::int64_t> opens_in_secs;
  friend bool operator==(const ScheduleClosed&, const ScheduleClosed&) = default;
};
struct ScheduleBadTimeZone {
  friend bool operator==(const ScheduleBadTimeZone&, const ScheduleBadTimeZone&) = default;
};

using ScheduleState = std::variant<ScheduleUnlimited, ScheduleOpen, ScheduleClosed, ScheduleBadTimeZone>;

// A window as minutes of the local day, 0 <= start < end <= 1439.
struct EvalWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const EvalWindow&, const EvalWindow&) = default;
};

// "H:M" with one or more digits each (an optional leading "+"), hour <= 23,
// minute <= 59 -> minute of the day.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The usable windows of one local date (an override for the date's key,
// else its weekday's list), in the clause's order; none when neither exists.
// `weekday` counts from Sunday 0.
std::optional<std::vector<EvalWindow>> windows_for(const GrantSchedule& schedule, std::string_view date_key,
                                                   unsigned weekday);

ScheduleState evaluate_grant_schedule(const GrantSchedule& schedule, std::int64_t now);

// Seconds from now until the schedule next lets the child in when
// `shortfall_today` seconds are taken off each window of today's date (time
// taken back, net of time given, lasts for the day): today's first later
// window that is longer than that, else the first window of the next dates.
// None when the schedule is paused, its zone is unknown, or nothing opens
// within the next seven dates. With no shortfall it is the opening that
// `evaluate_grant_schedule` gives while closed.
std::optional<std::int64_t> next_opening(const GrantSchedule& schedule, std::int64_t now,
                                         std::int64_t shortfall_today);

enum class AppAccess { Allowed, Blocked };

// One verdict per rule, in the rules' order.
std::vector<std::pair<std::string, AppAccess>> evaluate_app_rules(const GrantAppRules& rules, std::int64_t now);

}  // namespace tavrin::schedule
