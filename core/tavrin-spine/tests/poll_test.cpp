/*
 * Tests one broker poll pass. Each test delivers guardian-signed events through the harness relay
 * and checks how they are persisted, enacted, audited and announced: grants, releases, clauses,
 * usage syncs and curator lists. PollFixture builds a Harness with a single scripted TimeExtend
 * enactor and submits requests as uid 1000. Each test then signs events, wraps them to the device
 * at T and calls poll_once. The harness journal holds each step as a "persist", "enact", "audit"
 * or "notify" line, so tests check order by comparing journal lines after clearing what the setup
 * wrote. Further tests check how far the fetch cursor trails and a cancel racing a poll on another
 * thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_harness.hpp"
#include "tavrin/spine/enactors.hpp"

namespace tavrin::spine {
namespace {

using testing::Guardian;
using testing::Harness;
using testing::ScriptedEnactor;
namespace json = primitives::json;
namespace kinds = primitives::kinds;

// Fixture tests expect the harness clock to read T unless they move it; the first enactor
// context's now is checked against it.
constexpr std::uint64_t T = 1797328800;  // 2026-12-15 10:00 UTC
// 50400 seconds (14 hours) after T, the end of T's UTC day; the enactor context's eod must equal
// it.
constexpr std::int64_t kMidnight = 1797379200;

// The limitHit word "budget" comes back as proto::LimitHit::Budget in queued extensions, and
// minutes reach the runtime as seconds (20 becomes 1200).
json::Value extend_params(int minutes = 15) { return json::Value{{"minutesGranted", minutes}, {"limitHit", "budget"}}; }
// Used only by the EnactmentOutcomes row whose op has no registered enactor.
json::Value apk_params() {
  return json::Value{{"packageName", "com.example.game"}, {"signerCertSha256", std::string(64, 'a')},
                     {"source", "staged"}};
}

// The harness plus a non-owning pointer to its scripted enactor; the enactor itself is owned by
// the registry handed to the harness, so the pointer lives as long as h.
struct PollFixture {
  Harness h;
  ScriptedEnactor* enactor = nullptr;

  // The default script is a single success; tests that need retries or failures pass their own
  // list of results.
  explicit PollFixture(std::vector<EnactResult> script = {EnactResult("done")}) {
    EnactorRegistry reg;
    // The enactor writes into the harness journal, so its "enact" lines interleave with the
    // broker's own steps in one ordered list.
    auto e = std::make_unique<ScriptedEnactor>(proto::OpType::TimeExtend, std::move(script), h.journal);
    enactor = e.get();
    reg.register_enactor(std::move(e));
    // The registry is moved into the harness, so every enactor must be registered before build.
    h.build(std::move(reg));
  }

  // Submits with empty params and source path "/opt/game", which the enactor later sees as its
  // context's source_path; returns the first record status gives for the new id.
  RequestRecord submit(proto::OpType op = proto::OpType::TimeExtend) {
    auto id = h.broker->submit_as(1000, op, json::Value::object(), "/opt/game");
    EXPECT_TRUE(id);
    return h.broker->status(*id).at(0);
  }
  // Signs an inner event as the guardian and wraps it to the device.
  void deliver(std::uint16_t kind, std::string content, const Guardian* signer = nullptr) {
    // Only the inner event's signer varies; the outer wrap is always made by the harness guardian,
    // so a stranger's event arrives by the guardian's own route.
    const Guardian& g = signer ? *signer : h.guardian;
    // Signed and delivered at T, the harness clock's default.
    h.guardian.deliver(h.facade->relay(), h.machine, g.sign(kind, T, std::move(content)), T);
  }
  void grant(const RequestRecord& rec, proto::Decision d, json::Value params, const Guardian* signer = nullptr) {
    // The grant is valid from T-10 to T+600, which covers every clock value the tests move to (T,
    // T+30, T+60).
    deliver(kinds::kGrant, testing::grant_json(rec, d, std::move(params), T - 10, T + 600), signer);
  }
  void clause(proto::ClauseKind kind, std::optional<primitives::PubKey> subject, std::uint64_t issued, json::Value body,
              const Guardian* signer = nullptr) {
    deliver(kinds::kClause, testing::clause_json(kind, subject, issued, std::move(body)), signer);
  }
  // rfind at position 0 is a prefix test: keeps only lines that start with "audit".
  std::vector<std::string> audit_lines() {
    std::vector<std::string> out;
    for (const auto& l : h.journal.lines())
      if (l.rfind("audit", 0) == 0) out.push_back(l);
    return out;
  }
};

// Two transient failures then a success: all three attempts fall within one pass, between "notify
// enacting" and "persist enacted".
TEST(PollGrants, AllowedGrantIsPersistedThenEnactedThenAuditedThenNotified) {
  PollFixture f({std::unexpected(EnactError::transient("busy")), std::unexpected(EnactError::transient("busy")),
                 EnactResult("extended")});
  auto rec = f.submit();
  f.grant(rec, proto::Decision::Allow, extend_params());
  // Drops the submit and delivery lines so only this pass's steps are compared.
  f.h.journal.clear();
  // poll_once returns true only when a release was applied, as the PollReleases test shows, so a
  // grant pass yields false.
  EXPECT_FALSE(f.h.broker->poll_once());

  EXPECT_EQ(f.h.journal.lines(),
            (std::vector<std::string>{"persist enacting", "notify enacting", "enact", "enact", "enact",
                                      "persist enacted", "audit enacted time.extend", "notify enacted"}));
  // Whoever was told read the same state back.
  EXPECT_EQ(f.h.sink->seen_in_map, (std::vector<std::string>{"pending", "enacting", "enacted"}));
  const std::string key = rec.req_id.to_hex();
  EXPECT_EQ(f.h.state_of(key), RequestState::Enacted);
  auto disk = f.h.on_disk(key);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->state, RequestState::Enacted);
  // A successful enactment leaves the detail written at submission untouched.
  EXPECT_EQ(disk->detail, "waiting for approval");
  // One context per attempt, so three attempts leave three.
  ASSERT_EQ(f.enactor->contexts.size(), 3u);
  EXPECT_EQ(f.enactor->contexts[0].now, T);
  EXPECT_EQ(f.enactor->contexts[0].eod, kMidnight);
  EXPECT_EQ(f.enactor->contexts[0].source_path, "/opt/game");
  ASSERT_EQ(f.h.facade->audits.size(), 1u);
  // The audit is stamped with the clock at the pass, T.
  EXPECT_EQ(f.h.facade->audits[0].second, T);
}

// One row per way an allowed grant can end. A transient error is tried until the third call and
// then fails. A terminal error stops at once, even with a success next in the script. An op with
// no enactor fails without any call, yet is still audited once.
TEST(PollGrants, EnactmentOutcomes) {
  struct Row {
    const char* name;
    proto::OpType op;
    std::vector<EnactResult> script;
    RequestState end;
    std::size_t calls;
    std::string audit;
  };
  const std::vector<Row> rows = {
      {"succeeds", proto::OpType::TimeExtend, {EnactResult("ok")}, RequestState::Enacted, 1, "audit enacted time.extend"},
      {"transient three times",
       proto::OpType::TimeExtend,
       {std::unexpected(EnactError::transient("x"))},
       RequestState::Failed,
       3,
       "audit failed time.extend"},
      {"terminal at once",
       proto::OpType::TimeExtend,
       {std::unexpected(EnactError::terminal("no")), EnactResult("ok")},
       RequestState::Failed,
       1,
       "audit failed time.extend"},
      {"no enactor for the op", proto::OpType::InstallApk, {EnactResult("ok")}, RequestState::Failed, 0,
       "audit failed install.apk"},
  };
  for (const auto& row : rows) {
    // A fresh fixture per row keeps journals, audits and call counts from carrying over.
    PollFixture f(row.script);
    auto rec = f.submit(row.op);
    f.grant(rec, proto::Decision::Allow, row.op == proto::OpType::InstallApk ? apk_params() : extend_params());
    f.h.broker->poll_once();
    EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), row.end) << row.name;
    EXPECT_EQ(f.h.on_disk(rec.req_id.to_hex())->state, row.end) << row.name;
    // For the InstallApk row this is the TimeExtend enactor, which must stay at zero calls.
    EXPECT_EQ(f.enactor->calls, row.calls) << row.name;
    EXPECT_EQ(f.audit_lines(), std::vector<std::string>{row.audit}) << row.name;
  }
}

// An enactor that throws (a file too large for memory, say) ends its
// request "failed"; the pass goes on and nothing is left "enacting".
TEST(PollGrants, AnEnactorThatThrowsEndsTheRequestFailed) {
  // Its enact throws instead of returning an error, to show the exception is caught and not passed
  // to the caller.
  struct Throwing final : Enactor {
    proto::OpType op() const override { return proto::OpType::TimeExtend; }
    EnactResult enact(const verify::VerifiedGrant&, const EnactContext&) override { throw std::bad_alloc(); }
  };
  Harness h;
  EnactorRegistry reg;
  reg.register_enactor(std::make_unique<Throwing>());
  h.build(std::move(reg));
  auto id = h.broker->submit_as(1000, proto::OpType::TimeExtend, json::Value::object(), "/opt/game");
  ASSERT_TRUE(id);
  const RequestRecord rec = h.broker->status(*id).at(0);
  h.guardian.deliver(h.facade->relay(), h.machine,
                     h.guardian.sign(kinds::kGrant, T,
                                     testing::grant_json(rec, proto::Decision::Allow, extend_params(), T - 10, T + 600)),
                     T);
  bool released = true;
  // The pass must not propagate the exception, and with no release applied it still returns false.
  EXPECT_NO_THROW(released = h.broker->poll_once());
  EXPECT_FALSE(released);
  const std::string key = rec.req_id.to_hex();
  EXPECT_EQ(h.state_of(key), RequestState::Failed);
  ASSERT_TRUE(h.on_disk(key));
  EXPECT_EQ(h.on_disk(key)->state, RequestState::Failed);

  // Calling the registry directly shows where the exception becomes an error: it is turned into a
  // terminal EnactError with the message below.
  EnactorRegistry direct;
  direct.register_enactor(std::make_unique<Throwing>());
  // Only op is set, which is enough for the registry to find the throwing enactor.
  verify::VerifiedGrant g;
  g.op = proto::OpType::TimeExtend;
  auto r = direct.enact(g, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EnactError::Kind::Terminal);
  EXPECT_EQ(r.error().message(), "unexpected failure: std::bad_alloc");
}

// A deny writes, audits and notifies "denied" without any enact line, and its params may be null.
TEST(PollGrants, DenyIsAuditedOnceAndReplaysAreIgnored) {
  PollFixture f;
  auto denied = f.submit();
  f.grant(denied, proto::Decision::Deny, nullptr);
  f.h.journal.clear();
  f.h.broker->poll_once();
  EXPECT_EQ(f.h.journal.lines(), (std::vector<std::string>{"persist denied", "audit denied time.extend", "notify denied"}));
  EXPECT_EQ(f.h.state_of(denied.req_id.to_hex()), RequestState::Denied);

  // An allow for the denied request, and the same deny again on the next
  // passes (the cursor trails by two days): nothing happens.
  f.grant(denied, proto::Decision::Allow, extend_params());
  f.h.journal.clear();
  // The clock moves on, but the fetch cursor still trails by two days, so both later passes fetch
  // the first deny and the new allow again.
  f.h.system->clock_.now = T + 60;
  f.h.broker->poll_once();
  f.h.broker->poll_once();
  EXPECT_TRUE(f.h.journal.lines().empty());
  // Neither the late allow nor the replayed deny reached the enactor.
  EXPECT_EQ(f.enactor->calls, 0u);
}

// The second pass at T+30 fetches the same grant again; the record is already Enacted, so there is
// no second enactment and no second audit.
TEST(PollGrants, AnAllowedGrantSeenOnTwoPassesIsActedOnOnce) {
  PollFixture f;
  auto rec = f.submit();
  f.grant(rec, proto::Decision::Allow, extend_params());
  f.h.broker->poll_once();
  f.h.system->clock_.now = T + 30;
  f.h.broker->poll_once();
  EXPECT_EQ(f.enactor->calls, 1u);
  EXPECT_EQ(f.audit_lines().size(), 1u);
  EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), RequestState::Enacted);
}

// The inner event is signed by an unknown key; the broker ignores it before writing anything, not
// even a persist line.
TEST(PollGrants, AGrantNotFromTheGuardianChangesNothing) {
  PollFixture f;
  auto rec = f.submit();
  Guardian stranger("stranger");
  f.grant(rec, proto::Decision::Allow, extend_params(), &stranger);
  f.h.journal.clear();
  f.h.broker->poll_once();
  EXPECT_TRUE(f.h.journal.lines().empty());
  EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), RequestState::Pending);
  // The request id is not used up: the guardian's own answer still counts.
  f.grant(rec, proto::Decision::Allow, extend_params());
  f.h.broker->poll_once();
  EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), RequestState::Enacted);
}

// Uses the real TimeExtendEnactor over a shared runtime in UTC; the inbox is shared between the
// enactor and the test, so the test can read what was queued.
TEST(PollGrants, TheRealTimeExtendEnactorQueuesForTheMainLoop) {
  Harness h;
  h.system->clock_.now = T;
  auto runtime = make_shared_runtime(EnforcerRuntime::create(*h.system, "UTC"));
  auto inbox = std::make_shared<ExtensionInbox>();
  auto enactor = std::make_unique<TimeExtendEnactor>(runtime);
  enactor->with_inbox(inbox);
  EnactorRegistry reg;
  reg.register_enactor(std::move(enactor));
  // A second enactor for another op sits in the registry to show routing by op.
  reg.register_enactor(std::make_unique<AppOpenEnactor>());
  h.build(std::move(reg));
  // No source path here, which shows up as nullopt in the queued extension.
  auto id = h.broker->submit_as(1000, proto::OpType::TimeExtend, json::Value::object(), std::nullopt);
  ASSERT_TRUE(id);
  auto rec = h.broker->status(*id).at(0);
  h.guardian.deliver(h.facade->relay(), h.machine,
                     h.guardian.sign(kinds::kGrant, T,
                                     testing::grant_json(rec, proto::Decision::Allow, extend_params(20), T - 5, T + 900)),
                     T);
  h.broker->poll_once();
  EXPECT_EQ(h.state_of(*id), RequestState::Enacted);
  // The queued entry carries the request id, time T, the 20 granted minutes, the limit kind and
  // the grant's own expiry T+900.
  EXPECT_EQ(inbox->take_all(),
            (std::vector<PendingExtension>{{*id, std::nullopt, T, 20, proto::LimitHit::Budget, T + 900}}));
  // 20 minutes × 60 = 1200 seconds of extra budget at T.
  runtime->with([&](EnforcerRuntime& rt) { EXPECT_EQ(rt.extensions.budget_extra_secs(T), 1200u); });
}

// A grant whose time cannot be used yet (the child is locked for limits
// that cannot be read) is recorded and queued all the same, but the
// guardian hears "locked", not "enacted", and the bus is told why it waits.
// Once the main loop says the time is in use, the request is plainly
// enacted, with its own audit; once it says the grant ran out unused, it is
// "expired" with the reason, and the guardian hears "failed", never
// "enacted".
TEST(PollGrants, ATimeGrantThatCannotBeUsedYetIsKeptForLaterAndSaysWhy) {
  // Two endings for a held grant: a "given" row settled as kept, and a "lapsed" row settled as
  // lapsed with a reason.
  struct Row {
    const char* name;
    bool lapsed;
    RequestState state;
    std::optional<std::string> detail;
    const char* audit;
  };
  for (const auto& row : std::vector<Row>{{"given", false, RequestState::Enacted, std::nullopt, "enacted"},
                                          {"lapsed", true, RequestState::Expired, "it ran out", "failed"}}) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.system->clock_.now = T;
    auto runtime = make_shared_runtime(EnforcerRuntime::create(*h.system, "UTC"));
    auto inbox = std::make_shared<ExtensionInbox>();
    auto enactor = std::make_unique<TimeExtendEnactor>(runtime);
    enactor->with_inbox(inbox);
    EnactorRegistry reg;
    reg.register_enactor(std::move(enactor));
    h.build(std::move(reg));
    // Setting a reason on the hold makes the broker keep the grant: the state is still Enacted,
    // but kept is set, the detail is the reason and the audit outcome is "locked".
    auto hold = std::make_shared<GrantHold>();
    hold->set("the limits can't be read");
    // Must be attached before the grant is polled for the hold to apply.
    h.broker->hold_time_with(hold);
    auto id = h.broker->submit_as(1000, proto::OpType::TimeExtend, json::Value::object(), std::nullopt);
    ASSERT_TRUE(id);
    auto rec = h.broker->status(*id).at(0);
    h.guardian.deliver(h.facade->relay(), h.machine,
                       h.guardian.sign(kinds::kGrant, T,
                                       testing::grant_json(rec, proto::Decision::Allow, extend_params(5), T - 5, T + 900)),
                       T);
    // The first pass audits once, with outcome "locked".
    h.broker->poll_once();
    auto now = h.broker->status(*id).at(0);
    EXPECT_EQ(now.state, RequestState::Enacted);
    EXPECT_TRUE(now.kept);
    EXPECT_EQ(now.detail, "the limits can't be read");
    ASSERT_EQ(h.facade->audits.size(), 1u);
    EXPECT_EQ(h.facade->audits[0].first, (primitives::Tags{{"outcome", "locked"}, {"op", "time.extend"}}));
    // Nothing is lost: the time waits in the inbox for the main loop, with
    // the grant's own expiry.
    EXPECT_EQ(inbox->take_all(),
              (std::vector<PendingExtension>{{*id, std::nullopt, T, 5, proto::LimitHit::Budget, T + 900}}));
    // It survives a reload from the store.
    auto stored = RequestRecord::from_json(now.to_json());
    // from_json(to_json()) stands in for a reload from the store; kept must survive it.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->kept);

    // Both settle calls run at T+60, so the second audit is stamped T+60.
    if (row.lapsed)
      h.broker->settle_lapsed({*id, std::string(64, 'e')}, T + 60, "it ran out");
    else
      h.broker->settle_kept({*id, std::string(64, 'e')}, T + 60);
    now = h.broker->status(*id).at(0);
    EXPECT_EQ(now.state, row.state);
    // Settling clears kept in either case.
    EXPECT_FALSE(now.kept);
    EXPECT_EQ(now.detail, row.detail);
    ASSERT_EQ(h.facade->audits.size(), 2u);
    EXPECT_EQ(h.facade->audits[1], (std::pair<primitives::Tags, std::uint64_t>{
                                       {{"outcome", row.audit}, {"op", "time.extend"}}, T + 60}));
    // The bus sink's latest update names this request and its final state.
    EXPECT_EQ(h.sink->updates.back(), (std::pair<std::string, RequestState>{*id, row.state}));
    // Settled once: a second word, of either kind, changes nothing.
    h.broker->settle_kept({*id}, T + 90);
    h.broker->settle_lapsed({*id}, T + 90, "again");
    EXPECT_EQ(h.facade->audits.size(), 2u);
    EXPECT_EQ(h.broker->status(*id).at(0).state, row.state);
  }
}

// Rows: a release issued exactly at the pairing time applies; one issued a second earlier does
// not; one addressed to another machine does not.
TEST(PollReleases, AppliedFromThePairingTimeOnAndEndsThePass) {
  struct Row {
    std::uint64_t issued;
    bool mine;
    bool applied;
  };
  for (const auto& row : std::vector<Row>{{T - 100, true, true}, {T - 101, true, false}, {T - 100, false, false}}) {
    PollFixture f;
    // The pairing file is written before polling; an applied release must delete it.
    testing::spit(f.h.dir.path() / "pairing.json", "{\"paired_at\":" + std::to_string(T - 100) + "}");
    // Child clause code 1 for the paired child, the code the clause tests route schedules to; an
    // applied release must remove it.
    ASSERT_TRUE(f.h.system->child_clause_store().put_child_clause(f.h.child.to_hex(), 1, 5, "{}"));
    auto rec = f.submit();
    f.grant(rec, proto::Decision::Allow, extend_params());
    proto::ReleasePayload rel;
    rel.machine = row.mine ? f.h.machine : testing::pub_of(testing::secret_for("other machine"));
    rel.issued_at = row.issued;
    f.deliver(kinds::kRelease, rel.to_json());

    // poll_once reports whether a release was applied.
    EXPECT_EQ(f.h.broker->poll_once(), row.applied) << row.issued;
    const bool paired = std::filesystem::exists(f.h.dir.path() / "pairing.json");
    // The read itself must succeed; the inner optional tells whether the clause survived.
    const auto kept = f.h.system->child_clause_store().get_child_clause(f.h.child.to_hex(), 1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(paired, !row.applied);
    EXPECT_EQ(kept->has_value(), !row.applied);
    if (row.applied) {
      ASSERT_EQ(f.h.facade->audits.size(), 1u);
      EXPECT_EQ(f.h.facade->audits[0].first,
                (primitives::Tags{{"event", "release-applied"}, {"issued_at", std::to_string(T - 100)}}));
      EXPECT_EQ(f.h.facade->audits[0].second, T);
      // Nothing after the release: no other poll, no grant, no cursor move.
      EXPECT_EQ(f.h.facade->polls.size(), 1u);
      EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), RequestState::Pending);
      EXPECT_EQ(f.h.broker->since(), 0u);
    } else {
      // When the release is ignored the pass goes on and the grant is enacted as usual.
      EXPECT_EQ(f.h.state_of(rec.req_id.to_hex()), RequestState::Enacted);
    }
  }
}

// Routing rules shown by the table: a content clause without subject goes to the device-wide
// store; with a subject it goes to that child. Schedule, gift and maintenance clauses without
// subject go to the paired child. An apps clause with a sibling's key goes to that sibling.
TEST(PollClauses, RoutedByKindAndSubject) {
  PollFixture f;
  const auto other = testing::pub_of(testing::secret_for("sibling"));
  const std::string mine = f.h.child.to_hex();
  struct Row {
    proto::ClauseKind kind;
    std::optional<primitives::PubKey> subject;
    // A null child selects the device-wide store.
    std::optional<std::string> child;  // none: the device-wide store
    std::uint16_t code;
  };
  const std::vector<Row> rows = {
      {proto::ClauseKind::Content, std::nullopt, std::nullopt, 3},
      {proto::ClauseKind::Content, other, other.to_hex(), 3},
      {proto::ClauseKind::Schedule, std::nullopt, mine, 1},
      {proto::ClauseKind::Apps, other, other.to_hex(), 4},
      {proto::ClauseKind::Gift, std::nullopt, mine, 12},
      {proto::ClauseKind::Maintenance, std::nullopt, mine, 11},
  };
  // Rows get issuedAt 101 to 106 in order, and the body echoes the number as n so each stored
  // record can be matched to its row.
  std::uint64_t issued = 100;
  for (const auto& row : rows) {
    ++issued;
    f.clause(row.kind, row.subject, issued, json::Value{{"v", 1}, {"n", issued}});
  }
  Guardian stranger("stranger");
  // A budget clause from a stranger must not be stored.
  f.clause(proto::ClauseKind::Budget, std::nullopt, 500, json::Value{{"v", 1}}, &stranger);
  f.h.broker->poll_once();

  // Reads from the child store when a child is given, otherwise from the device-wide store; a
  // failed read is a test error, a missing clause is nullopt.
  auto get = [&](const std::optional<std::string>& child, std::uint16_t code) -> std::optional<sys::ClauseRec> {
    auto r = child ? f.h.system->child_clause_store().get_child_clause(*child, code)
                   : f.h.system->clause_store().get_clause(code);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  issued = 100;
  for (const auto& row : rows) {
    ++issued;
    auto rec = get(row.child, row.code);
    ASSERT_TRUE(rec) << row.code;
    EXPECT_EQ(rec->issued_at, issued);
    // The stored JSON lists n before v, not in the order the body was built.
    EXPECT_EQ(rec->json, "{\"n\":" + std::to_string(issued) + ",\"v\":1}");
  }
  EXPECT_FALSE(get(mine, 3));               // a content clause without subject is device-wide
  EXPECT_FALSE(get(std::nullopt, 1));       // a schedule never is
  EXPECT_FALSE(get(mine, 2));               // not from the guardian

  // The same issuedAt again is not newer; a later one replaces.
  f.clause(proto::ClauseKind::Schedule, std::nullopt, 103, json::Value{{"v", 2}});
  f.h.broker->poll_once();
  EXPECT_EQ(get(mine, 1)->json, "{\"n\":103,\"v\":1}");
  f.clause(proto::ClauseKind::Schedule, std::nullopt, 104, json::Value{{"v", 2}});
  f.h.broker->poll_once();
  EXPECT_EQ(get(mine, 1)->json, "{\"v\":2}");
}

// A usage sync is stored under the subject's key with code 100, issued_at taken from ts and the
// payload JSON unchanged.
TEST(PollUsageSyncs, StoredUnderTheirSubject) {
  PollFixture f;
  const auto other = testing::pub_of(testing::secret_for("sibling"));
  proto::UsageSyncPayload u;
  u.subject = other;
  u.ts = T - 5;
  u.day_key = "2026-12-15";
  u.spent_elsewhere_today_secs = 600;
  f.deliver(kinds::kUsageSync, u.to_json());
  f.h.broker->poll_once();
  auto rec = f.h.system->child_clause_store().get_child_clause(other.to_hex(), 100);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->issued_at, T - 5);
  EXPECT_EQ((*rec)->json, u.to_json());
}

// The facade is primed with one curator list; the test checks when the broker asks for it.
TEST(PollCurators, AsksOnlyForWellFormedCuratorKeys) {
  PollFixture f;
  const auto curator = testing::pub_of(testing::secret_for("curator"));
  transport::FetchedCuratorList fetched;
  fetched.list_id = "kids";
  fetched.list.curator = curator.to_hex();
  fetched.author = curator;
  fetched.created_at = 777;
  f.h.facade->curator_answer = {fetched};

  // No content clause, then one without a usable curator: nothing is asked.
  f.h.broker->poll_once();
  ASSERT_TRUE(f.h.system->clause_store().put_clause(
      3, 1, R"({"v":1,"posture":"allowlist","ageTier":"young","curators":["zz"],"issuedAt":1})"));
  f.h.broker->poll_once();
  EXPECT_TRUE(f.h.facade->curator_queries.empty());

  // The third clause adds a real key alongside "zz"; only the real key is asked for.
  ASSERT_TRUE(f.h.system->clause_store().put_clause(
      3, 2,
      R"({"v":1,"posture":"allowlist","ageTier":"young","curators":["zz",")" + curator.to_hex() +
          R"("],"issuedAt":2})"));
  f.h.broker->poll_once();
  ASSERT_EQ(f.h.facade->curator_queries.size(), 1u);
  EXPECT_EQ(f.h.facade->curator_queries[0].first, std::vector<primitives::PubKey>{curator});
  // The curator query asks from 0.
  EXPECT_EQ(f.h.facade->curator_queries[0].second, 0u);
  auto lists = f.h.system->curator_store().all_lists();
  ASSERT_TRUE(lists);
  EXPECT_EQ(*lists, std::vector<std::string>{fetched.list.to_text()});
  // The list is also written to a file named by curator key and list id.
  EXPECT_TRUE(std::filesystem::exists(
      f.h.system->real_.real_curator_store().file(curator.to_hex() + ":kids")));
}

// 172800 is two days of seconds. At 100000 the cursor is held at 0 rather than going below the
// epoch.
TEST(PollCursor, TrailsTheLastCompletedPassByTwoDays) {
  PollFixture f;
  f.h.system->clock_.now = 100000;  // less than two days after the epoch
  f.h.broker->poll_once();
  EXPECT_EQ(f.h.broker->since(), 0u);
  f.h.system->clock_.now = T;
  f.h.broker->poll_once();
  EXPECT_EQ(f.h.broker->since(), T - 172800);
  f.h.system->clock_.now = T + 10;
  f.h.broker->poll_once();
  std::vector<std::uint64_t> since_of_grant_polls;
  for (const auto& [kind, since] : f.h.facade->polls)
    if (kind == kinds::kGrant) since_of_grant_polls.push_back(since);
  // Each pass fetches from the cursor left by the previous one: 0 (initial), 0 (set at 100000),
  // then T-172800.
  EXPECT_EQ(since_of_grant_polls, (std::vector<std::uint64_t>{0, 0, T - 172800}));
}

// A cancel racing a grant: whichever wins, the record's file is written by
// one writer at a time, reads back, and agrees with the map.
TEST(BrokerConcurrency, CancelRacingAGrantLeavesAWholeRecord) {
  // Forty rounds give the two threads varied interleavings.
  for (int round = 0; round < 40; ++round) {
    PollFixture f;
    auto rec = f.submit();
    f.grant(rec, proto::Decision::Allow, extend_params());
    const std::string key = rec.req_id.to_hex();
    std::atomic<bool> cancelled{false};
    std::thread poller([&] { f.h.broker->poll_once(); });
    std::thread canceller([&] { cancelled = f.h.broker->cancel_as(1000, key); });
    poller.join();
    canceller.join();
    // The pending store never saw two writes at once.
    EXPECT_EQ(f.h.system->pending_.max_inflight_, 1);
    auto disk = f.h.on_disk(key);
    ASSERT_TRUE(disk);
    const auto state = f.h.state_of(key);
    EXPECT_EQ(disk->state, state);
    // Either the poll or the cancel may win, but the file and the map must agree.
    EXPECT_TRUE(state == RequestState::Enacted || state == RequestState::Cancelled) << request_state_word(state);
    // A new broker over the same files still finds the record.
    auto again = f.h.system->pending_.real().list();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin::spine
