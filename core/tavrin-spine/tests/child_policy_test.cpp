/*
 * Tests child_policy::resolve_effective, which merges guardian clauses (a clause kind paired with
 * its JSON text), optional device limits and an optional local learning config into one
 * EffectivePolicy. The table test reduces each result to a Summary and compares whole summaries,
 * so a single check covers the source and every clause at once. The other tests check the
 * device-only schedule and budget built from limits, the fallback schedule used when a guardian
 * schedule cannot be read, and the source labels.
 */
#include "tavrin/spine/child_policy.hpp"

#include <gtest/gtest.h>

namespace tavrin::spine {
namespace {

using Clauses = std::vector<std::pair<std::uint16_t, std::string>>;

// Used as the text of clause kind 1, the schedule, in the table below.
const std::string kSchedule =
    R"({"v":1,"tz":"America/New_York","weekly":{"mon":[{"start":"08:00","end":"18:00"}]},"issuedAt":10})";
// Used as clause kind 2, the budget; its zone differs from the schedule's and the limits' so each
// result shows which clause supplied it.
const std::string kBudget = R"({"v":1,"tz":"Asia/Tokyo","dailyMinutes":45,"model":"named","issuedAt":11})";
// Used as clause kind 5, the learning clause; its app id "atlas" tells it apart from the local
// "math" app.
const std::string kGuardianLearning =
    R"({"v":1,"apps":[{"id":"atlas","label":"Atlas","kind":"site","url":"https://atlas.example","domains":["atlas.example"]}],"issuedAt":12})";
const std::string kLocalLearning =
    R"({"v":1,"apps":[{"id":"math","label":"Math","kind":"native","exec":"/usr/bin/gcompris"}],"capMinutes":20,"issuedAt":1})";
// The app id has a space and a capital letter, so this learning text is refused; the table uses it
// to show that a refused learning clause counts as absent.
const std::string kBadLearning = R"({"v":1,"apps":[{"id":"Bad Id","label":"x","kind":"native","exec":"/x"}],"issuedAt":1})";

// Both the parse and the validation are dereferenced unchecked, so callers must pass text that
// parses and validates.
proto::GrantLearning learning_of(const std::string& text) {
  return *proto::GrantLearning::from_value(*json::parse_value(text));
}

// What the table compares: the source, the zone of each clause and which
// learning clause won.
struct Summary {
  PolicySource source;
  std::optional<std::string> schedule_tz;
  std::optional<bool> schedule_paused;
  std::optional<std::string> budget_tz;
  std::optional<std::string> learning_app;
  friend bool operator==(const Summary&, const Summary&) = default;
};

Summary summarise(const EffectivePolicy& p) {
  // Every optional starts empty, so a clause the policy lacks compares equal to {} in the expected
  // rows.
  Summary s{p.source, {}, {}, {}, {}};
  if (p.schedule) {
    s.schedule_tz = p.schedule->tz;
    s.schedule_paused = p.schedule->is_paused();
  }
  if (p.budget) s.budget_tz = p.budget->tz;
  // The learning clause is identified by the id of its first app; at() throws if the list is
  // empty.
  if (p.learning) s.learning_app = p.learning->apps.at(0).id;
  return s;
}

TEST(EffectivePolicy, GuardianClausesAndLocalLimitsTogether) {
  const DeviceLimits limits{"Europe/Berlin", "07:00", "20:00", 90, std::nullopt};
  const auto local = learning_of(kLocalLearning);
  const auto G = PolicySource::Guardian;
  const auto D = PolicySource::DeviceOnly;
  const auto U = PolicySource::Unconstrained;
  struct Case {
    const char* name;
    Clauses clauses;
    bool with_limits;
    bool with_local_learning;
    Summary want;
  };
  // From the rows: a readable guardian schedule or budget makes the source Guardian and drops both
  // the local limits and local learning. Guardian learning alone keeps DeviceOnly and the local
  // limits but replaces local learning. An unreadable schedule becomes a paused UTC schedule, an
  // unreadable budget becomes none, and kinds other than 1, 2 and 5 are ignored.
  const Case cases[] = {
      {"nothing at all", {}, false, false, {U, {}, {}, {}, {}}},
      {"local learning without limits", {}, false, true, {U, {}, {}, {}, "math"}},
      {"local limits and learning", {}, true, true, {D, "Europe/Berlin", false, "Europe/Berlin", "math"}},
      {"guardian schedule wins over local limits", {{1, kSchedule}}, true, true,
       {G, "America/New_York", false, {}, {}}},
      {"guardian budget alone drops local learning", {{2, kBudget}}, true, true, {G, {}, {}, "Asia/Tokyo", {}}},
      {"guardian learning with a budget", {{2, kBudget}, {5, kGuardianLearning}}, true, true,
       {G, {}, {}, "Asia/Tokyo", "atlas"}},
      {"guardian learning alone keeps local limits", {{5, kGuardianLearning}}, true, true,
       {D, "Europe/Berlin", false, "Europe/Berlin", "atlas"}},
      {"only the first learning entry is tried", {{5, kBadLearning}, {5, kGuardianLearning}}, true, true,
       {D, "Europe/Berlin", false, "Europe/Berlin", "math"}},
      {"learning text that is not JSON", {{5, "{"}}, false, true, {U, {}, {}, {}, "math"}},
      {"unreadable schedule: paused UTC fallback", {{1, "not json"}}, true, true, {G, "UTC", true, {}, {}}},
      {"unreadable budget: none", {{1, kSchedule}, {2, R"({"v":1})"}}, true, false,
       {G, "America/New_York", false, {}, {}}},
      {"a later entry replaces an earlier one", {{2, kBudget}, {2, "[]"}}, true, false, {G, {}, {}, {}, {}}},
      {"other clause kinds are skipped", {{3, "{}"}, {10, "{}"}, {13, "{}"}, {100, "{}"}}, true, false,
       {D, "Europe/Berlin", false, "Europe/Berlin", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits and local learning are passed only when the row asks for them, so the same values
    // serve every row.
    const auto p = child_policy::resolve_effective(c.clauses, c.with_limits ? std::optional(limits) : std::nullopt,
                                                   c.with_local_learning ? std::optional(local) : std::nullopt);
    EXPECT_EQ(summarise(p), c.want);
  }
}

// With limits and no clauses, the schedule equals limits.to_schedule(1), and the budget copies the
// zone and the 90 daily minutes, starting the week on Monday with issued_at 1.
TEST(EffectivePolicy, DeviceOnlyBudgetAndScheduleFromLimits) {
  const DeviceLimits limits{"Europe/Berlin", "07:00", "20:00", 90, DayWindow{"09:00", "21:00"}};
  const auto p = child_policy::resolve_effective({}, limits, std::nullopt);
  ASSERT_TRUE(p.schedule && p.budget);
  EXPECT_EQ(*p.schedule, limits.to_schedule(1));
  schedule::GrantBudget b;
  b.v = 1;
  b.tz = "Europe/Berlin";
  b.daily_minutes = 90;
  b.week_start = schedule::WeekStart::Mon;
  b.issued_at = 1;
  EXPECT_EQ(*p.budget, b);
}

TEST(EffectivePolicy, FallbackScheduleHasNoWindows) {
  // The schedule text is cut off before its closing brace, so it does not parse and the fallback
  // schedule takes its place.
  const auto p = child_policy::resolve_effective({{1, "{\"v\":1"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(p.schedule);
  EXPECT_EQ(*p.schedule, child_policy::fallback_schedule());
  EXPECT_FALSE(p.schedule->weekly.has_any_entry());
  // The fallback has no windows, an issue time of 0, and a Guardian source, because a guardian
  // clause was present even though it could not be read.
  EXPECT_EQ(p.schedule->issued_at, 0u);
  EXPECT_EQ(policy_source_label(p.source), "guardian");
  EXPECT_EQ(policy_source_label(PolicySource::DeviceOnly), "device-only");
  EXPECT_EQ(policy_source_label(PolicySource::Unconstrained), "unconstrained");
}

}  // namespace
}  // namespace tavrin::spine
