/*
 * Tests compute_remaining and EnforcerCore::tick. compute_remaining turns one child's ledgers,
 * optional schedule, budget and remote report, and stand-down deadline into a Remaining breakdown.
 * tick turns successive breakdowns into lock, freeze, warn and notify actions, keeping its own
 * warned and locked flags between passes. Child owns the inputs and lends them through in(), and
 * show() renders an action list as words so that a whole pass compares as one string. Further
 * tables cover end-of-day lengths across clock changes, the choice of enforcement zone,
 * freeze-target paths and the burning of schedule extensions.
 */
#include <gtest/gtest.h>

#include "cal.hpp"
#include "tavrin/schedule/enforcer.hpp"

using namespace tavrin::schedule;

namespace {

const std::int64_t kNow = cal::utc(2026, 12, 15, 12);  // Tuesday noon

// A UTC budget with the given minute limits; every other field keeps its default.
GrantBudget make_budget(std::optional<std::uint32_t> daily, std::optional<std::uint32_t> weekly = std::nullopt) {
  GrantBudget b;
  b.tz = "UTC";
  b.daily_minutes = daily;
  b.weekly_minutes = weekly;
  return b;
}

// Reads the schedule through its JSON reader. A refusal adds a test failure but still returns a
// default schedule so the case can go on. Zone names are not checked at this point, so "Mars/Base"
// reads fine and only fails later.
GrantSchedule schedule(const std::string& zone, const std::string& weekly) {
  auto s = GrantSchedule::from_json(R"({"v":1,"tz":")" + zone + R"(","weekly":)" + weekly + R"(,"issuedAt":1})");
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? *s : GrantSchedule{};
}

// Gives all seven days the same list of windows.
std::string every_day(const std::string& windows) {
  return R"({"mon":)" + windows + R"(,"tue":)" + windows + R"(,"wed":)" + windows + R"(,"thu":)" + windows +
         R"(,"fri":)" + windows + R"(,"sat":)" + windows + R"(,"sun":)" + windows + "}";
}

// One child's inputs, owned here and lent to the core.
struct Child {
  // Both ledgers start in UTC at kNow, with the usage week starting on Monday.
  UsageLedger usage = UsageLedger::create("UTC", WeekStart::Mon, kNow);
  ExtensionLedger ext = ExtensionLedger::create("UTC", kNow);
  std::optional<GrantSchedule> sched;
  std::optional<GrantBudget> bud;
  std::optional<ConsolidatedUsage> remote;
  std::optional<std::int64_t> stand_down;

  // The schedule, budget and report pointers point into this Child, so the Child must outlive the
  // inputs returned; an absent clause is passed as nullptr.
  RemainingInputs in(std::int64_t now) const {
    return RemainingInputs{stand_down, usage, ext, now, sched ? &*sched : nullptr, bud ? &*bud : nullptr,
                           remote ? &*remote : nullptr};
  }
  Remaining remaining(std::int64_t now = kNow) const { return compute_remaining(in(now)); }
};

std::string show(const std::vector<EnforcerAction>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += " ";
    // Each action becomes a word. Lock carries its reason word, Warn its level and Notify whether
    // access is given, and the final branch shows the effective seconds of the Remaining action.
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, action::Freeze>) out += "Freeze";
          else if constexpr (std::is_same_v<X, action::Thaw>) out += "Thaw";
          else if constexpr (std::is_same_v<X, action::Lock>) out += "Lock(" + std::string(lock_reason_word(x.reason)) + ")";
          else if constexpr (std::is_same_v<X, action::Unlock>) out += "Unlock";
          else if constexpr (std::is_same_v<X, action::Warn>) out += x.level == WarnLevel::TenMinutes ? "Warn10" : "Warn1";
          else if constexpr (std::is_same_v<X, action::Notify>) out += x.access ? "Notify(true)" : "Notify(false)";
          else out += "Remaining(" + std::to_string(x.remaining.effective_secs) + ")";
        },
        a);
  }
  return out;
}

}  // namespace

TEST(ComputeRemaining, NoRules) {
  Child c;
  auto r = c.remaining();
  // -1 marks a figure that nothing limits; with no rules nothing is locked.
  EXPECT_EQ(r, (Remaining{std::nullopt, -1, -1, -1, 0, -1, -1, false, std::nullopt}));
  EnforcerCore core;
  // A pass with nothing to enforce only reports the breakdown.
  EXPECT_EQ(show(core.tick(c.in(kNow))), "Remaining(-1)");
}

TEST(ComputeRemaining, Table) {
  struct Case {
    const char* name;
    Child child;
    std::int64_t effective, schedule_left, budget_left, day_left, week_left;
    std::optional<LockReason> reason;
    std::optional<std::int64_t> opens_in = std::nullopt;
  };
  // Builds a default Child and lets the case's lambda set it up.
  auto with = [](auto f) {
    Child c;
    f(c);
    return c;
  };
  const std::string mornings = every_day(R"([{"start":"08:00","end":"09:00"}])");
  // Worked rows: 60 daily minutes with 3000 s used leaves 600. 100 weekly minutes is 6000 s, of
  // which 5900 are used, so the 100 left beats the day's 3600. At noon with 08:00–09:00 windows,
  // the next opening is tomorrow at 08:00, 20 h away. A 15-minute schedule extension gives 900 s
  // outside a window, but 900 minutes is cut to the 12 h left before local midnight. Taking back
  // 40 minutes at noon inside 11:00–12:30, which has 30 minutes left, closes it until 11:00
  // tomorrow, 23 h away.
  const std::vector<Case> cases = {
      {"daily budget partly used", with([](Child& c) {
         c.bud = make_budget(60);
         c.usage.credit_bucket(kNow, false, 3000);
       }),
       600, -1, 600, 600, -1, std::nullopt},
      {"day and week: smaller wins", with([](Child& c) {
         c.bud = make_budget(60, 100);
         c.usage.used_week_secs = 5900;
       }),
       100, -1, 100, 3600, 100, std::nullopt},
      {"budget used up", with([](Child& c) {
         c.bud = make_budget(60);
         c.usage.credit_bucket(kNow, false, 4000);
       }),
       0, -1, 0, 0, -1, LockReason::Budget},
      {"closed until tomorrow 08:00", with([&](Child& c) { c.sched = schedule("UTC", mornings); }), 0, 0, -1, -1, -1,
       LockReason::Schedule, 20 * 3600},
      {"schedule extension outside the window", with([&](Child& c) {
         c.sched = schedule("UTC", mornings);
         c.ext.apply(kNow, "x", 15, ExtensionTarget::Schedule);
       }),
       900, 900, -1, -1, -1, std::nullopt},
      {"schedule extension capped at local midnight", with([&](Child& c) {
         c.sched = schedule("UTC", mornings);
         c.ext.apply(kNow, "x", 900, ExtensionTarget::Schedule);
       }),
       12 * 3600, 12 * 3600, -1, -1, -1, std::nullopt},
      {"schedule deduction larger than the window", with([&](Child& c) {
         c.sched = schedule("UTC", every_day(R"([{"start":"11:00","end":"12:30"}])"));
         c.ext.deduct(kNow, "d", 40, ExtensionTarget::Schedule);
       }),
       0, 0, -1, -1, -1, LockReason::Schedule, 23 * 3600},
      {"open schedule, budget nearly gone", with([&](Child& c) {
         c.sched = schedule("UTC", every_day(R"([{"start":"11:00","end":"12:20"}])"));
         c.bud = make_budget(10);
         c.usage.credit_bucket(kNow, false, 300);
       }),
       300, 1200, 300, 300, -1, std::nullopt},
      {"open schedule, budget gone: reason budget", with([&](Child& c) {
         // With the schedule still open but the budget spent, the lock reason is Budget.
         c.sched = schedule("UTC", every_day(R"([{"start":"11:00","end":"12:20"}])"));
         c.bud = make_budget(10);
         c.usage.credit_bucket(kNow, false, 600);
       }),
       0, 1200, 0, 0, -1, LockReason::Budget},
      {"unknown schedule zone", with([&](Child& c) {
         // A zone the lookup does not know locks as Malformed with no schedule time left, yet the
         // budget figures are still worked out.
         c.sched = schedule("Mars/Base", mornings);
         c.bud = make_budget(60);
       }),
       0, 0, 3600, 3600, -1, LockReason::Malformed},
      {"revoked and paused limits nothing", with([](Child& c) {
         c.bud = make_budget(60, 600);
         // Revoked together with paused limits nothing at all, whereas a paused budget on its own
         // locks with nothing left.
         c.bud->revoked = true;
         c.bud->paused = true;
       }),
       -1, -1, -1, -1, -1, std::nullopt},
      {"paused daily budget", with([](Child& c) {
         c.bud = make_budget(60);
         c.bud->paused = true;
       }),
       0, -1, 0, 0, -1, LockReason::Budget},
      {"paused weekly budget", with([](Child& c) {
         c.bud = make_budget(std::nullopt, 600);
         c.bud->paused = true;
       }),
       0, -1, 0, -1, 0, LockReason::Budget},
      {"baseline raises the allowance", with([](Child& c) {
         c.bud = make_budget(60);
         c.ext.apply(kNow, "x", 10, ExtensionTarget::Budget);
         c.ext.note_budget_baseline(kNow, 4200, 4200);
         c.usage.credit_bucket(kNow, false, 4500);
       }),
       300, -1, 300, 300, -1, std::nullopt},
      {"budget deduction", with([](Child& c) {
         c.bud = make_budget(60);
         c.ext.deduct(kNow, "d", 50, ExtensionTarget::Budget);
       }),
       600, -1, 600, 600, -1, std::nullopt},
      {"stand-down grace caps", with([](Child& c) { c.stand_down = 120; }), 120, -1, -1, -1, -1, std::nullopt},
      {"stand-down grace over", with([](Child& c) { c.stand_down = -5; }), 0, -1, -1, -1, -1, LockReason::StandDown},
      {"stand-down with bad zone", with([&](Child& c) {
         // A lower-case "utc" counts as a bad zone, and Malformed wins over the grace still left.
         c.stand_down = 120;
         c.sched = schedule("utc", mornings);
       }),
       0, 0, -1, -1, -1, LockReason::Malformed},
      {"stand-down grace left, budget gone", with([](Child& c) {
         // With grace left but the budget spent, the reason given is Budget.
         c.stand_down = 120;
         c.bud = make_budget(1);
         c.usage.credit_bucket(kNow, false, 60);
       }),
       0, -1, 0, 0, -1, LockReason::Budget},
      {"pooled remote use counts", with([](Child& c) {
         c.bud = make_budget(60);
         c.usage.credit_bucket(kNow, false, 600);
         // A seconds-only report for today adds to local use: 600 + 2400 = 3000 of 3600, leaving
         // 600.
         c.remote = ConsolidatedUsage{"2026-12-15", 2400, std::nullopt, std::nullopt, std::nullopt};
       }),
       600, -1, 600, 600, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.child.remaining();
    EXPECT_EQ(r.effective_secs, c.effective) << c.name;
    EXPECT_EQ(r.schedule_left_secs, c.schedule_left) << c.name;
    EXPECT_EQ(r.budget_left_secs, c.budget_left) << c.name;
    EXPECT_EQ(r.day_left_secs, c.day_left) << c.name;
    EXPECT_EQ(r.week_left_secs, c.week_left) << c.name;
    EXPECT_EQ(r.locked, c.reason.has_value()) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.opens_in_secs, c.opens_in) << c.name;
  }
}

// Time taken back inside a window can close it early. The breakdown then
// says when the child is let in again: at the first window of the day that
// the deduction leaves something of, else at the next date's first window
// (the deduction lasts for its day). At that instant the child is in, a
// minute before still out.
TEST(ComputeRemaining, TimeTakenBackInsideTheWindowSaysWhenItOpensAgain) {
  // At 11:50 with windows 07:00–12:00 and 15:00–20:00, 10 minutes of the current window remain.
  // Taking back 35 closes it, and the child is let in at 15:00, 3 h 10 min later. In the third row
  // the 13:00–13:20 window is too short for the 25 minutes still taken, so the opening moves to
  // 18:00.
  struct Case {
    const char* name;
    const char* windows;
    int hour, minute;
    std::uint16_t taken, given;
    std::int64_t opens_in;
  };
  const Case cases[] = {
      {"one window: tomorrow's", R"([{"start":"07:00","end":"20:00"}])", 19, 30, 35, 0, (4 * 60 + 30 + 7 * 60) * 60},
      {"a later window that outlasts it", R"([{"start":"07:00","end":"12:00"},{"start":"15:00","end":"20:00"}])", 11,
       50, 35, 0, (3 * 60 + 10) * 60},
      {"a later window too short for it", R"([{"start":"07:00","end":"12:00"},{"start":"13:00","end":"13:20"},)"
                                          R"({"start":"18:00","end":"20:00"}])",
       11, 50, 35, 0, (6 * 60 + 10) * 60},
      {"time given shortens what is taken", R"([{"start":"07:00","end":"12:00"},{"start":"13:00","end":"13:30"}])",
       11, 50, 35, 10, (60 + 10) * 60},
  };
  for (const auto& c : cases) {
    const std::int64_t now = cal::utc(2026, 12, 15, c.hour, c.minute);
    Child child;
    child.sched = schedule("UTC", every_day(std::string(c.windows)));
    child.bud = make_budget(60);
    // 60 s of use leaves 59 budget minutes, so any lock can only come from the schedule.
    child.usage.credit_bucket(now, false, 60);
    child.ext.deduct(now, "taken", c.taken, ExtensionTarget::Schedule);
    if (c.given) child.ext.apply(now, "given", c.given, ExtensionTarget::Schedule);
    const auto r = child.remaining(now);
    EXPECT_TRUE(r.locked) << c.name;
    EXPECT_EQ(r.reason, LockReason::Schedule) << c.name;
    EXPECT_EQ(r.budget_left_secs, 59 * 60) << c.name;
    EXPECT_EQ(r.opens_in_secs, c.opens_in) << c.name;
    // The child is still out a minute before the opening and in at the opening itself, so the
    // figure is exact to the minute.
    EXPECT_TRUE(child.remaining(now + c.opens_in - 60).locked) << c.name;
    EXPECT_FALSE(child.remaining(now + c.opens_in).locked) << c.name;
  }
}

TEST(ComputeRemaining, HugeFiguresNeverBuyTime) {
  {  // Another device reporting 2^64-1 seconds today: nothing left.
    Child c;
    c.bud = make_budget(60, 600);
    // Both report figures are 2^64−1, under today's key and this week's Monday key. Pooled use
    // saturates instead of wrapping, so nothing is left.
    c.remote = ConsolidatedUsage{"2026-12-15", UINT64_MAX, std::nullopt, "2026-12-14", UINT64_MAX};
    auto r = c.remaining();
    EXPECT_EQ(r.day_left_secs, 0);
    EXPECT_EQ(r.week_left_secs, 0);
    EXPECT_TRUE(r.locked);
  }
  {  // Huge deductions take everything, never wrap to a gift.
    Child c;
    c.bud = make_budget(60);
    c.sched = schedule("UTC", every_day(R"([{"start":"11:00","end":"13:00"}])"));
    c.ext.schedule_deduct_secs = UINT64_MAX;
    c.ext.budget_deduct_secs = UINT64_MAX;
    auto r = c.remaining();
    EXPECT_EQ(r.schedule_left_secs, 0);
    EXPECT_EQ(r.day_left_secs, 0);
    EXPECT_TRUE(r.locked);
    // 0 − 2 × (2^64 − 1), taken modulo 2^64, is 2.
    EXPECT_EQ(r.extension_net_secs, 2);  // informational, modular
  }
  {  // A huge extension gives a lot, not a negative amount.
    Child c;
    c.bud = make_budget(60);
    c.ext.budget_secs = UINT64_MAX;
    c.usage.credit_bucket(kNow, false, 100);
    auto r = c.remaining();
    // A budget extension of 2^64−1 s on a 3600 s limit clamps day_left to INT64_MAX rather than
    // wrapping to a negative value.
    EXPECT_EQ(r.day_left_secs, INT64_MAX);
    EXPECT_FALSE(r.locked);
  }
}

TEST(EnforcerCore, WarningsLockAndUnlockOverPasses) {
  Child c;
  c.bud = make_budget(60);
  c.usage.credit_bucket(kNow, false, 3000);
  EnforcerCore core;
  std::int64_t now = kNow;
  // Each pass moves the clock on by secs, credits the same number of seconds of use, and ticks
  // once.
  auto pass = [&](std::uint64_t secs) {
    now += static_cast<std::int64_t>(secs);
    c.usage.credit_bucket(now, false, secs);
    return show(core.tick(c.in(now)));
  };
  // With 3000 of 3600 used, the 600 left meets the ten-minute threshold at once.
  EXPECT_EQ(pass(0), "Warn10 Remaining(600)");
  EXPECT_TRUE(core.warned_ten);
  EXPECT_EQ(pass(10), "Remaining(590)");
  // 61 is still above the one-minute mark; 60 reaches it.
  EXPECT_EQ(pass(529), "Remaining(61)");
  EXPECT_EQ(pass(1), "Warn1 Remaining(60)");
  EXPECT_EQ(pass(30), "Remaining(30)");
  // At 0 the lock comes as Lock, Freeze, then Notify(false), and the locked pass after it repeats
  // none of these.
  EXPECT_EQ(pass(30), "Lock(budget) Freeze Notify(false) Remaining(0)");
  EXPECT_EQ(pass(10), "Remaining(0)");
  EXPECT_TRUE(core.locked && core.warned_ten && core.warned_one);
  // An extension of 5 minutes: unlock, then the ten-minute warning again.
  c.ext.apply(now, "x", 5, ExtensionTarget::Budget);
  // 3600 + 300 allowed against 3610 used leaves 290. Thaw comes before Unlock, and Warn10 is given
  // again even though its flag was set before the lock.
  EXPECT_EQ(pass(0), "Thaw Unlock Notify(true) Warn10 Remaining(290)");
  // Lifted above 600: both flags clear; falling back warns again.
  c.ext.apply(now, "y", 12, ExtensionTarget::Budget);
  // 12 more minutes gives 290 + 720 = 1010.
  EXPECT_EQ(pass(0), "Remaining(1010)");
  EXPECT_FALSE(core.warned_ten || core.warned_one);
  // 410 s later 600 remain, so the ten-minute warning comes back.
  EXPECT_EQ(pass(410), "Warn10 Remaining(600)");
}

TEST(EnforcerCore, OneMinuteWinsOnAFirstLowPass) {
  Child c;
  c.bud = make_budget(1);
  c.usage.credit_bucket(kNow, false, 15);
  EnforcerCore core;
  // Starting at 45 s, only Warn1 is given, yet both flags are set, so Warn10 never follows.
  EXPECT_EQ(show(core.tick(c.in(kNow))), "Warn1 Remaining(45)");
  EXPECT_TRUE(core.warned_ten && core.warned_one);
  EXPECT_EQ(show(core.tick(c.in(kNow))), "Remaining(45)");

  // 500 left, then 1000 after an extension: both flags clear.
  Child d;
  d.bud = make_budget(10);
  d.usage.credit_bucket(kNow, false, 100);
  EnforcerCore e;
  EXPECT_EQ(show(e.tick(d.in(kNow))), "Warn10 Remaining(500)");
  d.ext.apply(kNow, "x", 9, ExtensionTarget::Budget);
  // 500 + 540 = 1040, which is above 600, so warned_ten clears.
  EXPECT_EQ(show(e.tick(d.in(kNow))), "Remaining(1040)");
  EXPECT_FALSE(e.warned_ten);
  // Rising from 30 to 300 re-arms only the one-minute warning.
  Child f;
  f.bud = make_budget(1);
  f.usage.credit_bucket(kNow, false, 30);
  EnforcerCore g;
  EXPECT_EQ(show(g.tick(f.in(kNow))), "Warn1 Remaining(30)");
  f.ext.apply(kNow, "x", 4, ExtensionTarget::Budget);
  // 30 + 240 = 270. That is above 60, so the one-minute flag clears, but it is still under 600, so
  // the ten-minute flag stays set.
  EXPECT_EQ(show(g.tick(f.in(kNow))), "Remaining(270)");
  EXPECT_TRUE(g.warned_ten);
  EXPECT_FALSE(g.warned_one);
  f.usage.credit_bucket(kNow, false, 240);
  // Back at 30 s, the one-minute warning is given again.
  EXPECT_EQ(show(g.tick(f.in(kNow))), "Warn1 Remaining(30)");
}

TEST(EnforcerCore, ScheduleLockCarriesOpening) {
  Child c;
  c.sched = schedule("UTC", every_day(R"([{"start":"08:00","end":"09:00"}])"));
  EnforcerCore core;
  auto actions = core.tick(c.in(kNow));
  EXPECT_EQ(show(actions), "Lock(schedule) Freeze Notify(false) Remaining(0)");
  const auto& r = std::get<action::Remaining>(actions.back()).remaining;
  // The final Remaining action of a schedule lock carries when the window opens: 08:00 tomorrow,
  // 20 h from noon.
  EXPECT_EQ(r.opens_in_secs, 20 * 3600);
}

// secs_to_eod counts the seconds to the next local midnight, or to the first instant of the next
// day when midnight is skipped; at midnight itself the whole day remains. In Berlin, 2025-03-30
// has 23 hours (82800 s) and 2025-10-26 has 25 (90000 s), each measured from local midnight, which
// falls at 23:00 and 22:00 UTC the day before.
TEST(SecsToEod, Zones) {
  struct Case {
    const char* name;
    const char* zone;
    std::int64_t now;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"ordinary noon", "UTC", cal::utc(2026, 12, 15, 12), 43200},
      {"exactly midnight is a whole day", "UTC", cal::utc(2026, 12, 15), 86400},
      {"Berlin midnight", "Europe/Berlin", cal::utc(2026, 12, 14, 23), 86400},
      {"Berlin short day", "Europe/Berlin", cal::utc(2025, 3, 29, 23), 82800},
      {"Berlin long day", "Europe/Berlin", cal::utc(2025, 10, 25, 22), 90000},
      // Sao Paulo 2018-11-04: midnight skipped, the day ends at 01:00 local (03:00 UTC).
      {"Sao Paulo skipped midnight", "America/Sao_Paulo", cal::utc(2018, 11, 4, 2), 3600},
      // Havana 2025-03-09: midnight skipped, the day ends at 01:00 CDT (05:00 UTC).
      {"Havana skipped midnight", "America/Havana", cal::utc(2025, 3, 9, 4), 3600},
      // Havana 2025-11-02: 00:00 happens twice; the earlier one (04:00 UTC) ends the day.
      {"Havana repeated midnight", "America/Havana", cal::utc(2025, 11, 2, 3), 3600},
      {"Havana inside the repeated hour", "America/Havana", cal::utc(2025, 11, 2, 5, 30), 84600},
      // 2050-06-21 20:00 EDT: summer time still applies after 2037.
      {"New York after 2037", "America/New_York", 2539468800, 14400},
  };
  // find_zone is dereferenced without a check, so every zone in the table must be known.
  for (const auto& c : cases) EXPECT_EQ(secs_to_eod(*tz::find_zone(c.zone), c.now), c.expected) << c.name;
}

// A readable schedule zone wins, while a schedule with an unknown zone gives UTC rather than the
// budget's zone. The budget zone applies only when there is no schedule, and UTC when there is
// neither. Tokyo is UTC+9, so seen from noon UTC its next midnight falls at 15:00 UTC.
TEST(EnforcementZone, ScheduleThenBudgetThenUtc) {
  auto berlin = schedule("Europe/Berlin", "{}");
  auto bad = schedule("Mars/Base", "{}");
  GrantBudget tokyo = make_budget(60);
  tokyo.tz = "Asia/Tokyo";
  EXPECT_EQ(enforcement_tz_of(&berlin, &tokyo).name(), "Europe/Berlin");
  EXPECT_EQ(enforcement_tz_of(&bad, &tokyo).name(), "UTC");
  EXPECT_EQ(enforcement_tz_of(nullptr, &tokyo).name(), "Asia/Tokyo");
  EXPECT_EQ(enforcement_tz_of(nullptr, nullptr).name(), "UTC");
  EXPECT_EQ(enforcement_eod_unix(nullptr, &tokyo, kNow), cal::utc(2026, 12, 15, 15));
}

// Only a user-<uid>.slice directly under user.slice is accepted. uid 0, deeper paths, system
// slices and non-numeric uids are refused.
TEST(FreezeTarget, Table) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"user.slice/user-1000.slice", true},
      {"user.slice/user-0.slice", false},
      {"user.slice/user-10.slice", true},
      {"user.slice/user-1000.slice/lock.slice", false},
      {"user.slice/user-1000.slice/app.scope", false},
      {"system.slice/tavrind.slice", false},
      {"user.slice/user-tavrind.slice", false},
      {"user.slice/user-", false},
      {"user.slice/user-.slice", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_freeze_target(c.path), c.ok) << c.path;
}

// A burn is counted only when there is a schedule with a known zone and windows, and the child is
// outside those windows now. Here the consumed total is capped at the 60 s granted, and a burn of
// 0 changes nothing.
TEST(BurnScheduleExtension, OnlyWhileClosed) {
  Child c;
  c.ext.apply(kNow, "x", 1, ExtensionTarget::Schedule);  // 60 s
  auto open = schedule("UTC", every_day(R"([{"start":"11:00","end":"13:00"}])"));
  auto closed = schedule("UTC", every_day(R"([{"start":"08:00","end":"09:00"}])"));
  auto unlimited = schedule("UTC", "{}");
  auto bad = schedule("Mars/Base", every_day(R"([{"start":"08:00","end":"09:00"}])"));
  burn_schedule_extension(c.ext, &open, kNow, 10);
  burn_schedule_extension(c.ext, &unlimited, kNow, 10);
  burn_schedule_extension(c.ext, &bad, kNow, 10);
  burn_schedule_extension(c.ext, nullptr, kNow, 10);
  EXPECT_EQ(c.ext.schedule_consumed_secs, 0u);
  burn_schedule_extension(c.ext, &closed, kNow, 10);
  EXPECT_EQ(c.ext.schedule_consumed_secs, 10u);
  burn_schedule_extension(c.ext, &closed, kNow, UINT64_MAX);
  EXPECT_EQ(c.ext.schedule_consumed_secs, 60u);
  burn_schedule_extension(c.ext, &closed, kNow, 0);
  EXPECT_EQ(c.ext.schedule_consumed_secs, 60u);
  // The next day rolls the ledger before burning: nothing is left to burn.
  burn_schedule_extension(c.ext, &closed, kNow + 86400, 10);
  EXPECT_EQ(c.ext.schedule_secs, 0u);
  EXPECT_EQ(c.ext.schedule_consumed_secs, 0u);
}
