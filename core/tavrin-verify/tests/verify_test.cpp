/*
 * Table-driven tests of the verifier for four signed event types: grants, clauses, usage syncs and
 * releases. They also test the envelope's id and signature checks. Each row signs an event with a
 * fixed guardian key, may change the payload, signer, kind or bytes, and compares the result or
 * error kind. The grant tests also inspect the fake replay store: only accepted grants are
 * recorded, under their request id, with expiry exp + 300 capped at the maximum, and a store error
 * passes through unchanged. Several rows fix the order of checks; for example, a malformed payload
 * is reported ahead of a bad signature.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/verify/verify.hpp"

namespace tavrin::verify {
namespace {

namespace kinds = primitives::kinds;
using proto::ClauseKind;
using proto::OpType;
using testing::FakeConsumedStore;
using testing::pubkey_of;
using testing::secret;
using testing::signed_event;

const auto kGuardianSk = secret(0x11);
const auto kOtherSk = secret(0x22);
const auto kGuardian = pubkey_of(kGuardianSk);
// Never signs anything; its hex only names the machine that release payloads must match.
const auto kMachine = *primitives::PubKey::from_hex(std::string(64, 'd'));
// Verification clock for grants and releases; good_grant sets ts and exp relative to it.
constexpr std::uint64_t kNow = 1'800'000'000;
// Largest timestamp, for rows that test what happens when a value would go past the top of the
// range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const auto kReq = *primitives::ReqId::from_hex(std::string(64, 'a'));
const auto kNonce = *primitives::Nonce::from_hex(std::string(64, 'b'));

// ---------------------------------------------------------------- grants

struct GrantCase {
  explicit GrantCase(proto::GrantPayload p) : payload(std::move(p)) {}
  proto::GrantPayload payload;
  std::string content_override;  // used instead of the payload when set
  std::uint16_t kind = kinds::kGrant;
  crypto::Bytes32 signer = kGuardianSk;
  // Runs on the event after signing, so it can break the id or the signature.
  std::function<void(primitives::NostrEvent&)> tamper;
  // What the verifier is told to expect: the guardian, request id, nonce, current time and op.
  // Rows edit it to cause mismatches.
  GrantExpectation expect{kGuardian, kReq, kNonce, kNow, OpType::TimeExtend};
};

// A grant that passes every check at kNow. It is issued 10 s before kNow, expires an hour after,
// and carries time-extend params that parse.
proto::GrantPayload good_grant() {
  proto::GrantPayload g;
  g.op = OpType::TimeExtend;
  g.req_id = kReq;
  g.nonce = kNonce;
  g.decision = proto::Decision::Allow;
  g.ts = kNow - 10;
  g.exp = kNow + 3600;
  g.params = primitives::json::parse_value(R"({"minutesGranted":15,"limitHit":"budget"})").value();
  return g;
}

primitives::NostrEvent grant_event(const GrantCase& c) {
  auto content = c.content_override.empty() ? c.payload.to_json() : c.content_override;
  // created_at keeps its default, so the envelope time stays separate from the payload's ts and
  // exp.
  auto e = signed_event(c.signer, c.kind, content);
  if (c.tamper) c.tamper(e);
  return e;
}

// Turns a result into a short label, so each table row compares success or an error kind as one
// string; a kind not listed gives "?".
std::string name_of(const std::expected<VerifiedGrant, GrantVerifyError>& r) {
  if (r) return r->outcome.is_allow() ? "ok allow" : "ok deny";
  using K = GrantVerifyError::Kind;
  switch (r.error().kind()) {
    case K::Store: return "Store";
    case K::Malformed: return "Malformed";
    case K::BadId: return "BadId";
    case K::BadSignature: return "BadSignature";
    case K::NotGuardian: return "NotGuardian";
    case K::OpMismatch: return "OpMismatch";
    case K::ReqIdMismatch: return "ReqIdMismatch";
    case K::NonceMismatch: return "NonceMismatch";
    case K::Expired: return "Expired";
    case K::FromFuture: return "FromFuture";
    case K::BadWindow: return "BadWindow";
    case K::Replayed: return "Replayed";
  }
  return "?";
}

TEST(VerifyGrant, BoundaryTable) {
  // Each row starts from the good grant and applies one change.
  auto with = [](auto change) {
    GrantCase c{good_grant()};
    change(c);
    return c;
  };
  auto flip_content = [](primitives::NostrEvent& e) { e.content += " "; };  // still a valid grant text
  // Recomputes the id for the new content, so only the signature, made for the old id, is stale.
  auto fresh_id_stale_sig = [](primitives::NostrEvent& e) {
    e.content += " ";
    e.id = crypto::event::compute_id(e);
  };
  auto bad_sig_byte = [](primitives::NostrEvent& e) { e.sig.bytes[10] ^= 1; };

  struct Row {
    const char* name;
    GrantCase c;
    const char* want;
  } rows[] = {
      {"well formed allow", with([](GrantCase&) {}), "ok allow"},
      {"wrong event kind", with([](GrantCase& c) { c.kind = kinds::kClause; }), "Malformed"},
      {"content not JSON", with([](GrantCase& c) { c.content_override = "not json"; }), "Malformed"},
      {"version 2", with([](GrantCase& c) { c.payload.v = 2; }), "Malformed"},
      {"allow with bad params and a bad signature: payload first",
       with([&](GrantCase& c) {
         // Payload problems are found before the signature, so this row reports Malformed even
         // though its signature is also broken.
         c.payload.params = "nonsense";
         c.tamper = bad_sig_byte;
       }),
       "Malformed"},
      {"deny with nonsense params", with([](GrantCase& c) {
         // A deny is accepted even with params that make an allow Malformed, so params are only
         // judged for allow.
         c.payload.decision = proto::Decision::Deny;
         c.payload.params = "nonsense";
       }),
       "ok deny"},
      {"content changed after signing", with([&](GrantCase& c) { c.tamper = flip_content; }), "BadId"},
      {"id recomputed, signature stale", with([&](GrantCase& c) { c.tamper = fresh_id_stale_sig; }), "BadSignature"},
      {"signature byte flipped", with([&](GrantCase& c) { c.tamper = bad_sig_byte; }), "BadSignature"},
      {"signed by another key", with([](GrantCase& c) { c.signer = kOtherSk; }), "NotGuardian"},
      {"other op", with([](GrantCase& c) { c.expect.op = OpType::AppOpen; }), "OpMismatch"},
      {"other reqId", with([](GrantCase& c) { c.payload.req_id.bytes[31] ^= 1; }), "ReqIdMismatch"},
      {"other nonce", with([](GrantCase& c) { c.payload.nonce.bytes[0] ^= 1; }), "NonceMismatch"},
      {"ts equal to exp", with([](GrantCase& c) { c.payload.ts = c.payload.exp; }), "BadWindow"},
      {"ts after exp", with([](GrantCase& c) { c.payload.ts = c.payload.exp + 1; }), "BadWindow"},
      {"ts at now + 300", with([](GrantCase& c) { c.payload.ts = kNow + 300; }), "ok allow"},
      {"ts at now + 301", with([](GrantCase& c) { c.payload.ts = kNow + 301; }), "FromFuture"},
      {"now at exp + 300", with([](GrantCase& c) {
         // Here now is exactly exp + 300, the last second still accepted; the next row moves exp
         // back one second and gets Expired.
         c.payload.ts = kNow - 1000;
         c.payload.exp = kNow - 300;
       }),
       "ok allow"},
      {"now at exp + 301", with([](GrantCase& c) {
         c.payload.ts = kNow - 1000;
         c.payload.exp = kNow - 301;
       }),
       "Expired"},
      {"now near the top of time", with([](GrantCase& c) {
         // exp is kMax - 10, so exp + 300 would overflow; the stored expiry must be capped at
         // kMax, as checked below.
         c.expect.now = kMax - 100;
         c.payload.ts = kMax - 50;
         c.payload.exp = kMax - 10;
       }),
       "ok allow"},
  };
  for (auto& row : rows) {
    // A fresh store for each row, so a request id consumed in one row cannot make a later row
    // Replayed.
    FakeConsumedStore store;
    auto r = verify_grant(grant_event(row.c), row.c.expect, store);
    EXPECT_EQ(name_of(r), row.want) << row.name;
    if (r) {
      EXPECT_EQ(r->req_id, kReq) << row.name;
      EXPECT_EQ(r->exp, row.c.payload.exp) << row.name;
      EXPECT_EQ(r->op, row.c.payload.op) << row.name;
      // An accepted grant adds exactly one entry, keyed by the request id rather than the event
      // id.
      ASSERT_EQ(store.entries.size(), 1u) << row.name;
      EXPECT_EQ(store.entries.begin()->first, kReq.bytes) << row.name;
      const auto exp = row.c.payload.exp;
      // Expected stored expiry: with good_grant's exp of kNow + 3600 it is kNow + 3900; any exp
      // above kMax - 300 gives kMax.
      EXPECT_EQ(store.entries.begin()->second, exp > kMax - 300 ? kMax : exp + 300) << row.name;
    } else {
      // A refused grant never reaches the replay guard.
      EXPECT_EQ(store.calls, 0) << row.name;
      EXPECT_TRUE(store.entries.empty()) << row.name;
    }
  }
}

TEST(VerifyGrant, AllowCarriesTheParsedParams) {
  FakeConsumedStore store;
  GrantCase c{good_grant()};
  // value() throws if verification refused the grant, which fails the test.
  auto r = verify_grant(grant_event(c), c.expect, store).value();
  ASSERT_TRUE(r.outcome.is_allow());
  // get returns null when the params are of another type; the next assert guards against that.
  const auto* t = r.outcome.params->get<proto::TimeExtendGrantParams>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->minutes_granted, 15);
}

TEST(VerifyGrant, ExpirySumSaturates) {
  FakeConsumedStore store;
  GrantCase c{good_grant()};
  // kMax - 1 plus 300 would wrap around, so the guard must record kMax.
  c.payload.exp = kMax - 1;
  ASSERT_TRUE(verify_grant(grant_event(c), c.expect, store));
  EXPECT_EQ(store.entries.at(kReq.bytes), kMax);
}

TEST(VerifyGrant, AnsweredRequestIsRefusedTheSecondTimeWhateverTheEventId) {
  FakeConsumedStore store;
  GrantCase first{good_grant()};
  ASSERT_TRUE(verify_grant(grant_event(first), first.expect, store));

  GrantCase second{good_grant()};
  // A different decision and ts give a new event id but the same request id, and the guard keys on
  // the request id.
  second.payload.decision = proto::Decision::Deny;
  second.payload.ts += 1;
  auto again = grant_event(second);
  ASSERT_NE(again.id, grant_event(first).id);
  EXPECT_EQ(name_of(verify_grant(again, second.expect, store)), "Replayed");
  EXPECT_EQ(store.entries.size(), 1u);

  // Once the guard has forgotten it (after exp + 300), it is answerable again.
  ASSERT_TRUE(store.purge_expired(first.payload.exp + 300));
  EXPECT_EQ(name_of(verify_grant(again, second.expect, store)), "ok deny");
}

TEST(VerifyGrant, RefusedGrantDoesNotSpoilALaterGoodOne) {
  FakeConsumedStore store;
  GrantCase forged{good_grant()};
  // Refused before the store is touched, so the request id stays free for the real grant.
  forged.signer = kOtherSk;
  EXPECT_EQ(name_of(verify_grant(grant_event(forged), forged.expect, store)), "NotGuardian");
  GrantCase good{good_grant()};
  EXPECT_EQ(name_of(verify_grant(grant_event(good), good.expect, store)), "ok allow");
}

TEST(VerifyGrant, StoreFailureIsPassedThroughAndNothingIsAccepted) {
  FakeConsumedStore store;
  // Any store error will do; its text must come back unchanged through to_string.
  store.fail_with = sys::SysError::io("rename: No space left on device (os error 28)");
  GrantCase c{good_grant()};
  auto event = grant_event(c);
  auto r = verify_grant(event, c.expect, store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GrantVerifyError::Kind::Store);
  // The error also compares equal to a bare kind.
  EXPECT_TRUE(r.error() == GrantVerifyError::Kind::Store);
  EXPECT_EQ(r.error().store_error()->to_string(), "io error: rename: No space left on device (os error 28)");
  // A later copy is verified afresh.
  store.fail_with.reset();
  // The failed attempt consumed nothing, so the same event is accepted on retry.
  EXPECT_EQ(name_of(verify_grant(event, c.expect, store)), "ok allow");
}

// ---------------------------------------------------------------- clauses

std::string clause_content(const char* kind, std::uint64_t issued, const char* v = "1") {
  // Builds clause JSON by hand, so the version can be any raw token and the kind any text,
  // including values the verifier must reject.
  return std::string(R"({"v":)") + v + R"(,"kind":")" + kind + R"(","issuedAt":)" + std::to_string(issued) +
         R"(,"body":{"rule":true}})";
}

TEST(VerifyClause, Table) {
  using E = ClauseVerifyError;
  auto stale_sig = [](primitives::NostrEvent& e) { e.sig.bytes[0] ^= 1; };
  auto stale_id = [](primitives::NostrEvent& e) { e.id.bytes[0] ^= 1; };
  struct Row {
    const char* name;
    primitives::NostrEvent event;
    // The highest issuedAt already accepted; empty means none is stored, so any issuedAt, even 0,
    // counts as newer.
    std::optional<std::uint64_t> highest;
    std::optional<E> want;  // none = accepted
  } rows[] = {
      {"nothing stored, issuedAt 0", signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 0)), {}, {}},
      {"newer than stored", signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 101)), 100, {}},
      {"equal to stored", signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 100)), 100, E::NotNewer},
      {"older than stored", signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 99)), 100, E::NotNewer},
      {"wrong event kind", signed_event(kGuardianSk, kinds::kGrant, clause_content("budget", 5)), {}, E::Malformed},
      {"version 2", signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 5, "2")), {}, E::Malformed},
      {"other clause kind", signed_event(kGuardianSk, kinds::kClause, clause_content("apps", 5)), {}, E::KindMismatch},
      {"signed by another key", signed_event(kOtherSk, kinds::kClause, clause_content("budget", 5)), {}, E::NotGuardian},
  };
  for (auto& row : rows) {
    auto r = verify_clause(row.event, kGuardian, ClauseKind::Budget, row.highest);
    if (!row.want) {
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(r->kind, ClauseKind::Budget);
      // The body comes back as parsed JSON and dumps to the same compact text it was written as.
      EXPECT_EQ(primitives::json::dump(r->body), R"({"rule":true})");
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), *row.want) << row.name;
    }
  }

  auto bad_sig = signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 5));
  stale_sig(bad_sig);
  EXPECT_EQ(verify_clause(bad_sig, kGuardian, ClauseKind::Budget, {}).error(), E::BadSignature);
  auto bad_id = signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 5));
  stale_id(bad_id);
  // Unlike grants, a wrong id on a clause is reported as BadSignature; there is no separate id
  // error.
  EXPECT_EQ(verify_clause(bad_id, kGuardian, ClauseKind::Budget, {}).error(), E::BadSignature);
  // The clause kind is judged before the envelope.
  auto wrong_kind_bad_sig = signed_event(kGuardianSk, kinds::kClause, clause_content("apps", 5));
  stale_sig(wrong_kind_bad_sig);
  EXPECT_EQ(verify_clause(wrong_kind_bad_sig, kGuardian, ClauseKind::Budget, {}).error(), E::KindMismatch);
  auto ok = verify_clause(signed_event(kGuardianSk, kinds::kClause, clause_content("budget", 77)), kGuardian,
                          ClauseKind::Budget, 76);
  // issuedAt 77 passes against a stored 76 and is returned.
  EXPECT_EQ(ok->issued_at, 77u);
}

// ---------------------------------------------------------------- usage syncs

std::string sync_content(std::uint64_t ts, std::optional<std::string> minutes = {}) {
  // The minute set is inserted as a raw string, so rows can supply a wrong length or bad
  // characters.
  std::string s = R"({"v":1,"subject":")" + std::string(64, 'c') + R"(","ts":)" + std::to_string(ts) +
                  R"(,"dayKey":"2026-12-15","spentElsewhereTodaySecs":900)";
  if (minutes) s += R"(,"elsewhereMinutesToday":")" + *minutes + "\"";
  return s + "}";
}

TEST(VerifyUsageSync, Table) {
  using E = UsageSyncVerifyError;
  // A length the verifier accepts; the four-character set below is refused.
  const std::string full_set(240, 'A');
  struct Row {
    const char* name;
    primitives::NostrEvent event;
    std::optional<std::uint64_t> highest;
    std::optional<E> want;
  } rows[] = {
      {"nothing stored", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(0)), {}, {}},
      {"newer ts", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(11)), 10, {}},
      {"equal ts", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(10)), 10, E::NotNewer},
      {"older ts", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(9)), 10, E::NotNewer},
      {"valid minute set", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(11, full_set)), 10, {}},
      {"minute set of the wrong length", signed_event(kGuardianSk, kinds::kUsageSync, sync_content(11, "AAAA")), 10,
       E::Malformed},
      {"minute set not base64url", signed_event(kGuardianSk, kinds::kUsageSync,
                                                sync_content(11, std::string(239, 'A') + "+")),
       10, E::Malformed},
      {"wrong event kind", signed_event(kGuardianSk, kinds::kRelease, sync_content(11)), {}, E::Malformed},
      {"another author", signed_event(kOtherSk, kinds::kUsageSync, sync_content(11)), {}, E::NotGuardian},
  };
  for (auto& row : rows) {
    auto r = verify_usage_sync(row.event, kGuardian, row.highest);
    if (!row.want) {
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(r->ts, r->payload.ts);
      // An accepted sync round-trips: serializing the parsed payload gives back the exact content.
      EXPECT_EQ(r->payload.to_json(), row.event.content) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), *row.want) << row.name;
    }
  }
  auto forged = signed_event(kGuardianSk, kinds::kUsageSync, sync_content(11));
  // Content changed after signing is reported as BadSignature.
  forged.content = sync_content(12);
  EXPECT_EQ(verify_usage_sync(forged, kGuardian, {}).error(), E::BadSignature);
}

// ---------------------------------------------------------------- releases

std::string release_content(std::uint64_t issued, const primitives::PubKey& machine = kMachine) {
  // The machine field carries the given key's hex, so a row can name another machine.
  return R"({"v":1,"machine":")" + machine.to_hex() + R"(","issuedAt":)" + std::to_string(issued) + "}";
}

TEST(VerifyRelease, Table) {
  using E = ReleaseVerifyError;
  const auto other_machine = *primitives::PubKey::from_hex(std::string(64, 'e'));
  struct Row {
    const char* name;
    primitives::NostrEvent event;
    std::uint64_t now;
    std::optional<E> want;
  } rows[] = {
      {"issued now", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow)), kNow, {}},
      {"issued two days before", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow - 172800)), kNow, {}},
      {"issued two days ahead", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow + 172800)), kNow, {}},
      {"one second too old", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow - 172801)), kNow,
       E::OutOfWindow},
      {"one second too far ahead", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow + 172801)), kNow,
       E::OutOfWindow},
      {"issued at the top of time, now 0", signed_event(kGuardianSk, kinds::kRelease, release_content(kMax)), 0,
       E::OutOfWindow},
      {"another machine", signed_event(kGuardianSk, kinds::kRelease, release_content(kNow, other_machine)), kNow,
       E::WrongMachine},
      {"another author", signed_event(kOtherSk, kinds::kRelease, release_content(kNow)), kNow, E::NotGuardian},
      {"wrong event kind", signed_event(kGuardianSk, kinds::kClause, release_content(kNow)), kNow, E::Malformed},
      {"version 2", signed_event(kGuardianSk, kinds::kRelease, R"({"v":2,"machine":")" + kMachine.to_hex() +
                                                                R"(","issuedAt":1})"),
       kNow, E::Malformed},
  };
  for (auto& row : rows) {
    // The window is 172800 s either side of now, inclusive; one second more fails. Because
    // issuedAt kMax at now 0 must be refused, the window arithmetic must not wrap.
    auto r = verify_release(row.event, kGuardian, kMachine, row.now);
    if (!row.want) {
      EXPECT_TRUE(r) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), *row.want) << row.name;
    }
  }
  auto forged = signed_event(kGuardianSk, kinds::kRelease, release_content(kNow));
  // Only the signature changes, so the id and payload stay valid and the error must be
  // BadSignature.
  forged.sig.bytes[63] ^= 0x80;
  EXPECT_EQ(verify_release(forged, kGuardian, kMachine, kNow).error(), E::BadSignature);
}

TEST(Envelope, IdAndSignatureChecks) {
  // The envelope checks do not need JSON content.
  auto e = signed_event(kGuardianSk, kinds::kClause, "x");
  EXPECT_TRUE(id_is_consistent(e));
  EXPECT_TRUE(signature_is_valid(e));
  auto moved = e;
  // Changing any signed field breaks both the id and the signature.
  moved.created_at += 1;
  EXPECT_FALSE(id_is_consistent(moved));
  EXPECT_FALSE(signature_is_valid(moved));
  // The signature is checked over the recomputed hash, never the id field.
  auto lying_id = moved;
  lying_id.id = e.id;
  EXPECT_FALSE(signature_is_valid(lying_id));
}

}  // namespace
}  // namespace tavrin::verify
