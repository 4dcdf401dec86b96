/*
 * Tests for ExtensionLedger, a per-day record of time granted and taken back under one-use ids,
 * and for extension::day_key. apply, deduct and apply_bucket each refuse an id already used that
 * day. The *_secs queries report only figures whose stored day is the local date of the instant
 * they are given. reconcile moves the ledger to another zone, and snapshot and from_snapshot write
 * and read a fixed JSON text.
 */
#include <gtest/gtest.h>

#include "cal.hpp"
#include "tavrin/schedule/extension.hpp"

using namespace tavrin::schedule;
using T = ExtensionTarget;

namespace {
// Noon UTC on 15 December is already 16 December in Auckland, so a zone change shows up in the
// date key.
const std::int64_t kNow = cal::utc(2026, 12, 15, 12);
}

// Amounts arrive in minutes and are stored in seconds, so 15 becomes 900. An id is spent by its
// first use through any of the three calls. A refused call changes no total, and a zero amount
// still records its id.
TEST(ExtensionLedger, EachIdOncePerDay) {
  auto l = ExtensionLedger::create("UTC", kNow);
  EXPECT_TRUE(l.apply(kNow, "A", 15, T::Budget));
  EXPECT_EQ(l.budget_secs, 900u);
  EXPECT_FALSE(l.apply(kNow, "A", 15, T::Budget));
  EXPECT_FALSE(l.deduct(kNow, "A", 5, T::Schedule));
  EXPECT_FALSE(l.apply_bucket(kNow, "A", 5, "games"));
  EXPECT_EQ(l.budget_secs, 900u);
  EXPECT_EQ(l.schedule_deduct_secs, 0u);
  EXPECT_TRUE(l.apply(kNow, "zero", 0, T::Schedule));
  EXPECT_EQ(l.applied, (std::vector<std::string>{"A", "zero"}));

  // The next day forgets the ids and the amounts.
  const auto tomorrow = kNow + 86400;
  // The new date restarts the totals, so budget_secs is 60, not 960.
  EXPECT_TRUE(l.apply(tomorrow, "A", 1, T::Budget));
  EXPECT_EQ(l.budget_secs, 60u);
  EXPECT_EQ(l.applied, (std::vector<std::string>{"A"}));
}

TEST(ExtensionLedger, AmountsAndQueries) {
  auto l = ExtensionLedger::create("UTC", kNow);
  EXPECT_TRUE(l.apply_bucket(kNow, "b1", 10, "games"));
  EXPECT_TRUE(l.apply_bucket(kNow, "b2", 5, "games"));
  EXPECT_EQ(l.bucket_extra_secs(kNow, "games"), 900u);
  EXPECT_EQ(l.bucket_extra_secs(kNow, "other"), 0u);

  EXPECT_TRUE(l.apply(kNow, "s", 15, T::Schedule));
  l.schedule_consumed_secs = 300;
  // The schedule extra left is the 900 seconds granted less those consumed, 900 − 300 = 600. It
  // stays at 0 once consumption passes the grant.
  EXPECT_EQ(l.schedule_extra_secs(kNow), 600u);
  l.schedule_consumed_secs = 1000;
  EXPECT_EQ(l.schedule_extra_secs(kNow), 0u);

  EXPECT_TRUE(l.deduct(kNow, "d1", 2, T::Schedule));
  EXPECT_TRUE(l.deduct(kNow, "d2", 3, T::Budget));
  EXPECT_EQ(l.schedule_deducted_secs(kNow), 120u);
  EXPECT_EQ(l.budget_deducted_secs(kNow), 180u);

  EXPECT_EQ(l.budget_baseline_secs(kNow), std::nullopt);
  // Only the day's first baseline is kept; the second call changes nothing.
  l.note_budget_baseline(kNow, 3600, 7200);
  l.note_budget_baseline(kNow, 4000, 8000);
  EXPECT_EQ(l.budget_baseline_secs(kNow), (std::pair<std::uint64_t, std::uint64_t>{3600, 7200}));

  // Just after midnight nothing of yesterday counts, though it is still stored.
  const auto after_midnight = cal::utc(2026, 12, 16, 0, 0, 1);
  // When the stored day is not the instant's date, the queries report zero or nothing, but they do
  // not roll the stored fields.
  EXPECT_EQ(l.bucket_extra_secs(after_midnight, "games"), 0u);
  EXPECT_EQ(l.schedule_deducted_secs(after_midnight), 0u);
  EXPECT_EQ(l.budget_deducted_secs(after_midnight), 0u);
  EXPECT_EQ(l.budget_extra_secs(after_midnight), 0u);
  EXPECT_EQ(l.budget_baseline_secs(after_midnight), std::nullopt);
  EXPECT_EQ(l.budget_deduct_secs, 180u);
}

TEST(ExtensionLedger, AdditionsSaturate) {
  auto l = ExtensionLedger::create("UTC", kNow);
  // Each total starts 10 below the maximum, so even the smallest grant, 60 seconds, would overflow
  // without the clamp the assertions expect.
  l.schedule_secs = l.budget_secs = l.schedule_deduct_secs = l.budget_deduct_secs = UINT64_MAX - 10;
  l.bucket_extra["games"] = UINT64_MAX - 10;
  EXPECT_TRUE(l.apply(kNow, "1", 1, T::Schedule));
  EXPECT_TRUE(l.apply(kNow, "2", 65535, T::Budget));
  EXPECT_TRUE(l.deduct(kNow, "3", 1, T::Schedule));
  EXPECT_TRUE(l.deduct(kNow, "4", 1, T::Budget));
  EXPECT_TRUE(l.apply_bucket(kNow, "5", 1, "games"));
  EXPECT_EQ(l.schedule_secs, UINT64_MAX);
  EXPECT_EQ(l.budget_secs, UINT64_MAX);
  EXPECT_EQ(l.schedule_deduct_secs, UINT64_MAX);
  EXPECT_EQ(l.budget_deduct_secs, UINT64_MAX);
  EXPECT_EQ(l.bucket_extra.at("games"), UINT64_MAX);
}

TEST(ExtensionLedger, Reconcile) {
  {  // UTC to Auckland keeps everything and moves the key to the Auckland date.
    auto l = ExtensionLedger::create("UTC", kNow);
    l.apply(kNow, "A", 10, T::Budget);
    // The Auckland date of the same instant is the next day, yet the ids and amounts are kept and
    // still counted under the new key.
    l.reconcile("Pacific/Auckland", kNow);
    EXPECT_EQ(l.tz, "Pacific/Auckland");
    EXPECT_EQ(l.day_key, "2026-12-16");
    EXPECT_EQ(l.applied, (std::vector<std::string>{"A"}));
    EXPECT_EQ(l.budget_extra_secs(kNow), 600u);
  }
  {  // The same name changes nothing, even on another day.
    auto l = ExtensionLedger::create("UTC", kNow);
    l.apply(kNow, "A", 10, T::Budget);
    auto before = l;
    // With the same zone name, the day key is not even rolled forward to the later date.
    l.reconcile("UTC", kNow + 3 * 86400);
    EXPECT_EQ(l, before);
  }
  {  // Yesterday's extensions are closed in the old calendar, not carried into today.
    auto l = ExtensionLedger::create("UTC", kNow);
    l.apply(kNow, "A", 10, T::Budget);
    l.note_budget_baseline(kNow, 100, 200);
    const auto next_day = kNow + 86400;
    // A day later the ledger is first closed under UTC, which clears amounts, baseline and ids.
    // Only then is it keyed to the Berlin date, which is why id A is accepted again.
    l.reconcile("Europe/Berlin", next_day);
    EXPECT_EQ(l.day_key, "2026-12-16");
    EXPECT_EQ(l.budget_extra_secs(next_day), 0u);
    EXPECT_EQ(l.budget_baseline_secs(next_day), std::nullopt);
    EXPECT_TRUE(l.apply(next_day, "A", 1, T::Budget));
  }
}

TEST(ExtensionLedger, SnapshotRoundTripsByteForByte) {
  auto l = ExtensionLedger::create("Europe/Berlin", kNow);
  EXPECT_EQ(l.snapshot(),
            R"({"tz":"Europe/Berlin","day_key":"2026-12-15","applied":[],"schedule_secs":0,"budget_secs":0,)"
            R"("schedule_consumed_secs":0,"budget_baseline_today_secs":null,"budget_baseline_week_secs":null,)"
            R"("schedule_deduct_secs":0,"budget_deduct_secs":0,"bucket_extra":{}})");
  l.apply(kNow, "gift:\"x\"", 10, T::Budget);
  l.apply_bucket(kNow, "local:2", 5, "zeta");
  l.apply_bucket(kNow, "local:3", 5, "Alpha");
  l.note_budget_baseline(kNow, 10, UINT64_MAX);
  const auto snap = l.snapshot();
  EXPECT_NE(snap.find(R"("applied":["gift:\"x\"","local:2","local:3"])"), std::string::npos) << snap;
  // applied keeps insertion order, while bucket_extra is sorted by name: Alpha comes before zeta
  // although zeta was added first.
  EXPECT_NE(snap.find(R"("bucket_extra":{"Alpha":300,"zeta":300})"), std::string::npos) << snap;
  auto back = ExtensionLedger::from_snapshot(snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_EQ(back->snapshot(), snap);
}

TEST(ExtensionLedger, SnapshotReading) {
  const std::string base = R"("tz":"UTC","day_key":"2026-12-15","applied":["a"],"schedule_secs":1,"budget_secs":2)";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"required only", "{" + base + "}", true},
      {"null baselines", "{" + base + R"(,"budget_baseline_today_secs":null,"budget_baseline_week_secs":null})", true},
      {"without applied", R"({"tz":"UTC","day_key":"d","schedule_secs":1,"budget_secs":2})", false},
      {"id not a string", R"({"tz":"UTC","day_key":"d","applied":[1],"schedule_secs":1,"budget_secs":2})", false},
      {"consumed null", "{" + base + R"(,"schedule_consumed_secs":null})", false},
      {"negative deduction", "{" + base + R"(,"budget_deduct_secs":-5})", false},
      {"fractional", "{" + base + R"(,"budget_deduct_secs":5.5})", false},
      {"key twice", "{" + base + R"(,"budget_secs":3})", false},
      {"trailing text", "{" + base + "}]", false},
      {"bucket value string", "{" + base + R"(,"bucket_extra":{"a":"1"}})", false},
  };
  // Absent optional keys still read, and null is accepted for the baselines but not for
  // consumption. A missing or mistyped required key, a negative or fractional number, a repeated
  // key or trailing text each fail.
  for (const auto& c : cases) EXPECT_EQ(ExtensionLedger::from_snapshot(c.text).has_value(), c.reads) << c.name;

  // With only the today baseline present, the query needs both halves and reports nothing. Noting
  // a baseline neither fills the missing half nor replaces the present one.
  auto l = ExtensionLedger::from_snapshot("{" + base + R"(,"budget_baseline_today_secs":50})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->schedule_consumed_secs, 0u);
  const auto t = cal::utc(2026, 12, 15, 8);
  EXPECT_EQ(l->budget_baseline_secs(t), std::nullopt);
  l->note_budget_baseline(t, 1, 2);
  EXPECT_EQ(l->budget_baseline_week_secs, std::nullopt);
  EXPECT_EQ(l->budget_baseline_today_secs, 50u);
}

TEST(ExtensionLedger, DayKeyInZone) {
  EXPECT_EQ(extension::day_key(*tz::find_zone("Pacific/Auckland"), kNow), "2026-12-16");
  // 04:30 UTC is 00:30 daylight time in Havana, the first pass through the repeated hour, and
  // still 2 November. The Sydney instant is 30 minutes before local midnight, so a daylight offset
  // there would give the next date.
  EXPECT_EQ(extension::day_key(*tz::find_zone("America/Havana"), cal::utc(2025, 11, 2, 4, 30)), "2025-11-02");
  // 2050-06-21 23:30 AEST: standard time in the southern winter, long after 2037.
  EXPECT_EQ(extension::day_key(*tz::find_zone("Australia/Sydney"), 2539431000), "2050-06-21");
}
