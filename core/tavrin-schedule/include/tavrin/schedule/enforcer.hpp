#pragma once
// One child's decision at a moment: the time left, whether to lock and why,
// and which warnings are due.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrin/schedule/tz.hpp"

#include "tavrin/schedule/budget.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/schedule/usage.hpp"

namespace tavrin::schedule {

enum class LockReason { Schedule, Budget, Malformed, StandDown };
// "schedule", "budget", "malformed", "standdown"
std::string_view lock_reason_word(LockReason r);

// The inputs of one evaluation; every pointer is borrowed for the call and
// null means the rule or report is absent.
struct RemainingInputs {
  std::optional<std::int64_t> stand_down_secs;
  const UsageLedger& usage;
  const ExtensionLedger& extension;
  std::int64_t now = 0;
  const GrantSchedule* schedule = nullptr;
  const GrantBudget* budget = nullptr;
  const ConsolidatedUsage* consolidated = nullptr;
};

// Seconds; -1 means that the rule sets no limit.
struct Remaining {
  std::optional<std::int64_t> opens_in_secs;
  std::int64_t effective_secs = -1;
  std::int64_t schedule_left_secs = -1;
  std::int64_t budget_left_secs = -1;
  std::int64_t extension_net_secs = 0;
  std::int64_t day_left_secs = -1;
  std::int64_t week_left_secs = -1;
  bool locked = false;
  std::optional<LockReason> reason;
  friend bool operator==(const Remaining&, const Remaining&) = default;
};

enum class WarnLevel { TenMinutes, OneMinute };

namespace action {
struct Freeze {
  friend bool operator==(const Freeze&, const Freeze&) = default;
};
struct Thaw {
  friend bool operator==(const Thaw&, const Thaw&) = default;
};
struct Lock {
  LockReason reason;
  friend bool operator==(const Lock&, const Lock&) = default;
};
struct Unlock {
  friend bool operator==(const Unlock&, const Unlock&) = default;
};
struct Warn {
  WarnLevel level;
  friend bool operator==(const Warn&, const Warn&) = default;
};
struct Notify {
  bool access;
  friend bool operator==(const Notify&, const Notify&) = default;
};
// The evaluation itself.
struct Remaining {
  schedule::Remaining remaining;
  friend bool operator==(const Remaining&, const Remaining&) = default;
};
}  // namespace action

using EnforcerAction = std::variant<action::Freeze, action::Thaw, action::Lock, action::Unlock, action::Warn,
                                    action::Notify, action::Remaining>;

Remaining compute_remaining(const RemainingInputs& in);

// Per-child state between passes.
struct EnforcerCore {
  bool locked = false;
  bool warned_ten = false;
  bool warned_one = false;

  // The actions due now; the evaluation itself is always the last one.
  std::vector<EnforcerAction> tick(const RemainingInputs& in);
};

// Seconds from now to the start of the next local date (never negative).
std::int64_t secs_to_eod(const tz::Zone& zone, std::int64_t now);
// The schedule's zone, else the budget's, else UTC; unknown names give UTC.
tz::Zone enforcement_tz_of(const GrantSchedule* schedule, const GrantBudget* budget);
std::int64_t enforcement_eod_unix(const GrantSchedule* schedule, const GrantBudget* budget, std::int64_t now);
// A child's own slice under the cgroup root: "user.slice/user-<uid>.slice".
bool is_valid_freeze_target(std::string_view path);
// Uses up granted schedule time while the schedule is closed.
void burn_schedule_extension(ExtensionLedger& extension, const GrantSchedule* schedule, std::int64_t now,
                             std::uint64_t elapsed);

}  // namespace tavrin::schedule
