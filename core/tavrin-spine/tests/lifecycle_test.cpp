/*
 * Tests how RequestRecord is written to and read from JSON, and lifecycle::transition, which maps
 * a record's state and an event to a new state and an ordered list of effects. It also checks
 * which states are terminal, the tag order of audit records, the status payload built by
 * status_emit, and that the device pairing code comes from the machine's signing key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrin/spine/lifecycle.hpp"

namespace tavrin::spine {
namespace {

namespace json = primitives::json;

const std::string kId(64, 'a');
const std::string kNonce(64, 'b');

// The sample is a pending time.extend with no detail, source path or caller uid, which is the
// minimum the writer must handle.
RequestRecord sample() {
  RequestRecord r;
  r.req_id = *primitives::ReqId::from_hex(kId);
  r.nonce = *primitives::Nonce::from_hex(kNonce);
  r.op = proto::OpType::TimeExtend;
  r.state = RequestState::Pending;
  r.created_at = 1700000000;
  return r;
}

TEST(RequestRecordJson, WritesNullsForDetailAndPathAndLeavesOutAbsentUid) {
  // Absent detail and source_path are written as null, while an absent caller_uid is left out
  // entirely.
  EXPECT_EQ(sample().to_json(), "{\"req_id\":\"" + kId + "\",\"nonce\":\"" + kNonce +
                                    "\",\"op\":\"time.extend\",\"state\":\"pending\",\"created_at\":1700000000,"
                                    "\"detail\":null,\"source_path\":null}");
  auto full = sample();
  full.detail = "waiting for approval";
  full.source_path = "/home/kid/game";
  full.caller_uid = 1000;
  full.state = RequestState::Cancelled;
  EXPECT_EQ(full.to_json(), "{\"req_id\":\"" + kId + "\",\"nonce\":\"" + kNonce +
                                "\",\"op\":\"time.extend\",\"state\":\"cancelled\",\"created_at\":1700000000,"
                                "\"detail\":\"waiting for approval\",\"source_path\":\"/home/kid/game\","
                                "\"caller_uid\":1000}");
  // Reading the written text back must give an equal record, so the writer and reader agree on
  // every field.
  auto back = RequestRecord::from_json(full.to_json());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

TEST(RequestRecordJson, ReadingRules) {
  const std::string head = "\"req_id\":\"" + kId + "\",\"nonce\":\"" + kNonce + "\",\"op\":\"app.open\",";
  struct Case {
    std::string text;
    bool reads;
    std::string error_part;  // a fragment of the error when refused
  };
  // From the cases: a null caller_uid reads as absent, and key order and unknown keys are ignored.
  // The parser refuses "granted" as a stored state, a missing or repeated created_at, upper-case
  // hex in the id, an unknown op, and a negative uid.
  const std::vector<Case> cases = {
      {"{" + head + "\"state\":\"enacted\",\"created_at\":5,\"caller_uid\":null}", true, ""},
      {"{" + head + "\"state\":\"rejected\",\"created_at\":5}", true, ""},
      {"{\"created_at\":5,\"zzz\":[1],\"state\":\"expired\"," + head.substr(0, head.size() - 1) + "}", true, ""},
      {"{" + head + "\"state\":\"granted\",\"created_at\":5}", false, "granted"},
      {"{" + head + "\"state\":\"pending\"}", false, "missing field `created_at`"},
      {"{" + head + "\"state\":\"pending\",\"created_at\":5,\"created_at\":6}", false, "duplicate field `created_at`"},
      {"{\"req_id\":\"" + std::string(64, 'A') + "\",\"nonce\":\"" + kNonce +
           "\",\"op\":\"app.open\",\"state\":\"pending\",\"created_at\":5}",
       false, ""},
      {"{" + head.substr(0, head.find("\"op\"")) + "\"op\":\"app.close\",\"state\":\"pending\",\"created_at\":5}",
       false, "app.close"},
      {"{" + head + "\"state\":\"pending\",\"created_at\":5,\"caller_uid\":-1}", false, ""},
  };
  for (const auto& c : cases) {
    auto r = RequestRecord::from_json(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
    if (r) {
      // None of the accepted texts gives a real uid, so every record that parses has none.
      EXPECT_FALSE(r->caller_uid) << c.text;
    }
  }
  // Key order and unknown keys do not matter.
  auto a = RequestRecord::from_json("{" + head + "\"state\":\"pending\",\"created_at\":5,\"detail\":\"x\"}");
  auto b = RequestRecord::from_json("{\"detail\":\"x\",\"extra\":{},\"created_at\":5,\"state\":\"pending\"," +
                                    head.substr(0, head.size() - 1) + "}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// grant(false) leaves the outcome at its default, which the lifecycle treats as a deny.
verify::VerifiedGrant grant(bool allow) {
  verify::VerifiedGrant g;
  g.op = proto::OpType::TimeExtend;
  g.req_id = *primitives::ReqId::from_hex(kId);
  g.exp = 100;
  if (allow) g.outcome = verify::GrantOutcome::allow(proto::GrantParams{proto::TimeExtendGrantParams{15, proto::LimitHit::Budget, {}}});
  return g;
}

// Effects as short words, to compare whole lists.
std::vector<std::string> words(const std::vector<lifecycle::Effect>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    if (std::holds_alternative<lifecycle::effect::Enact>(e)) out.push_back("enact");
    if (const auto* a = std::get_if<lifecycle::effect::Audit>(&e))
      out.push_back("audit " + std::string(audit_outcome_word(a->outcome)) + " " + std::string(proto::op::wire(a->op)));
    if (std::holds_alternative<lifecycle::effect::NotifyUpdated>(e)) out.push_back("notify");
    if (std::holds_alternative<lifecycle::effect::Persist>(e)) out.push_back("persist");
  }
  return out;
}

TEST(Lifecycle, TransitionTable) {
  using S = RequestState;
  const lifecycle::Event allow = lifecycle::event::Grant{grant(true)};
  const lifecycle::Event deny = lifecycle::event::Grant{grant(false)};
  const lifecycle::Event ok = lifecycle::event::EnactSucceeded{};
  const lifecycle::Event bad = lifecycle::event::EnactFailed{};
  const lifecycle::Event kept = lifecycle::event::EnactKept{};
  const lifecycle::Event in_effect = lifecycle::event::KeptInEffect{};
  struct Row {
    S from;
    const lifecycle::Event* ev;
    S to;
    std::vector<std::string> effects;
  };
  // Only Pending takes a grant and only Enacting takes an enact result; events that do not fit the
  // state leave it unchanged with no effects. Every change ends with notify then persist. A kept
  // result audits as "locked" but still lands in Enacted, and a later KeptInEffect audits
  // "enacted" without changing the state.
  const std::vector<Row> rows = {
      {S::Pending, &deny, S::Denied, {"audit denied time.extend", "notify", "persist"}},
      {S::Pending, &allow, S::Enacting, {"enact", "notify", "persist"}},
      {S::Enacting, &ok, S::Enacted, {"audit enacted time.extend", "notify", "persist"}},
      {S::Enacting, &bad, S::Failed, {"audit failed time.extend", "notify", "persist"}},
      {S::Pending, &ok, S::Pending, {}},
      {S::Pending, &bad, S::Pending, {}},
      {S::Enacting, &allow, S::Enacting, {}},
      {S::Denied, &allow, S::Denied, {}},
      {S::Denied, &deny, S::Denied, {}},
      {S::Enacted, &ok, S::Enacted, {}},
      {S::Cancelled, &allow, S::Cancelled, {}},
      {S::Failed, &bad, S::Failed, {}},
      // Recorded but waiting: the guardian hears "locked"; once in effect,
      // "enacted".
      {S::Enacting, &kept, S::Enacted, {"audit locked time.extend", "notify", "persist"}},
      {S::Enacted, &in_effect, S::Enacted, {"audit enacted time.extend", "notify", "persist"}},
      {S::Pending, &kept, S::Pending, {}},
      {S::Pending, &in_effect, S::Pending, {}},
      {S::Failed, &in_effect, S::Failed, {}},
  };
  for (const auto& row : rows) {
    auto rec = sample();
    rec.state = row.from;
    rec.detail = "waiting for approval";
    auto step = lifecycle::transition(rec, *row.ev);
    // The starting state's word labels any failure, since the rows carry no names.
    EXPECT_EQ(step.state, row.to) << request_state_word(row.from);
    EXPECT_EQ(words(step.effects), row.effects) << request_state_word(row.from);
  }
}

TEST(Lifecycle, TerminalStates) {
  // Only Pending and Enacting can still change; the other six states are terminal.
  for (auto s : {RequestState::Pending, RequestState::Enacting}) EXPECT_FALSE(is_terminal(s));
  for (auto s : {RequestState::Enacted, RequestState::Denied, RequestState::Failed, RequestState::Rejected,
                 RequestState::Expired, RequestState::Cancelled})
    EXPECT_TRUE(is_terminal(s));
}

TEST(Audit, TagsAreOutcomeThenOp) {
  // Tags list the outcome first and then the op's wire name.
  EXPECT_EQ((AuditRecord{AuditOutcome::Denied, proto::OpType::TimeExtend}.tags()),
            (primitives::Tags{{"outcome", "denied"}, {"op", "time.extend"}}));
  EXPECT_EQ((AuditRecord{AuditOutcome::Thawed, proto::OpType::InstallFlatpak}.tags()),
            (primitives::Tags{{"outcome", "thawed"}, {"op", "install.flatpak"}}));
}

TEST(StatusEmit, FillsOnlyItsKeys) {
  const auto subject = *primitives::PubKey::from_hex(std::string(64, '1'));
  const auto machine = *primitives::PubKey::from_hex(std::string(64, '2'));
  schedule::Remaining rem;
  // Negative values are clamped in the payload: -30 schedule seconds and -1 effective seconds are
  // both written as 0.
  rem.schedule_left_secs = -30;
  rem.budget_left_secs = 900;
  rem.effective_secs = -1;
  // The arguments after the keys are the timestamp, the remaining time, the seconds used today,
  // the optional seconds used this week, the day key, the optional week key and the source; the
  // optional ones that are absent are left out of the JSON.
  auto p = status_emit::build_status(subject, machine, 1700000000, rem, 120, std::nullopt, "2026-12-15", std::nullopt,
                                     PolicySource::DeviceOnly);
  EXPECT_EQ(p.to_json(), "{\"v\":1,\"subject\":\"" + std::string(64, '1') + "\",\"machine\":\"" +
                             std::string(64, '2') +
                             "\",\"ts\":1700000000,\"dayKey\":\"2026-12-15\",\"usedTodaySecs\":120,"
                             "\"windowLeftSecs\":0,\"quotaLeftSecs\":900,\"effectiveSecs\":0,\"locked\":false,"
                             "\"source\":\"device-only\"}");
  rem.locked = true;
  rem.reason = schedule::LockReason::Budget;
  // Once locked with a reason, lockReason is written straight after locked, and the week fields
  // are filled from the optional arguments.
  p = status_emit::build_status(subject, machine, 1, rem, 0, 3600, "d", "w", PolicySource::Guardian);
  EXPECT_EQ(p.lock_reason, proto::StatusLockReason::Budget);
  EXPECT_NE(p.to_json().find("\"locked\":true,\"lockReason\":\"budget\",\"source\":\"guardian\""), std::string::npos);
  EXPECT_EQ(p.used_week_secs, 3600u);
  EXPECT_EQ(p.week_key, "w");
}

TEST(DeviceCode, IsTheSigningKey) {
  const auto secret = crypto::sha256("machine");
  // The code is the hex of the x-only public key derived from the secret.
  auto code = device_code::device_pairing_code(secret);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, primitives::ids::to_hex(*crypto::xonly_pubkey(secret)));
  EXPECT_FALSE(device_code::device_pairing_code(crypto::Bytes32{}));
}

}  // namespace
}  // namespace tavrin::spine
