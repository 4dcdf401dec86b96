/*
 * Combines the guardian's stored clauses, the device's own limits and a learning setting into one
 * effective policy, tagged with the source it came from. resolve_effective gives guardian schedule
 * and budget clauses precedence over device limits, and leaves the policy unconstrained when
 * neither exists. fallback_schedule stands in for a guardian schedule whose text does not parse.
 * unreadable_limits gives a device-only policy with an empty zone.
 */
#include "tavrin/spine/child_policy.hpp"

namespace tavrin::spine {

std::string_view policy_source_label(PolicySource s) {
  switch (s) {
    case PolicySource::Guardian: return "guardian";
    case PolicySource::DeviceOnly: return "device-only";
    case PolicySource::Unconstrained: return "unconstrained";
  }
  return "";
}

namespace child_policy {

// Paused, in UTC, with no weekly windows or overrides, so a guardian schedule clause that fails to
// parse still yields a schedule instead of leaving none.
schedule::GrantSchedule fallback_schedule() {
  schedule::GrantSchedule s;
  s.v = 1;
  s.tz = "UTC";
  s.paused = true;
  s.weekly = {};
  s.overrides = std::nullopt;
  s.issued_at = 0;
  return s;
}

EffectivePolicy unreadable_limits() {
  EffectivePolicy out;
  out.source = PolicySource::DeviceOnly;
  schedule::GrantSchedule s;
  s.v = 1;
  s.tz = "";  // never a zone: the schedule reads as one in an unknown zone
  s.issued_at = 0;
  out.schedule = std::move(s);
  return out;
}

EffectivePolicy resolve_effective(const std::vector<std::pair<std::uint16_t, std::string>>& clauses,
                                  const std::optional<DeviceLimits>& limits,
                                  const std::optional<proto::GrantLearning>& learning) {
  EffectivePolicy out;

  // Only the first stored learning clause counts, read or not.
  std::optional<proto::GrantLearning> guardian_learning;
  bool guardian_limits = false;
  bool learning_seen = false;
  for (const auto& [code, body] : clauses) {
    // Presence alone is enough: a schedule or budget clause whose body does not parse still makes
    // the guardian the source, and device limits are then ignored.
    if (code == kScheduleCode || code == kBudgetCode) guardian_limits = true;
    if (code == kLearningCode && !learning_seen) {
      learning_seen = true;
      if (auto v = json::parse_value(body)) {
        if (auto l = proto::GrantLearning::from_value(*v)) guardian_learning = std::move(*l);
      }
    }
  }

  // Device learning is used only when no guardian limit clause exists. With a schedule clause
  // present and an unreadable learning clause, the policy carries no learning at all.
  if (guardian_learning)
    out.learning = std::move(guardian_learning);
  else if (!guardian_limits)
    out.learning = learning;

  if (guardian_limits) {
    out.source = PolicySource::Guardian;
    // Clauses are applied in order, so a later schedule or budget clause replaces an earlier one,
    // and an unparsable budget clears one set before it.
    for (const auto& [code, body] : clauses) {
      if (code == kScheduleCode) {
        auto s = schedule::GrantSchedule::from_json(body);
        out.schedule = s ? std::move(*s) : fallback_schedule();
      } else if (code == kBudgetCode) {
        auto b = schedule::GrantBudget::from_json(body);
        if (b)
          out.budget = std::move(*b);
        else
          out.budget.reset();
      }
    }
  } else if (limits) {
    out.source = PolicySource::DeviceOnly;
    out.schedule = limits->to_schedule(1);
    schedule::GrantBudget b;
    b.v = 1;
    b.tz = limits->tz;
    b.daily_minutes = limits->daily_minutes;
    b.weekly_minutes = std::nullopt;
    b.week_start = schedule::WeekStart::Mon;
    b.issued_at = 1;
    out.budget = std::move(b);
  } else {
    out.source = PolicySource::Unconstrained;
  }
  return out;
}

}  // namespace child_policy

}  // namespace tavrin::spine
