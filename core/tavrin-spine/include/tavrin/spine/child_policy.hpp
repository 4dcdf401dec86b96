#pragma once
// One child's limits as they apply now: the guardian's schedule and budget
// clauses when there are any, else the child's local limits, else none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/proto/learning.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/spine/local_limits.hpp"

namespace tavrin::spine {

// Where a child's schedule and budget come from.
enum class PolicySource { Guardian, DeviceOnly, Unconstrained };
// "guardian", "device-only", "unconstrained"
std::string_view policy_source_label(PolicySource s);

struct EffectivePolicy {
  std::optional<schedule::GrantSchedule> schedule;
  std::optional<schedule::GrantBudget> budget;
  std::optional<proto::GrantLearning> learning;
  PolicySource source = PolicySource::Unconstrained;
  friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};

namespace child_policy {

// Store codes of the clauses looked at.
inline constexpr std::uint16_t kScheduleCode = 1;
inline constexpr std::uint16_t kBudgetCode = 2;
inline constexpr std::uint16_t kLearningCode = 5;

// The schedule that stands for a stored schedule that does not read: paused,
// in UTC, without windows, so the child stays locked out.
schedule::GrantSchedule fallback_schedule();

// The policy of a child whose limits file cannot be read: a schedule in no
// zone, which locks the child with the reason `Malformed` until the file is
// readable again.
EffectivePolicy unreadable_limits();

// `clauses` are the child's stored (code, text) pairs in store order (empty
// without a subject or when the store cannot be read); `limits` and
// `learning` come from the child's limits file.
EffectivePolicy resolve_effective(const std::vector<std::pair<std::uint16_t, std::string>>& clauses,
                                  const std::optional<DeviceLimits>& limits,
                                  const std::optional<proto::GrantLearning>& learning);

}  // namespace child_policy

}  // namespace tavrin::spine
