/*
 * Tests for UsageLedger, which counts seconds of use for the current local day and week in a named
 * zone, and for the usage::day_key_of and week_key_of helpers. Each credit call first rolls the
 * ledger to the instant's local day and week, zeroing the figures of any period that changed, then
 * adds with saturation. Queries read the stored figures but report zero for a stored day that is
 * not the instant's. reconcile changes the zone or week start, and snapshot with from_snapshot
 * give a fixed JSON text.
 */
#include <gtest/gtest.h>

#include "cal.hpp"
#include "tavrin/schedule/usage.hpp"

using namespace tavrin::schedule;

// The week key is the date of the week's first day, Sunday or Monday. It can fall in the year
// before, as for Friday 1 January 2027. day_key_of pads the day to two digits.
TEST(UsageKeys, WeekKeysForBothStarts) {
  struct Case {
    int y;
    unsigned m, d;
    const char* sun;
    const char* mon;
  };
  const Case cases[] = {
      {2026, 12, 13, "2026-12-13", "2026-12-07"},  // Sunday
      {2026, 12, 14, "2026-12-13", "2026-12-14"},  // Monday
      {2026, 12, 19, "2026-12-13", "2026-12-14"},  // Saturday
      {2027, 1, 1, "2026-12-27", "2026-12-28"},    // Friday, week in the year before
  };
  for (const auto& c : cases) {
    auto t = std::chrono::local_days{std::chrono::year{c.y} / std::chrono::month{c.m} / std::chrono::day{c.d}} +
              std::chrono::hours{23};
    EXPECT_EQ(usage::week_key_of(std::chrono::local_seconds{t}, WeekStart::Sun), c.sun);
    EXPECT_EQ(usage::week_key_of(std::chrono::local_seconds{t}, WeekStart::Mon), c.mon);
    EXPECT_EQ(usage::day_key_of(std::chrono::local_seconds{t}).substr(8), (c.d < 10 ? "0" : "") + std::to_string(c.d));
  }
}

TEST(UsageLedger, DayAndWeekRolloverInLocalTime) {
  // Berlin, Saturday night into Sunday: the day always turns over, the week
  // only for a Sunday start.
  struct Case {
    WeekStart ws;
    std::uint64_t week_after;
  };
  // sat is 23:59:55 on Saturday 19 December local time and sun is 00:00:05 on Sunday. The second
  // credits start a new day holding 10. With a Monday start the week is still that of 14 December
  // and holds 20; with a Sunday start a new week begins on the 20th and holds 10.
  for (auto c : {Case{WeekStart::Mon, 20}, Case{WeekStart::Sun, 10}}) {
    // Berlin keeps UTC+1 in December.
    const auto sat = cal::utc(2026, 12, 19, 22, 59, 55);
    const auto sun = cal::utc(2026, 12, 19, 23, 0, 5);
    auto l = UsageLedger::create("Europe/Berlin", c.ws, sat - 100);
    l.credit_bucket(sat, false, 10);
    l.credit_app_bucket(sat, "games", 10);
    EXPECT_EQ(l.used_today(sat), 10u);
    l.credit_bucket(sun, false, 10);
    l.credit_app_bucket(sun, "games", 10);
    EXPECT_EQ(l.day_key, "2026-12-20");
    EXPECT_EQ(l.used_today(sun), 10u);
    EXPECT_EQ(l.used_week(sun), c.week_after);
    EXPECT_EQ(l.app_bucket_today_secs(sun, "games"), 10u);
    EXPECT_EQ(l.app_bucket_week_secs(sun, "games"), c.week_after);
    // The new day's minutes hold only the 5 seconds after local midnight.
    auto minutes = l.minutes_today(sun);
    EXPECT_EQ(minutes.count(), 1u);
    EXPECT_TRUE(minutes.test(0));
  }
}

TEST(UsageLedger, CreditsAndQueries) {
  const auto t = cal::utc(2026, 12, 15, 10, 0, 5);
  auto l = UsageLedger::create("UTC", WeekStart::Mon, t);
  // A learning credit of 10 seconds at 10:00:05 counts only toward learning, not toward used today
  // or this week. It still marks minutes 599 and 600, because its span starts at 09:59:55.
  l.credit_bucket(t, true, 10);
  EXPECT_EQ(l.learning_today(t), 10u);
  EXPECT_EQ(l.used_today(t), 0u);
  EXPECT_EQ(l.used_week(t), 0u);
  EXPECT_TRUE(l.minutes_today(t).test(599));
  EXPECT_TRUE(l.minutes_today(t).test(600));

  // App bucket credits add up per name, 10 + 10 = 20, and do not count toward used today.
  l.credit_app_bucket(t, "games", 10);
  l.credit_app_bucket(t, "games", 10);
  EXPECT_EQ(l.app_bucket_today_secs(t, "games"), 20u);
  EXPECT_EQ(l.app_bucket_week_secs(t, "games"), 20u);
  EXPECT_EQ(l.app_bucket_today_secs(t, "never"), 0u);
  EXPECT_EQ(l.used_today(t), 0u);

  l.credit_unrecognised(t, 7);
  EXPECT_EQ(l.unrecognised_today(t), 7u);

  // Queries hide the stored day once now is another day, without rolling.
  const auto next = t + 86400;
  // 15 December is a Tuesday in the week of Monday 14 December. So on the 16th the weekly bucket
  // still counts 20, while the daily figures read 0.
  EXPECT_EQ(l.learning_today(next), 0u);
  EXPECT_EQ(l.app_bucket_today_secs(next, "games"), 0u);
  EXPECT_EQ(l.app_bucket_week_secs(next, "games"), 20u);
  EXPECT_TRUE(l.minutes_today(next).is_empty());
  EXPECT_EQ(l.learning_today_secs, 10u);
  EXPECT_EQ(l.current_day_key(next), "2026-12-16");
  EXPECT_EQ(l.current_week_key(next), "2026-12-14");

  // A credit of 0 still rolls, and marks nothing.
  l.credit_bucket(next, false, 0);
  // Any credit, even one of 0, rolls the ledger: the daily figures and minutes reset, and the
  // weekly ones stay.
  EXPECT_EQ(l.day_key, "2026-12-16");
  EXPECT_EQ(l.learning_today_secs, 0u);
  EXPECT_TRUE(l.minutes_today_set.is_empty());
  EXPECT_EQ(l.bucket_week_secs.at("games"), 20u);

  // The clock going back a day zeroes the daily figures too.
  l.credit_bucket(next, false, 30);
  // Going back to the 15th is again a change of day, so the daily figures reset and only the 5
  // seconds count today. The week is unchanged and holds 30 + 5 = 35; the learning credit never
  // counted toward it.
  l.credit_bucket(t, false, 5);
  EXPECT_EQ(l.day_key, "2026-12-15");
  EXPECT_EQ(l.used_today(t), 5u);
  EXPECT_EQ(l.used_week(t), 35u);
}

TEST(UsageLedger, CreditsSaturate) {
  const auto t = cal::utc(2026, 12, 15, 10);
  auto l = UsageLedger::create("UTC", WeekStart::Mon, t);
  // Every counter clamps at the maximum instead of wrapping. The first credit's near-maximum span
  // is cut at local midnight, so at 10:00 minutes 0 to 599 are marked, 600 in all.
  l.credit_bucket(t, false, UINT64_MAX - 1);
  l.credit_bucket(t, false, 10);
  l.credit_bucket(t, true, UINT64_MAX);
  l.credit_bucket(t, true, UINT64_MAX);
  l.credit_app_bucket(t, "a", UINT64_MAX);
  l.credit_app_bucket(t, "a", 1);
  l.credit_unrecognised(t, UINT64_MAX);
  l.credit_unrecognised(t, UINT64_MAX);
  EXPECT_EQ(l.used_today(t), UINT64_MAX);
  EXPECT_EQ(l.used_week(t), UINT64_MAX);
  EXPECT_EQ(l.learning_today(t), UINT64_MAX);
  EXPECT_EQ(l.app_bucket_today_secs(t, "a"), UINT64_MAX);
  EXPECT_EQ(l.app_bucket_week_secs(t, "a"), UINT64_MAX);
  EXPECT_EQ(l.unrecognised_today(t), UINT64_MAX);
  // A huge span marks from local midnight up to now.
  EXPECT_EQ(l.minutes_today(t).count(), 600u);
}

TEST(UsageLedger, Reconcile) {
  const auto morning = cal::utc(2026, 12, 15, 9);
  const auto afternoon = cal::utc(2026, 12, 15, 16);

  {  // Same zone and week start on a later day: nothing moves.
    auto l = UsageLedger::create("UTC", WeekStart::Mon, morning);
    l.credit_bucket(morning, false, 100);
    auto before = l;
    // reconcile with the same zone and week start leaves even a stale day key alone. The query on
    // the next day still reads 0 because the stored day is hidden.
    l.reconcile("UTC", WeekStart::Mon, morning + 86400);
    EXPECT_EQ(l, before);
    EXPECT_EQ(l.used_today(morning + 86400), 0u);
  }
  {  // UTC to Tokyo at 16:00 UTC: the figures move to the Tokyo date (tomorrow).
    auto l = UsageLedger::create("UTC", WeekStart::Mon, morning);
    l.credit_bucket(morning, false, 100);
    // 16:00 UTC is 01:00 on 16 December in Tokyo. The 100 seconds move to the new day key, and
    // that Wednesday is in the same Monday week, so later credits add to both figures.
    l.reconcile("Asia/Tokyo", WeekStart::Mon, afternoon);
    EXPECT_EQ(l.tz, "Asia/Tokyo");
    EXPECT_EQ(l.day_key, "2026-12-16");
    EXPECT_EQ(l.used_today(afternoon), 100u);
    l.credit_bucket(afternoon + 10, false, 10);
    EXPECT_EQ(l.used_today(afternoon + 10), 110u);
    EXPECT_EQ(l.used_week(afternoon + 10), 110u);
  }
  {  // Monday to Sunday start on a Sunday: the week key is that Sunday, the week's figure stays.
    const auto sunday = cal::utc(2026, 12, 20, 12);
    auto l = UsageLedger::create("UTC", WeekStart::Mon, sunday);
    l.credit_bucket(sunday, false, 50);
    EXPECT_EQ(l.week_key, "2026-12-14");
    // Sunday 20 December begins a Sunday week but closes the Monday week of the 14th.
    l.reconcile("UTC", WeekStart::Sun, sunday);
    EXPECT_EQ(l.week_key, "2026-12-20");
    EXPECT_EQ(l.used_week(sunday), 50u);
  }
  {  // Yesterday's figures are closed in the old calendar before the keys move.
    auto l = UsageLedger::create("UTC", WeekStart::Mon, morning);
    l.credit_bucket(morning, false, 3000);
    l.credit_app_bucket(morning, "games", 3000);
    const auto next_day = morning + 86400;
    // A day later the old UTC day is closed first, which clears the daily figures and minutes. The
    // Berlin date, 16 December, is in the same Monday week, so the 3000 seconds stay in the weekly
    // figure.
    l.reconcile("Europe/Berlin", WeekStart::Mon, next_day);
    EXPECT_EQ(l.day_key, "2026-12-16");
    EXPECT_EQ(l.used_today(next_day), 0u);
    EXPECT_EQ(l.app_bucket_today_secs(next_day, "games"), 0u);
    EXPECT_EQ(l.used_week(next_day), 3000u);
    EXPECT_TRUE(l.minutes_today(next_day).is_empty());
  }
}

TEST(UsageLedger, UnknownZoneKeepsNameAndUsesUtc) {
  // Unknown names, including lower-case utc and localtime, are kept as given, and dates are worked
  // out in UTC: 23:30 UTC still gives 15 December. Schedule evaluation rejects these same names as
  // BadTimeZone.
  for (const char* name : {"Mars/Base", "utc", "localtime"}) {
    const auto t = cal::utc(2026, 12, 15, 23, 30);
    auto l = UsageLedger::create(name, WeekStart::Mon, t);
    EXPECT_EQ(l.day_key, "2026-12-15") << name;
    auto back = UsageLedger::from_snapshot(l.snapshot());
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->tz, name);
  }
}

TEST(UsageLedger, SnapshotRoundTripsByteForByte) {
  const auto t = cal::utc(2026, 12, 15, 10, 0, 5);
  auto l = UsageLedger::create("America/Sao_Paulo", WeekStart::Sun, t);
  l.credit_bucket(t, false, 65);
  l.credit_bucket(t, true, 5);
  l.credit_unrecognised(t, 3);
  l.credit_app_bucket(t, "zeta", 4);
  l.credit_app_bucket(t, "Alpha", 2);
  // Map keys come out sorted, with é after zeta. UINT64_MAX and the 32-bit maximum nights count
  // both survive the round trip.
  l.credit_app_bucket(t, "é", UINT64_MAX);
  l.out_of_hours_nights_week = 4294967295u;
  const std::string snap = l.snapshot();
  // With a Sunday week start, Tuesday 15 December belongs to the week of Sunday 13 December.
  EXPECT_TRUE(snap.starts_with(
      R"({"tz":"America/Sao_Paulo","week_start":"sun","day_key":"2026-12-15","week_key":"2026-12-13","used)"))
      << snap;
  EXPECT_NE(snap.find(R"("bucket_today_secs":{"Alpha":2,"zeta":4,"é":18446744073709551615})"), std::string::npos);
  auto back = UsageLedger::from_snapshot(snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_EQ(back->snapshot(), snap);

  // The fixed snapshot text of a fresh ledger, all 14 keys in order.
  auto fresh = UsageLedger::create("UTC", WeekStart::Mon, t);
  EXPECT_EQ(fresh.snapshot(),
            R"({"tz":"UTC","week_start":"mon","day_key":"2026-12-15","week_key":"2026-12-14",)"
            R"("used_today_secs":0,"used_week_secs":0,"learning_today_secs":0,"unrecognised_today_secs":0,)"
            R"("out_of_hours_today_secs":0,"out_of_hours_week_secs":0,"out_of_hours_nights_week":0,)"
            R"("minutes_today":")" +
                std::string(240, 'A') + R"(","bucket_today_secs":{},"bucket_week_secs":{}})");
}

TEST(UsageLedger, SnapshotReading) {
  const std::string base = R"("tz":"UTC","week_start":"mon","day_key":"2026-12-15","week_key":"2026-12-14")";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The six keys of the first case are enough, and dropping week_key fails. A positional array in
  // the same order also reads, and unknown keys are ignored. week_start tue fails, as do negative,
  // fractional or oversized numbers, null for a counter, a repeated key, minutes text of the wrong
  // length, a negative map value, trailing text and empty text.
  const std::vector<Case> cases = {
      {"required keys only", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2})", true},
      {"array form", R"(["UTC","mon","2026-12-15","2026-12-14",1,2])", true},
      {"unknown key", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2,"x":null})", true},
      {"without week_key", R"({"tz":"UTC","week_start":"mon","day_key":"d","used_today_secs":1,"used_week_secs":2})",
       false},
      {"week_start tue", R"({"tz":"UTC","week_start":"tue","day_key":"d","week_key":"w","used_today_secs":1,"used_week_secs":2})",
       false},
      {"negative counter", "{" + base + R"(,"used_today_secs":-1,"used_week_secs":2})", false},
      {"fractional counter", "{" + base + R"(,"used_today_secs":1.5,"used_week_secs":2})", false},
      {"counter beyond 64 bits", "{" + base + R"(,"used_today_secs":18446744073709551616,"used_week_secs":2})", false},
      {"nights beyond 32 bits", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2,"out_of_hours_nights_week":4294967296})",
       false},
      {"learning null", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2,"learning_today_secs":null})", false},
      {"key twice", "{" + base + R"(,"used_today_secs":1,"used_today_secs":1,"used_week_secs":2})", false},
      {"bad minutes", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2,"minutes_today":"AAAA"})", false},
      {"bucket map value negative", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2,"bucket_today_secs":{"a":-1}})",
       false},
      {"trailing text", "{" + base + R"(,"used_today_secs":1,"used_week_secs":2} {})", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UsageLedger::from_snapshot(c.text).has_value(), c.reads) << c.name;
  auto l = UsageLedger::from_snapshot("{" + base + R"(,"used_today_secs":1,"used_week_secs":2})");
  ASSERT_TRUE(l);
  // Missing optional counters read as 0, and missing minutes read as the empty set.
  EXPECT_EQ(l->learning_today_secs, 0u);
  EXPECT_TRUE(l->minutes_today_set.is_empty());
}
