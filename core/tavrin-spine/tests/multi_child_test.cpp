#include "tavrin/spine/multi_child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sys_temp_dir.hpp"
#include "tavrin/spine/enforce_mode.hpp"
#include "tavrin/spine/lock_info.hpp"
#include "tavrin/spine/standdown.hpp"
#include "tavrin/spine/usage_pool.hpp"

namespace tavrin::spine {
namespace {

namespace act = schedule::action;
using schedule::EnforcerAction;
using schedule::LockReason;
using schedule::WarnLevel;

// 2025-03-05 09:00 UTC, a Wednesday: 10:00 in Berlin.
constexpr std::int64_t kT0 = 1741165200;
// 2025-03-06 07:00 UTC: 08:00 in Berlin.
constexpr std::int64_t kDay2 = 1741244400;
constexpr std::uint32_t kAnn = 1001;
constexpr std::uint32_t kBob = 1002;
const std::string kBobSubject = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();
const std::string kPasswd = "ann:x:1001:1001::/home/ann:/bin/bash\nbob:x:1002:1002::/home/bob:/bin/bash\n";

struct FakeClock {
  std::int64_t now;
  std::int64_t advance(std::int64_t s) { return now += s; }
};

template <class A>
bool has(const std::vector<EnforcerAction>& actions, const A& want) {
  return std::any_of(actions.begin(), actions.end(), [&](const EnforcerAction& a) {
    const auto* p = std::get_if<A>(&a);
    return p && *p == want;
  });
}
bool has_warning(const std::vector<EnforcerAction>& actions) {
  return has(actions, act::Warn{WarnLevel::TenMinutes}) || has(actions, act::Warn{WarnLevel::OneMinute});
}
const schedule::Remaining& report(const ChildDecision& d) {
  return std::get<act::Remaining>(d.actions.back()).remaining;
}
// Actions other than the breakdown.
std::size_t effects(const ChildDecision& d) { return d.actions.size() - 1; }

proto::GrantLearning learning_with_cap(std::uint32_t cap) {
  auto v = json::parse_value(
      R"({"v":1,"apps":[{"id":"math","label":"Math","kind":"native","exec":"/usr/bin/gcompris"}],"issuedAt":1})");
  auto l = *proto::GrantLearning::from_value(*v);
  l.cap_minutes = cap;
  return l;
}

// The main loop's part of a pass, for two children: the limits file of ann
// (no subject) and bob's guardian clauses in the child clause store.
class TwoChildren {
 public:
  explicit TwoChildren(const std::filesystem::path& root) : store_(std::make_unique<sys::RealChildClauseStore>(root)) {}

  std::vector<ChildDecision> pass(std::optional<std::uint32_t> active, bool learning = false,
                                  std::vector<std::string> buckets = {}) {
    clock.advance(60);
    const DeviceLimits ann_limits{"Europe/Berlin", "07:00", "20:00", 12, std::nullopt};
    auto bob_clauses = store_->clauses_for(kBobSubject);
    std::vector<std::pair<std::uint32_t, EffectivePolicy>> list{
        {kAnn, child_policy::resolve_effective({}, ann_limits, learning_with_cap(2))},
        {kBob, child_policy::resolve_effective(bob_clauses ? *bob_clauses : Clauses{}, std::nullopt, std::nullopt)},
    };
    enforcers->sync(list, clock.now, [&](std::uint32_t uid) -> std::optional<std::string> {
      auto it = saved.find(uid);
      if (it == saved.end()) return std::nullopt;
      return it->second;
    });
    enforcers->set_stand_down(kBob, standdown::stand_down_now(*store_, kBobSubject, clock.now));
    enforcers->set_consolidated(kBob, usage_pool::load_consolidated(*store_, kBobSubject));
    auto out = enforcers->tick_open(active, clock.now, 60, learning, buckets, false);
    EXPECT_EQ(out.size(), 2u);
    return out;
  }

  // Saves the usage files and starts over with fresh enforcers and stores,
  // as a restart of the daemon does.
  void restart(const std::filesystem::path& root) {
    for (const auto& s : enforcers->snapshots()) saved[s.uid] = s.usage;
    enforcers = std::make_unique<MultiChildEnforcer>();
    store_ = std::make_unique<sys::RealChildClauseStore>(root);
  }

  sys::ChildClauseStore& store() { return *store_; }

  using Clauses = std::vector<std::pair<std::uint16_t, std::string>>;
  FakeClock clock{kT0};
  std::unique_ptr<MultiChildEnforcer> enforcers = std::make_unique<MultiChildEnforcer>();
  std::map<std::uint32_t, std::string> saved;

 private:
  std::unique_ptr<sys::RealChildClauseStore> store_;
};

TEST(MultiChildScenario, TwoChildrenOverTwoDays) {
  sys::testing::TempDir dir;
  TwoChildren t(dir.path());
  // Bob: 07:00 to 10:10 every day, 60 minutes charged by named buckets.
  const std::string days = R"([{"start":"07:00","end":"10:10"}])";
  ASSERT_TRUE(t.store().put_child_clause(kBobSubject, 1, 20,
                                         R"({"v":1,"tz":"Europe/Berlin","weekly":{"mon":)" + days + R"(,"tue":)" +
                                             days + R"(,"wed":)" + days + R"(,"thu":)" + days + R"(,"fri":)" +
                                             days + R"(,"sat":)" + days + R"(,"sun":)" + days +
                                             R"(},"issuedAt":20})"));
  ASSERT_TRUE(t.store().put_child_clause(kBobSubject, 2, 21,
                                         R"({"v":1,"tz":"Europe/Berlin","dailyMinutes":60,"model":"named","issuedAt":21})"));
  auto& m = *t.enforcers;

  // 10:01, bob at the screen with no bucket open: nothing is charged, yet
  // he is the active child. Nine minutes of his window are left.
  auto d = t.pass(kBob);
  EXPECT_EQ(d[0].uid, kAnn);
  EXPECT_EQ(d[1].uid, kBob);
  EXPECT_TRUE(d[1].active);
  EXPECT_FALSE(d[0].active);
  EXPECT_EQ(m.used_today(kBob, t.clock.now), 0u);
  EXPECT_EQ(d[1].source, PolicySource::Guardian);
  EXPECT_EQ(d[0].source, PolicySource::DeviceOnly);
  EXPECT_TRUE(has(d[1].actions, act::Warn{WarnLevel::TenMinutes}));
  EXPECT_EQ(effects(d[0]), 0u);

  // 10:02, two buckets open: the device total and each bucket are charged.
  d = t.pass(kBob, false, {"games", "chat"});
  EXPECT_EQ(m.used_today(kBob, t.clock.now), 60u);
  const schedule::BucketLookup& lookup = m;
  EXPECT_EQ(lookup.app_bucket_today(kBob, "games", t.clock.now), 60u);
  EXPECT_EQ(lookup.app_bucket_week(kBob, "chat", t.clock.now), 60u);
  EXPECT_EQ(lookup.bucket_extra(kBob, "games", t.clock.now), 0u);
  EXPECT_EQ(lookup.app_bucket_today(4242, "games", t.clock.now), std::nullopt);
  EXPECT_EQ(effects(d[1]), 0u);  // warned once per approach

  // 10:03 to 10:05, ann on a learning app with a two-minute cap: two
  // minutes count as learning, the third goes to her day.
  for (int i = 0; i < 3; ++i) t.pass(kAnn, true);
  EXPECT_EQ(m.learning_today(kAnn, t.clock.now), 120u);
  EXPECT_EQ(m.used_today(kAnn, t.clock.now), 60u);
  EXPECT_TRUE(m.minutes_today_b64(kAnn, t.clock.now).has_value());

  // Ann's 12 minutes run down; bob's window closes while he is away.
  std::map<int, ChildDecision> ann, bob;
  for (int p = 6; p <= 17; ++p) {
    d = t.pass(kAnn);
    ann[p] = d[0];
    bob[p] = d[1];
  }
  // 10:06: ten minutes left for ann.
  EXPECT_TRUE(has(ann[6].actions, act::Warn{WarnLevel::TenMinutes}));
  for (int p = 7; p <= 14; ++p) EXPECT_FALSE(has_warning(ann[p].actions)) << p;
  // 10:09: bob's last minute, though he is not at the screen.
  EXPECT_TRUE(has(bob[9].actions, act::Warn{WarnLevel::OneMinute}));
  EXPECT_FALSE(bob[9].active);
  // 10:10: bob's schedule locks him while ann is the active user.
  EXPECT_EQ(bob[10].actions, (std::vector<EnforcerAction>{act::Lock{LockReason::Schedule}, act::Freeze{},
                                                          act::Notify{false}, act::Remaining{report(bob[10])}}));
  EXPECT_TRUE(bob[10].locked);
  EXPECT_FALSE(bob[10].active);
  EXPECT_EQ(bob[10].reason, LockReason::Schedule);
  EXPECT_EQ(report(bob[10]).opens_in_secs, 75000);
  for (int p = 11; p <= 17; ++p) EXPECT_TRUE(bob[p].locked && effects(bob[p]) == 0) << p;
  // 10:15: ann's last minute; 10:16: her budget is spent.
  EXPECT_TRUE(has(ann[15].actions, act::Warn{WarnLevel::OneMinute}));
  EXPECT_EQ(ann[16].actions, (std::vector<EnforcerAction>{act::Lock{LockReason::Budget}, act::Freeze{},
                                                          act::Notify{false}, act::Remaining{report(ann[16])}}));
  EXPECT_TRUE(ann[16].active && ann[16].locked);
  EXPECT_EQ(ann[16].reason, LockReason::Budget);
  EXPECT_EQ(effects(ann[17]), 0u);
  EXPECT_TRUE(ann[17].locked);

  // What the report mode prints on the passes on which the locks began.
  EXPECT_EQ(enforce_mode::observe_lines({bob[10]}, kPasswd),
            (std::vector<std::string>{"observe: WOULD enforce uid 1002 (bob) — freeze [source=guardian]"}));
  EXPECT_EQ(enforce_mode::observe_lines({ann[16], bob[16]}, kPasswd),
            (std::vector<std::string>{
                "observe: WOULD enforce uid 1001 (ann) — freeze + lock: Time's up for today [source=device-only]"}));
  EXPECT_TRUE(enforce_mode::observe_lines({ann[17], bob[17]}, kPasswd).empty());

  // The panel texts of both locked children.
  const auto* be = m.find(kBob);
  ASSERT_NE(be, nullptr);
  const auto bob_info =
      lock_info::lock_info(be->schedule() ? &*be->schedule() : nullptr, be->budget() ? &*be->budget() : nullptr,
                           m.remaining(kBob, t.clock.now)->opens_in_secs, *m.used_today(kBob, t.clock.now),
                           t.clock.now);
  EXPECT_EQ(bob_info.lines, (std::vector<std::string>{"Mon–Sun   07:00 – 10:10", "Screen time: up to 1h a day — 1m used today"}));
  EXPECT_EQ(bob_info.detail, "You can come back at 07:00 tomorrow.");
  const auto* ae = m.find(kAnn);
  const auto ann_info = lock_info::lock_info(&*ae->schedule(), &*ae->budget(), m.remaining(kAnn, t.clock.now)->opens_in_secs,
                                             *m.used_today(kAnn, t.clock.now), t.clock.now);
  EXPECT_EQ(ann_info.lines,
            (std::vector<std::string>{"Mon–Sun   07:00 – 20:00", "Screen time: up to 12m a day — 13m used today"}));
  EXPECT_EQ(ann_info.detail, std::nullopt);
  EXPECT_EQ(ann_info.title, std::nullopt);

  // Five more minutes for ann lift her lock on the next pass, and the
  // warnings start over.
  EXPECT_TRUE(m.apply_extension(kAnn, t.clock.now, "grant-1", 5, schedule::ExtensionTarget::Budget));
  EXPECT_FALSE(m.apply_extension(kAnn, t.clock.now, "grant-1", 5, schedule::ExtensionTarget::Budget));
  d = t.pass(kAnn);
  EXPECT_FALSE(d[0].locked);
  EXPECT_TRUE(has(d[0].actions, act::Unlock{}));
  EXPECT_TRUE(has(d[0].actions, act::Thaw{}));
  EXPECT_TRUE(has(d[0].actions, act::Notify{true}));
  EXPECT_TRUE(has(d[0].actions, act::Warn{WarnLevel::TenMinutes}));
  EXPECT_GT(report(d[0]).effective_secs, 0);
  EXPECT_LE(report(d[0]).effective_secs, 600);
  EXPECT_EQ(d[0].reason, std::nullopt);

  // Next morning, 08:00: bob's window is open again; ann's day starts over.
  t.clock.now = kDay2 - 60;
  ASSERT_TRUE(t.store().put_child_clause(
      kBobSubject, sys::kUsageSyncCode, kDay2,
      R"({"v":1,"subject":")" + kBobSubject + R"(","ts":1741244000,"dayKey":"2025-03-06","spentElsewhereTodaySecs":600})"));
  d = t.pass(kAnn);
  EXPECT_FALSE(d[1].locked);
  EXPECT_TRUE(has(d[1].actions, act::Unlock{}));
  EXPECT_EQ(m.used_today(kAnn, t.clock.now), 60u);
  // Bob's other device used ten of his sixty minutes today.
  EXPECT_EQ(m.remaining(kBob, t.clock.now)->day_left_secs, 3000);

  // The guardian asks bob to stand down with two minutes' grace.
  ASSERT_TRUE(t.store().put_child_clause(
      kBobSubject, 13, kDay2,
      R"({"v":1,"issuedAt":1741244400,"id":"sd-1","expiresAt":1741248000,"graceSecs":120})"));
  d = t.pass(kAnn);
  EXPECT_EQ(report(d[1]).effective_secs, 120);
  EXPECT_TRUE(has(d[1].actions, act::Warn{WarnLevel::TenMinutes}));
  d = t.pass(kAnn);
  EXPECT_EQ(report(d[1]).effective_secs, 60);
  EXPECT_TRUE(has(d[1].actions, act::Warn{WarnLevel::OneMinute}));
  EXPECT_EQ(m.used_today(kAnn, t.clock.now), 180u);

  // The daemon restarts: the grace goes on from its recorded start and
  // ann's usage comes back from her saved ledger.
  t.restart(dir.path());
  d = t.pass(std::nullopt);
  auto& m2 = *t.enforcers;
  EXPECT_EQ(m2.used_today(kAnn, t.clock.now), 180u);
  EXPECT_TRUE(d[1].locked);
  EXPECT_EQ(d[1].reason, LockReason::StandDown);
  EXPECT_TRUE(has(d[1].actions, act::Lock{LockReason::StandDown}));
  EXPECT_EQ(m2.find(kBob)->stand_down(), 0u);

  // A new stand-down starts a new grace, which lifts the lock.
  ASSERT_TRUE(t.store().put_child_clause(
      kBobSubject, 13, kDay2 + 200,
      R"({"v":1,"issuedAt":1741244600,"id":"sd-2","expiresAt":1741248000,"graceSecs":300})"));
  d = t.pass(std::nullopt);
  EXPECT_FALSE(d[1].locked);
  EXPECT_TRUE(has(d[1].actions, act::Unlock{}));
  EXPECT_EQ(report(d[1]).effective_secs, 300);
}

EffectivePolicy budget_policy(std::string tz, std::uint32_t minutes, std::optional<schedule::TimeModel> model = {}) {
  EffectivePolicy p;
  p.source = PolicySource::Guardian;
  schedule::GrantBudget b;
  b.tz = std::move(tz);
  b.daily_minutes = minutes;
  b.model = model;
  b.issued_at = 1;
  p.budget = b;
  return p;
}

// The policy of a child whose limits file cannot be read locks it for the
// malformed reason at every hour, and time given does not open it.
TEST(MultiChildSync, UnreadableLimitsLockAsMalformedAllDay) {
  MultiChildEnforcer m;
  const LedgerLoader none = [](std::uint32_t) { return std::nullopt; };
  m.sync({{kAnn, child_policy::unreadable_limits()}}, kT0, none);
  EXPECT_EQ(m.find(kAnn)->zone(), "UTC");
  EXPECT_TRUE(m.apply_extension(kAnn, kT0, "gift:x", 60, schedule::ExtensionTarget::Budget));
  for (std::int64_t hour = 0; hour < 24; hour += 5) {
    const auto r = m.remaining(kAnn, kT0 + hour * 3600);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->locked) << hour;
    EXPECT_EQ(r->reason, schedule::LockReason::Malformed) << hour;
  }
}

TEST(MultiChildSync, EnforcersFollowTheListAndKeepTheirLedgers) {
  MultiChildEnforcer m;
  int loads = 0;
  std::optional<std::string> saved;
  const LedgerLoader loader = [&](std::uint32_t uid) -> std::optional<std::string> {
    ++loads;
    EXPECT_EQ(uid, kAnn);
    return saved;
  };
  const auto p = budget_policy("Europe/Berlin", 60);
  m.sync({{kAnn, p}}, kT0, loader);
  m.tick_open(kAnn, kT0, 120, false, {}, true);
  m.sync({{kAnn, p}, {kAnn, p}}, kT0, loader);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(m.uids(), std::vector<std::uint32_t>{kAnn});
  EXPECT_EQ(m.used_today(kAnn, kT0), 120u);
  EXPECT_EQ(m.unrecognised_today(kAnn, kT0), 120u);

  // A changed zone moves the ledger at the next pass, counters kept.
  m.sync({{kAnn, budget_policy("Asia/Tokyo", 60)}}, kT0, loader);
  EXPECT_EQ(m.find(kAnn)->zone(), "Asia/Tokyo");
  m.tick_open(std::nullopt, kT0 + 10, 10, false, {}, false);
  EXPECT_EQ(m.find(kAnn)->usage().tz, "Asia/Tokyo");
  EXPECT_EQ(m.used_today(kAnn, kT0 + 10), 120u);

  // Gone from the list: dropped. Back: recreated from the saved usage.
  saved = m.snapshots().at(0).usage;
  m.sync({}, kT0 + 20, loader);
  EXPECT_TRUE(m.uids().empty());
  EXPECT_TRUE(m.tick_open(kAnn, kT0 + 20, 60, false, {}, false).empty());
  m.sync({{kAnn, budget_policy("Asia/Tokyo", 60)}}, kT0 + 30, loader);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(m.used_today(kAnn, kT0 + 30), 120u);

  // A saved text that does not read leaves the fresh ledger.
  saved = "{\"tz\":";
  m.sync({}, kT0, loader);
  m.sync({{kAnn, p}}, kT0, loader);
  EXPECT_EQ(m.used_today(kAnn, kT0), 0u);
}

// A child's saved extension ledger comes back with its enforcer: granted
// time outlives a restart on its own day, and the day and zone rules apply
// to the saved ledger as to a kept one.
TEST(MultiChildSync, SavedExtensionLedgerComesBackUnderTheDayAndZoneRules) {
  MultiChildEnforcer before;
  before.sync({{kAnn, budget_policy("Europe/Berlin", 60)}}, kT0, {});
  ASSERT_TRUE(before.apply_extension(kAnn, kT0, "grant-1", 8, schedule::ExtensionTarget::Budget));
  const std::string saved = before.snapshots().at(0).extension;

  struct Row {
    const char* name;
    std::optional<std::string> text;
    const char* zone_now;
    std::int64_t at;
    std::int64_t budget_left;  // after a pass that charges nothing
    bool grant_taken_again;
  };
  for (const auto& r : std::vector<Row>{
           {"same day, same zone", saved, "Europe/Berlin", kT0 + 60, 3600 + 480, false},
           {"same day, the zone changed since", saved, "Asia/Tokyo", kT0 + 60, 3600 + 480, false},
           {"saved on the day before", saved, "Europe/Berlin", kDay2, 3600, true},
           {"the day before, and another zone", saved, "Asia/Tokyo", kDay2, 3600, true},
           {"no file", std::nullopt, "Europe/Berlin", kT0 + 60, 3600, true},
           {"a file that does not read", saved.substr(0, saved.size() / 2), "Europe/Berlin", kT0 + 60, 3600, true},
       }) {
    MultiChildEnforcer m;
    int loads = 0;
    const LedgerLoader load_extension = [&](std::uint32_t uid) {
      ++loads;
      EXPECT_EQ(uid, kAnn);
      return r.text;
    };
    m.sync({{kAnn, budget_policy(r.zone_now, 60)}}, r.at, {}, load_extension);
    const auto ds = m.tick_open(std::nullopt, r.at, 0, false, {}, false);
    ASSERT_EQ(ds.size(), 1u) << r.name;
    EXPECT_EQ(report(ds[0]).budget_left_secs, r.budget_left) << r.name;
    EXPECT_EQ(m.find(kAnn)->extension().tz, r.zone_now) << r.name;
    EXPECT_EQ(m.apply_extension(kAnn, r.at, "grant-1", 8, schedule::ExtensionTarget::Budget), r.grant_taken_again)
        << r.name;
    m.sync({{kAnn, budget_policy(r.zone_now, 60)}}, r.at, {}, load_extension);
    EXPECT_EQ(loads, 1) << r.name << ": read once, when the enforcer is made";
  }
}

TEST(MultiChildSync, AbsentUidChangesNothing) {
  MultiChildEnforcer m;
  EXPECT_EQ(m.remaining(7, kT0), std::nullopt);
  EXPECT_EQ(m.used_today(7, kT0), std::nullopt);
  EXPECT_EQ(m.minutes_today_b64(7, kT0), std::nullopt);
  EXPECT_TRUE(m.learning_apps(7).empty());
  EXPECT_FALSE(m.apply_extension(7, kT0, "g", 5, schedule::ExtensionTarget::Schedule));
  EXPECT_FALSE(m.deduct_extension(7, kT0, "g", 5, schedule::ExtensionTarget::Budget));
  EXPECT_FALSE(m.apply_bucket_extension(7, kT0, "g", 5, "games"));
  m.set_stand_down(7, 5);
  m.set_consolidated(7, schedule::ConsolidatedUsage{});
  m.set_buckets_policy(7, "UTC", schedule::WeekStart::Sun);
  EXPECT_TRUE(m.uids().empty());
  EXPECT_TRUE(m.snapshots().empty());
}

TEST(MultiChildTick, ChargingRules) {
  MultiChildEnforcer m;
  auto named = budget_policy("UTC", 60, schedule::TimeModel::Named);
  auto session = budget_policy("UTC", 60);
  session.learning = learning_with_cap(1);
  auto paused = session;
  paused.learning->paused = true;
  m.sync({{1, named}, {2, session}, {3, paused}}, kT0, {});

  // Named: without a bucket nothing counts, but the child is still active.
  auto d = m.tick_attributed(1, kT0, 30, false, std::nullopt, false);
  EXPECT_TRUE(d[0].active);
  EXPECT_EQ(m.used_today(1, kT0), 0u);
  m.tick_attributed(1, kT0, 30, true, std::string("games"), false);
  EXPECT_EQ(m.used_today(1, kT0), 30u);
  EXPECT_EQ(m.learning_today(1, kT0), 0u);
  EXPECT_EQ(m.app_bucket_today(1, "games", kT0), 30u);

  // Learning until the cap is reached, then the day's total.
  m.tick_open(2, kT0, 50, true, {}, false);
  m.tick_open(2, kT0, 50, true, {}, false);
  m.tick_open(2, kT0, 50, true, {"reading"}, false);
  EXPECT_EQ(m.learning_today(2, kT0), 100u);
  EXPECT_EQ(m.used_today(2, kT0), 50u);
  EXPECT_EQ(m.app_bucket_today(2, "reading", kT0), 50u);
  EXPECT_EQ(m.learning_apps(2).size(), 1u);

  // A paused learning clause counts nothing as learning.
  m.tick_open(3, kT0, 40, true, {}, false);
  EXPECT_EQ(m.learning_today(3, kT0), 0u);
  EXPECT_EQ(m.used_today(3, kT0), 40u);
  EXPECT_TRUE(m.learning_apps(3).empty());

  // Not charged (a frozen session): still the active child, credited nothing.
  d = m.tick_open(3, kT0, 40, false, {"reading"}, true, /*charge=*/false);
  EXPECT_TRUE(d[2].active);
  EXPECT_EQ(m.used_today(3, kT0), 40u);
  EXPECT_EQ(m.app_bucket_today(3, "reading", kT0), 0u);
  EXPECT_EQ(m.unrecognised_today(3, kT0), 0u);

  // Bucket extras and the buckets calendar.
  EXPECT_TRUE(m.apply_bucket_extension(1, kT0, "b1", 10, "games"));
  EXPECT_EQ(m.bucket_extra(1, "games", kT0), 600u);
  m.set_buckets_policy(2, "Asia/Tokyo", schedule::WeekStart::Sun);
  m.tick_open(std::nullopt, kT0, 0, false, {}, false);
  EXPECT_EQ(m.find(2)->usage().tz, "UTC");  // the budget's calendar comes first
}

TEST(MultiChildTick, BucketsCalendarWithoutBudget) {
  MultiChildEnforcer m;
  EffectivePolicy none;
  m.sync({{5, none}}, kT0, {});
  EXPECT_EQ(m.find(5)->zone(), "UTC");
  m.set_buckets_policy(5, "Asia/Tokyo", schedule::WeekStart::Sun);
  auto d = m.tick_open(5, kT0, 10, false, {}, false);
  EXPECT_EQ(m.find(5)->usage().tz, "Asia/Tokyo");
  EXPECT_EQ(m.find(5)->usage().week_start, schedule::WeekStart::Sun);
  EXPECT_EQ(m.find(5)->extension().tz, "UTC");
  EXPECT_EQ(d[0].source, PolicySource::Unconstrained);
  EXPECT_FALSE(d[0].locked);
  EXPECT_EQ(report(d[0]).effective_secs, -1);
}

}  // namespace
}  // namespace tavrin::spine
