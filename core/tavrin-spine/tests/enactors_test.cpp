/*
 * Tests TimeExtendEnactor, which checks a verified time.extend allow against the context's clock
 * and end of day. It records the extension in the ledger of a shared EnforcerRuntime at most once
 * per request id, and queues a PendingExtension to an inbox when one is attached. Fixture builds a
 * TestSystem in a temporary directory with a fixed clock, a UTC runtime, and an enactor wired to
 * an inbox. Further tests cover kept_grant_in_terms, runtime startup from snapshot files,
 * AppOpenEnactor, EnactorRegistry and time_extend_eod.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_fakes.hpp"
#include "tavrin/spine/enactors.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"

namespace tavrin::spine {
namespace {

using testing::Journal;
using testing::TempDir;
using testing::TestSystem;

constexpr std::uint64_t kNow = 1797328800;  // 2026-12-15 10:00 UTC
constexpr std::int64_t kEod = 1797379200;   // next midnight UTC

// The request id is 64 copies of the id character, so grants built with the same character are the
// same request to the enactor's once-only check, and different characters are different requests.
verify::VerifiedGrant allow_with(proto::GrantParams params, std::uint64_t exp, char id = 'c') {
  verify::VerifiedGrant g;
  g.op = params.op();
  g.req_id = *primitives::ReqId::from_hex(std::string(64, id));
  g.exp = exp;
  g.outcome = verify::GrantOutcome::allow(std::move(params));
  return g;
}

// The bucket id only matters when the hit is LimitHit::Bucket; the table shows that a bucket hit
// without one is refused.
proto::GrantParams extend(std::uint16_t minutes, proto::LimitHit hit, std::optional<std::string> bucket = {}) {
  return proto::GrantParams{proto::TimeExtendGrantParams{minutes, hit, std::move(bucket)}};
}

// Members are declared in dependency order: system is built from dir and journal, so those two
// must come first.
struct Fixture {
  TempDir dir;
  Journal journal;
  TestSystem system{dir.path(), journal};
  SharedEnforcerRuntime runtime;
  std::shared_ptr<ExtensionInbox> inbox = std::make_shared<ExtensionInbox>();
  std::unique_ptr<TimeExtendEnactor> enactor;
  Fixture() {
    // The fixed clock is set before the runtime is created from the system, so the runtime and the
    // enactor both see kNow.
    system.clock_.now = kNow;
    runtime = make_shared_runtime(EnforcerRuntime::create(system, "UTC"));
    enactor = std::make_unique<TimeExtendEnactor>(runtime);
    enactor->with_inbox(inbox);
  }
};

TEST(TimeExtendEnactor, Table) {
  // This context has the clock at kNow and the end of day at kEod; the last two fields are absent,
  // so no hold reason is given.
  const EnactContext full{kNow, kEod, std::nullopt, std::nullopt};
  struct Row {
    const char* name;
    std::optional<verify::VerifiedGrant> grant;  // none: a deny
    EnactContext ctx;
    std::string outcome;  // the detail, or the error's display text
    bool queued;
  };
  // No outcome is set, so this grant reads as a deny even though its op is time.extend.
  auto deny = [] {
    verify::VerifiedGrant g;
    g.op = proto::OpType::TimeExtend;
    g.req_id = *primitives::ReqId::from_hex(std::string(64, 'd'));
    g.exp = kNow + 60;
    return g;
  }();
  // The worked limits come from these rows. An expiry of kEod + 300 is accepted and kEod + 301 is
  // refused, so the expiry may pass the end of day by at most 300 seconds. 1441 minutes is refused
  // against a cap of 1440. Zero minutes is answered before the clock is checked, and a bucket hit
  // needs a bucket id. Only rows that extend queue anything.
  const std::vector<Row> rows = {
      {"budget at the limit of the day", allow_with(extend(15, proto::LimitHit::Budget), kEod + 300), full, "extended",
       true},
      {"schedule", allow_with(extend(5, proto::LimitHit::Schedule), kNow + 600), full, "extended", true},
      {"expiry one second too late", allow_with(extend(15, proto::LimitHit::Budget), kEod + 301), full,
       "terminal: extension expiry beyond end-of-day", false},
      {"more than a day", allow_with(extend(1441, proto::LimitHit::Budget), kNow + 600), full,
       "terminal: bad params: minutesGranted exceeds 1440", false},
      {"zero minutes needs no clock", allow_with(extend(0, proto::LimitHit::Budget), kNow + 600), EnactContext{},
       "no effect (0 minutes)", false},
      {"no clock", allow_with(extend(10, proto::LimitHit::Budget), kNow + 600), EnactContext{std::nullopt, kEod, {}, {}},
       "terminal: no clock in context", false},
      {"no end of day", allow_with(extend(10, proto::LimitHit::Budget), kNow + 600),
       EnactContext{kNow, std::nullopt, {}, {}}, "terminal: no enforcement eod in context", false},
      {"bucket without id", allow_with(extend(10, proto::LimitHit::Bucket), kNow + 600), full,
       "terminal: bucket-routed time.extend missing bucketId", false},
      {"bucket", allow_with(extend(10, proto::LimitHit::Bucket, "games"), kNow + 600), full, "extended", true},
      {"a deny", deny, full, "terminal: not a time.extend allow", false},
      {"another op's allow", allow_with(proto::GrantParams{proto::AppOpenGrantParams{"org.game", 5}}, kNow + 600),
       full, "terminal: not a time.extend allow", false},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh fixture, so the ledger and inbox left by one row cannot turn a later
    // row into "already applied".
    Fixture f;
    auto r = f.enactor->enact(*row.grant, row.ctx);
    // A success detail and an error's display text are compared as one string, and every failure
    // here must be terminal.
    EXPECT_EQ(r ? *r : r.error().to_string(), row.outcome) << row.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), EnactError::Kind::Terminal) << row.name;
    }
    auto queued = f.inbox->take_all();
    EXPECT_EQ(queued.size(), row.queued ? 1u : 0u) << row.name;
    if (!queued.empty()) {
      // Only time.extend allows reach this point, so the params pointer is non-null. The queued
      // entry carries the request id, bucket, clock, minutes, hit and the grant's expiry.
      const auto* p = row.grant->outcome.params->get<proto::TimeExtendGrantParams>();
      EXPECT_EQ(queued[0], (PendingExtension{std::string(64, 'c'), p->bucket_id, kNow, p->minutes_granted,
                                             p->limit_hit, row.grant->exp}))
          << row.name;
    }
  }
}

TEST(TimeExtendEnactor, AppliesEachRequestOnceAndRecordsTheLedger) {
  Fixture f;
  const EnactContext ctx{kNow, kEod, std::nullopt, std::nullopt};
  EXPECT_EQ(f.enactor->enact(allow_with(extend(20, proto::LimitHit::Bucket, "games"), kNow + 60, 'e'), ctx),
            EnactResult("extended"));
  EXPECT_EQ(f.enactor->enact(allow_with(extend(20, proto::LimitHit::Bucket, "games"), kNow + 60, 'e'), ctx),
            EnactResult("already applied"));
  // The same id with different params is still "already applied", so nothing is added to the
  // schedule, which stays at 0.
  EXPECT_EQ(f.enactor->enact(allow_with(extend(5, proto::LimitHit::Schedule), kNow + 60, 'e'), ctx),
            EnactResult("already applied"));
  EXPECT_EQ(f.inbox->take_all().size(), 1u);
  f.runtime->with([&](EnforcerRuntime& rt) {
    EXPECT_EQ(rt.extensions.bucket_extra_secs(kNow, "games"), 1200u);
    EXPECT_EQ(rt.extensions.schedule_extra_secs(kNow), 0u);
  });
  // Without an inbox an extension is still applied.
  TimeExtendEnactor bare(f.runtime);
  // A new id 'f' gives five schedule minutes: 5 × 60 = 300 seconds in the schedule's share.
  EXPECT_EQ(bare.enact(allow_with(extend(5, proto::LimitHit::Schedule), kNow + 60, 'f'), ctx), EnactResult("extended"));
  f.runtime->with([&](EnforcerRuntime& rt) { EXPECT_EQ(rt.extensions.schedule_extra_secs(kNow), 300u); });
}

// Time that cannot be used yet is recorded and queued all the same; the
// detail says it is kept, and why.
TEST(TimeExtendEnactor, TimeThatCannotBeUsedYetIsKeptAndQueued) {
  Fixture f;
  // The fourth context field is a reason the time cannot be used yet; the detail becomes
  // kKeptPrefix followed by that reason.
  const EnactContext held{kNow, kEod, std::nullopt, std::string("the limits can't be read")};
  EXPECT_EQ(f.enactor->enact(allow_with(extend(5, proto::LimitHit::Budget), kNow + 60, 'd'), held),
            EnactResult(std::string(kKeptPrefix) + "the limits can't be read"));
  EXPECT_EQ(f.inbox->take_all().size(), 1u);
  // The held time is still recorded: 5 minutes is 300 seconds of budget extra.
  f.runtime->with([&](EnforcerRuntime& rt) { EXPECT_EQ(rt.extensions.budget_extra_secs(kNow), 300u); });
  EXPECT_EQ(f.enactor->enact(allow_with(extend(5, proto::LimitHit::Budget), kNow + 60, 'd'), held),
            EnactResult("already applied"));
  // Zero minutes gives "no effect" even in a held context and under a new id.
  EXPECT_EQ(f.enactor->enact(allow_with(extend(0, proto::LimitHit::Budget), kNow + 60, 'b'), held),
            EnactResult("no effect (0 minutes)"));
}

// Kept time is given while the grant itself would still be accepted: up to
// its expiry and the clock skew, one second later no more; a grant whose
// expiry is not known runs to the end of its UTC day.
TEST(KeptGrantInTerms, FollowsTheGrantsExpiry) {
  // With expiry kNow + 900, kNow + 1200 is still in terms and kNow + 1201 is not, which puts the
  // skew at 300 seconds. An expiry of 0 counts as unknown and is measured against kEod instead.
  struct Row {
    const char* name;
    std::uint64_t exp;
    std::uint64_t now;
    bool in_terms;
  };
  for (const auto& r : std::vector<Row>{{"before expiry", kNow + 900, kNow + 60, true},
                                        {"at the skew's end", kNow + 900, kNow + 1200, true},
                                        {"one second after", kNow + 900, kNow + 1201, false},
                                        {"the next morning", kNow + 900, kNow + 86400, false},
                                        {"unknown, before midnight", 0, kEod - 1, true},
                                        {"unknown, past midnight and the skew", 0, kEod + 601, false}})
    EXPECT_EQ(kept_grant_in_terms(PendingExtension{"g", std::nullopt, kNow, 5, proto::LimitHit::Budget, r.exp}, r.now),
              r.in_terms)
        << r.name;
}

// 600 seconds are used before the first extension and 300 more before the second. The baseline
// stays at (600, 600), so the second extension does not move it, while the extra grows to 2 × 10 ×
// 60 = 1200 seconds.
TEST(EnforcerRuntime, BudgetBaselineIsNotedOncePerDay) {
  Fixture f;
  const EnactContext ctx{kNow, kEod, std::nullopt, std::nullopt};
  f.runtime->with([&](EnforcerRuntime& rt) { rt.usage.credit_bucket(kNow, false, 600); });
  ASSERT_EQ(f.enactor->enact(allow_with(extend(10, proto::LimitHit::Budget), kNow + 60, '1'), ctx),
            EnactResult("extended"));
  f.runtime->with([&](EnforcerRuntime& rt) { rt.usage.credit_bucket(kNow, false, 300); });
  ASSERT_EQ(f.enactor->enact(allow_with(extend(10, proto::LimitHit::Budget), kNow + 60, '2'), ctx),
            EnactResult("extended"));
  f.runtime->with([&](EnforcerRuntime& rt) {
    EXPECT_EQ(rt.extensions.budget_baseline_secs(kNow), (std::pair<std::uint64_t, std::uint64_t>{600, 600}));
    EXPECT_EQ(rt.extensions.budget_extra_secs(kNow), 1200u);
  });
}

TEST(EnforcerRuntime, StartsFromReadableSnapshotsOnly) {
  TempDir dir;
  Journal journal;
  TestSystem system(dir.path(), journal);
  system.clock_.now = kNow;
  // A saved ledger with a 7-minute schedule extension is written where the runtime reads it,
  // beside a usage file that is not JSON.
  auto saved = schedule::ExtensionLedger::create("UTC", static_cast<std::int64_t>(kNow));
  saved.apply(static_cast<std::int64_t>(kNow), "old", 7, schedule::ExtensionTarget::Schedule);
  testing::spit(dir.path() / "extension.json", saved.snapshot());
  testing::spit(dir.path() / "usage.json", "{not json");
  auto rt = EnforcerRuntime::create(system, "UTC");
  // The readable ledger is restored (7 × 60 = 420 seconds), and the unreadable usage file leaves
  // usage starting at zero.
  EXPECT_EQ(rt.extensions.schedule_extra_secs(static_cast<std::int64_t>(kNow)), 420u);
  EXPECT_EQ(rt.usage.used_today(static_cast<std::int64_t>(kNow)), 0u);
  EXPECT_EQ(rt.tz, "UTC");
}

TEST(AppOpenEnactor, AcknowledgesOnlyAnAppOpenAllow) {
  AppOpenEnactor e;
  EXPECT_EQ(e.op(), proto::OpType::AppOpen);
  // An app.open allow is acknowledged without any action; a deny is a terminal error, and an allow
  // for another op is also refused.
  EXPECT_EQ(e.enact(allow_with(proto::GrantParams{proto::AppOpenGrantParams{"org.game", 5}}, kNow), {}),
            EnactResult("no enact — the apps clause carries the hold"));
  verify::VerifiedGrant deny;
  deny.op = proto::OpType::AppOpen;
  EXPECT_EQ(e.enact(deny, {}), EnactResult(std::unexpected(EnactError::terminal("not an app.open allow"))));
  EXPECT_FALSE(e.enact(allow_with(extend(5, proto::LimitHit::Budget), kNow), {}));
}

TEST(EnactorRegistry, TheLastRegisteredEnactorOfAnOpServes) {
  Journal journal;
  EnactorRegistry reg;
  auto first = std::make_unique<testing::ScriptedEnactor>(proto::OpType::AppOpen,
                                                          std::vector<EnactResult>{EnactResult("first")}, journal);
  auto second = std::make_unique<testing::ScriptedEnactor>(proto::OpType::AppOpen,
                                                           std::vector<EnactResult>{EnactResult("second")}, journal);
  reg.register_enactor(std::move(first));
  // The second AppOpen enactor replaces the first, and AppOpenEnactor, registered last, replaces
  // that one, so its detail is the one expected.
  reg.register_enactor(std::move(second));
  reg.register_enactor(std::make_unique<AppOpenEnactor>());
  // Built with a null runtime; this test only looks it up with find() and never enacts through it.
  reg.register_enactor(std::make_unique<TimeExtendEnactor>(nullptr));
  auto g = allow_with(proto::GrantParams{proto::AppOpenGrantParams{"org.game", 5}}, kNow);
  EXPECT_EQ(reg.enact(g, {}), EnactResult("no enact — the apps clause carries the hold"));
  g.op = proto::OpType::ExecAllow;
  // An op with no registered enactor gives the no_enactor error.
  EXPECT_EQ(reg.enact(g, {}), EnactResult(std::unexpected(EnactError::no_enactor())));
  EXPECT_EQ(reg.find(proto::OpType::TimeExtend)->op(), proto::OpType::TimeExtend);
}

TEST(TimeExtendEod, FollowsTheDeviceWideClauses) {
  constexpr std::int64_t k21h = 1797368400;  // 2026-12-15 21:00 UTC
  TempDir dir;
  Journal journal;
  TestSystem system(dir.path(), journal);
  // With no clauses stored, the end of day is UTC midnight: three hours after 21:00.
  EXPECT_EQ(enforcer_runtime::time_extend_eod(system, k21h), k21h + 3 * 3600);
  // New York is at 16:00: eight hours to its midnight.
  ASSERT_TRUE(system.clause_store().put_clause(1, 1, R"({"v":1,"tz":"America/New_York","issuedAt":1})"));
  EXPECT_EQ(enforcer_runtime::time_extend_eod(system, k21h), k21h + 8 * 3600);
  // Tokyo is at 06:00 next morning: eighteen hours, the later end wins.
  ASSERT_TRUE(system.clause_store().put_clause(2, 1, R"({"v":1,"tz":"Asia/Tokyo","issuedAt":1})"));
  EXPECT_EQ(enforcer_runtime::time_extend_eod(system, k21h), k21h + 18 * 3600);
  // A schedule that does not read counts as absent.
  ASSERT_TRUE(system.clause_store().put_clause(1, 2, R"({"v":1})"));
  EXPECT_EQ(enforcer_runtime::time_extend_eod(system, k21h), k21h + 18 * 3600);
}

}  // namespace
}  // namespace tavrin::spine
