/*
 * Tests for local time adjustments and how they are applied. Adjustment records are parsed
 * strictly from JSON text, written back out, and loaded per child from an adjust directory.
 * choose_target picks whether extra time goes to the schedule or the budget, and apply_to adds a
 * record's entries to a MultiChildEnforcer's extension ledger. Each apply test first builds an
 * enforcer with sync and resolve_effective, then checks both the minutes apply_to returns and the
 * ledger it leaves behind.
 */
#include "tavrind/policy/local_adjust.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "scoped_env.hpp"
#include "sys_temp_dir.hpp"

namespace tavrind::policy::local_adjust {
namespace {

using tavrin::schedule::ExtensionTarget;
using tavrin::schedule::LockReason;
using tavrin::schedule::Remaining;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// 2025-03-05 09:00 UTC, a Wednesday.
constexpr std::int64_t kT0 = 1741165200;
// The one child every enforcer here is synced with; any other id, such as 4242 below, is unknown
// to the enforcer.
constexpr std::uint32_t kKid = 1001;

TEST(AdjustRecordTest, ParseTable) {
  const AdjustRecord empty;
  struct Case {
    const char* name;
    std::string text;
    AdjustRecord want;
  };
  // Any flaw anywhere in the text gives an empty default record, never a partial one: in "entry
  // without at", entry "a" is well formed, yet the whole record is still dropped.
  const std::vector<Case> cases{
      {"two entries", R"({"v":1,"entries":[{"id":"a","minutes":30,"at":5,"by":"mum"},{"id":"b","minutes":-10,"at":6}]})",
       AdjustRecord{1, {{"a", 30, 5, "mum"}, {"b", -10, 6, std::nullopt}}}},
      {"no entries", R"({"v":1})", empty},
      {"null entries and by", R"({"v":1,"entries":[{"id":"a","minutes":1,"at":2,"by":null}],"x":[]})",
       AdjustRecord{1, {{"a", 1, 2, std::nullopt}}}},
      {"array form", R"([1,[["a",1,2]]])", AdjustRecord{1, {{"a", 1, 2, std::nullopt}}}},
      {"version 2", R"({"v":2,"entries":[{"id":"a","minutes":30,"at":5}]})", empty},
      {"missing v", R"({"entries":[]})", empty},
      {"entry without at", R"({"v":1,"entries":[{"id":"a","minutes":30,"at":5},{"id":"b","minutes":3}]})", empty},
      {"key twice", R"({"v":1,"entries":[{"id":"a","minutes":30,"minutes":40,"at":5}]})", empty},
      {"v twice", R"({"v":1,"v":1})", empty},
      {"trailing text", R"({"v":1} {})", empty},
      {"minutes beyond i32", R"({"v":1,"entries":[{"id":"a","minutes":2147483648,"at":5}]})", empty},
      {"fractional minutes", R"({"v":1,"entries":[{"id":"a","minutes":1.5,"at":5}]})", empty},
      {"id not text", R"({"v":1,"entries":[{"id":7,"minutes":1,"at":5}]})", empty},
      {"not JSON", "{", empty},
      {"empty", "", empty},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustRecord::parse(c.text), c.want) << c.name;
}

TEST(AdjustRecordTest, WriterRoundTripsAndNetMinutesCountFromSince) {
  const AdjustRecord rec{1, {{"a", 30, 1000, "mum"}, {"b", -10, 999, std::nullopt}, {"c", 15, 998, std::nullopt}}};
  EXPECT_EQ(tavrin::primitives::json::to_text(rec),
            R"({"v":1,"entries":[{"id":"a","minutes":30,"at":1000,"by":"mum"},{"id":"b","minutes":-10,"at":999},)"
            R"({"id":"c","minutes":15,"at":998}]})");
  EXPECT_EQ(AdjustRecord::parse(tavrin::primitives::json::to_text(rec)), rec);
  // Only entries with `at` at or after the argument count: since 999 that is a (30) and b (-10),
  // so 20; since 998, c's 15 makes 35; since 1001, nothing is left, so 0.
  EXPECT_EQ(rec.net_minutes_since(999), 20);
  EXPECT_EQ(rec.net_minutes_since(998), 35);
  EXPECT_EQ(rec.net_minutes_since(1001), 0);
  EXPECT_EQ(AdjustRecord{}.net_minutes_since(0), 0);
  const AdjustRecord huge{1, {{"a", INT32_MAX, 0, std::nullopt}, {"b", INT32_MAX, 0, std::nullopt}}};
  // Two INT32_MAX entries stop at INT32_MAX instead of overflowing.
  EXPECT_EQ(huge.net_minutes_since(0), INT32_MAX);
}

TEST(AdjustRecordTest, LoadsFromTheAdjustDirectory) {
  TempDir t;
  {
    // With the variable unset, the path falls back to the fixed system directory.
    tavrind::testing::ScopedEnv unset("TAVRIN_ADJUST_DIR", nullptr);
    EXPECT_EQ(adjust_path(1001), "/var/lib/tavrin/adjust/1001.json");
  }
  tavrind::testing::ScopedEnv set("TAVRIN_ADJUST_DIR", t.path().c_str());
  EXPECT_EQ(adjust_path(1001), t.path().string() + "/1001.json");
  // A missing file loads as an empty record rather than an error.
  EXPECT_EQ(AdjustRecord::load(1001), AdjustRecord{});
  spit(t / "1001.json", R"({"v":1,"entries":[{"id":"a","minutes":5,"at":1}]})");
  EXPECT_EQ(AdjustRecord::load(1001).entries.size(), 1u);
  // A byte that is not valid UTF-8 inside an id makes the whole file load as empty.
  spit(t / "1001.json", "{\"v\":1,\"entries\":[{\"id\":\"\xff\",\"minutes\":5,\"at\":1}]}");
  EXPECT_EQ(AdjustRecord::load(1001), AdjustRecord{});
}

// Locked by schedule goes to Schedule, and every other lock reason goes to Budget. When unlocked,
// the smaller remaining bound is chosen, a tie goes to Budget, and -1 stands for no bound.
TEST(ChooseTargetTest, Table) {
  auto open = [](std::int64_t schedule, std::int64_t budget) {
    Remaining r;
    r.schedule_left_secs = schedule;
    r.budget_left_secs = budget;
    return r;
  };
  auto locked = [](LockReason reason) {
    Remaining r;
    r.locked = true;
    r.reason = reason;
    r.schedule_left_secs = 600;
    r.budget_left_secs = 0;
    return r;
  };
  struct Case {
    const char* name;
    Remaining r;
    ExtensionTarget want;
  };
  const std::vector<Case> cases{
      {"locked by schedule", locked(LockReason::Schedule), ExtensionTarget::Schedule},
      {"locked by budget", locked(LockReason::Budget), ExtensionTarget::Budget},
      {"locked as malformed", locked(LockReason::Malformed), ExtensionTarget::Budget},
      {"locked by stand-down", locked(LockReason::StandDown), ExtensionTarget::Budget},
      {"schedule 600, budget 300", open(600, 300), ExtensionTarget::Budget},
      {"schedule 300, budget 600", open(300, 600), ExtensionTarget::Schedule},
      {"equal", open(300, 300), ExtensionTarget::Budget},
      {"no schedule bound", open(-1, 600), ExtensionTarget::Budget},
      {"no bound at all", open(-1, -1), ExtensionTarget::Budget},
      {"no budget", open(600, -1), ExtensionTarget::Schedule},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_target(c.r), c.want) << c.name;
}

// A child with local limits: 07:00 to 20:00 UTC and 60 minutes a day.
tavrin::spine::MultiChildEnforcer enforcer_at(std::int64_t now) {
  // The callback passed to sync answers nothing for any child, so only the local limits apply.
  tavrin::spine::MultiChildEnforcer m;
  const tavrin::spine::DeviceLimits limits{"UTC", "07:00", "20:00", 60, std::nullopt};
  m.sync({{kKid, tavrin::spine::child_policy::resolve_effective({}, limits, std::nullopt)}}, now,
         [](std::uint32_t) { return std::nullopt; });
  return m;
}

TEST(ApplyToTest, EachEntryCountsOnceAndDeductionsAreNegative) {
  auto m = enforcer_at(kT0);
  const AdjustRecord rec{1,
                         {{"plus", 30, kT0, std::nullopt},
                          {"plus", 30, kT0, std::nullopt},
                          {"zero", 0, kT0, std::nullopt},
                          {"minus", -20, kT0, std::nullopt}}};
  // The result is 30 + 0 - 20 = 10: the second "plus" shares the first's id and is counted only
  // once.
  EXPECT_EQ(apply_to(m, kKid, kT0, rec), 10);
  // Applying the same record again adds nothing, because every id is already in the ledger.
  EXPECT_EQ(apply_to(m, kKid, kT0 + 10, rec), 0);
  const auto& ext = m.find(kKid)->extension();
  // The 30 minutes given become 1800 seconds, and the 20 minutes taken become a separate deduction
  // of 1200 seconds.
  EXPECT_EQ(ext.budget_secs, 1800u);
  EXPECT_EQ(ext.budget_deduct_secs, 1200u);
  EXPECT_EQ(ext.schedule_secs, 0u);
  // An entry of zero minutes is not recorded as applied.
  EXPECT_EQ(std::count(ext.applied.begin(), ext.applied.end(), "local:zero"), 0);
  EXPECT_EQ(apply_to(m, 4242, kT0, rec), 0);
  EXPECT_EQ(apply_to(m, kKid, kT0, AdjustRecord{}), 0);

  // A restart forgets the extension ledger: the same file applies again.
  auto fresh = enforcer_at(kT0 + 20);
  EXPECT_EQ(apply_to(fresh, kKid, kT0 + 20, AdjustRecord{1, {{"plus", 30, kT0, std::nullopt}}}), 30);
}

// The tool and the console call a change one for today: a daemon started on
// a later day, with the entry still in the file, leaves the day whole.
TEST(ApplyToTest, AnEntryCountsOnItsOwnDayOnly) {
  // kT0 + 3600 is Wednesday 10:00 UTC.
  const AdjustRecord rec{1, {{"give", 15, kT0 + 3600, std::nullopt}}};  // Wednesday 10:00
  struct Case {
    const char* name;
    std::int64_t restart;
    std::int32_t want;
  };
  const std::vector<Case> cases{
      {"later the same day", kT0 + 2 * 3600, 15},
      {"the next day", kT0 + 86400 + 3600, 0},
      {"two days later at noon", kT0 + 2 * 86400 + 3 * 3600, 0},
      {"a week later", kT0 + 7 * 86400 + 3600, 0},
      {"the day before", kT0 - 86400, 0},
  };
  // Each case uses a fresh enforcer, as after a restart, so only whether the entry falls on the
  // restart's day decides the outcome; in "the day before" the restart even precedes the entry.
  for (const auto& c : cases) {
    auto m = enforcer_at(c.restart);
    EXPECT_EQ(apply_to(m, kKid, c.restart, rec), c.want) << c.name;
    EXPECT_EQ(m.find(kKid)->extension().budget_secs, static_cast<std::uint64_t>(c.want) * 60) << c.name;
  }
}

// "Today" is the child's: 23:30 UTC is already the next day in Tokyo.
TEST(ApplyToTest, TheDayIsTheChildsOwn) {
  tavrin::spine::MultiChildEnforcer m;
  const tavrin::spine::DeviceLimits limits{"Asia/Tokyo", "00:00", "23:59", 60, std::nullopt};
  // 09:00 + 14:30 is 23:30 UTC on Wednesday, which is 08:30 on Thursday at UTC+9.
  const std::int64_t utc_2330 = kT0 + 14 * 3600 + 30 * 60;  // Thursday 08:30 in Tokyo
  m.sync({{kKid, tavrin::spine::child_policy::resolve_effective({}, limits, std::nullopt)}}, utc_2330,
         [](std::uint32_t) { return std::nullopt; });
  // kT0 is 18:00 on Wednesday in Tokyo, a day the child has already left, so the entry gives
  // nothing.
  EXPECT_EQ(apply_to(m, kKid, utc_2330, AdjustRecord{1, {{"wed", 10, kT0, std::nullopt}}}), 0);
  EXPECT_EQ(apply_to(m, kKid, utc_2330, AdjustRecord{1, {{"thu", 10, utc_2330 - 60, std::nullopt}}}), 10);
}

// Without a restart: time taken a minute before midnight is not taken again
// when the ledger starts the new day.
TEST(ApplyToTest, TimeTakenBeforeMidnightLeavesTheNextDayWhole) {
  tavrin::spine::MultiChildEnforcer m;
  const tavrin::spine::DeviceLimits limits{"UTC", "00:00", "23:59", 60, std::nullopt};
  // 09:00 + 14:59 is 23:59 UTC.
  const std::int64_t late = kT0 + 14 * 3600 + 59 * 60;  // 23:59:00
  m.sync({{kKid, tavrin::spine::child_policy::resolve_effective({}, limits, std::nullopt)}}, late,
         [](std::uint32_t) { return std::nullopt; });
  const AdjustRecord rec{1, {{"take", -20, late, std::nullopt}}};
  EXPECT_EQ(apply_to(m, kKid, late, rec), -20);
  // 90 seconds later it is 00:00:30 on Thursday.
  const std::int64_t after = late + 90;  // 00:00:30
  EXPECT_EQ(apply_to(m, kKid, after, rec), 0);
  // The deduction made on Wednesday does not carry into Thursday, which starts with its full 60
  // minutes (3600 seconds).
  EXPECT_EQ(m.find(kKid)->extension().budget_deducted_secs(after), 0u);
  EXPECT_EQ(m.remaining(kKid, after)->budget_left_secs, 3600);
}

TEST(ApplyToTest, ScheduleLockedChildGetsScheduleTimeAndHugeEntriesAreCapped) {
  // 09:00 + 12 hours is 21:00, past the 20:00 end of the allowed window.
  const std::int64_t night = kT0 + 12 * 3600;  // 21:00 UTC, after bedtime
  auto m = enforcer_at(night);
  ASSERT_TRUE(m.remaining(kKid, night)->locked);
  // The returned minutes are the entry's full 100000, since a lock by schedule sends the time to
  // the schedule target.
  EXPECT_EQ(apply_to(m, kKid, night, AdjustRecord{1, {{"late", 100000, night, std::nullopt}}}), 100000);
  // The ledger itself stops at 65535 minutes, which is 3932100 seconds.
  EXPECT_EQ(m.find(kKid)->extension().schedule_secs, 65535u * 60u);
}

}  // namespace
}  // namespace tavrind::policy::local_adjust
