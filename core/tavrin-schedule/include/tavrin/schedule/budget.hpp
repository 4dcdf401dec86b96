#pragma once
// A child's local usage pooled with what its other devices reported.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tavrin/schedule/minutes.hpp"
#include "tavrin/schedule/usage.hpp"

namespace tavrin::schedule {

// The same child's usage on its other devices, as the last usage sync
// reported it.
struct ConsolidatedUsage {
  std::string day_key;
  std::uint64_t spent_elsewhere_today_secs = 0;
  std::optional<MinuteSet> elsewhere_minutes_today;
  std::optional<std::string> week_key;
  std::optional<std::uint64_t> spent_elsewhere_week_secs;
  friend bool operator==(const ConsolidatedUsage&, const ConsolidatedUsage&) = default;
};

namespace budget {

// (seconds used today, seconds used this week), local and remote together;
// a minute used on two devices counts once. Reports for another day or week
// are ignored; sums saturate.
std::pair<std::uint64_t, std::uint64_t> pooled_used(const UsageLedger& usage, const ConsolidatedUsage* consolidated,
                                                    std::int64_t now);

}  // namespace budget

}  // namespace tavrin::schedule
