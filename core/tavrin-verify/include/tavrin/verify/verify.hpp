#pragma once
// Whether an event from the guardian may be acted on: one verifier per kind
// of event that changes the device. Every check is a pure comparison over
// the event and the arguments, except that an accepted grant is recorded in
// the replay guard.

#include <cstdint>
#include <expected>
#include <optional>

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/clause.hpp"
#include "tavrin/proto/op.hpp"
#include "tavrin/proto/params.hpp"
#include "tavrin/proto/usage_sync.hpp"
#include "tavrin/sys/consumed.hpp"
#include "tavrin/sys/error.hpp"

namespace tavrin::verify {

using primitives::NostrEvent;
using primitives::PubKey;

// How far a grant's times may stray from the device's clock.
inline constexpr std::uint64_t kClockSkewSecs = 300;
// How far a release's issuedAt may lie from now, either way.
inline constexpr std::uint64_t kReleaseWindowSecs = 172800;

// The event's id is the SHA-256 of its canonical string; the BIP-340
// signature verifies over that hash (recomputed; the id field is never
// trusted).
using crypto::event::id_is_consistent;
using crypto::event::signature_is_valid;

// ---------------------------------------------------------------- grants

struct GrantExpectation {
  PubKey guardian;
  primitives::ReqId req_id;
  primitives::Nonce nonce;
  std::uint64_t now = 0;
  proto::OpType op = proto::OpType::TimeExtend;
};

struct GrantOutcome {
  // The params of an allow grant; none for a deny.
  std::optional<proto::GrantParams> params;

  static GrantOutcome allow(proto::GrantParams p) { return GrantOutcome{std::move(p)}; }
  static GrantOutcome deny() { return GrantOutcome{}; }
  bool is_allow() const { return params.has_value(); }
  friend bool operator==(const GrantOutcome&, const GrantOutcome&) = default;
};

struct VerifiedGrant {
  GrantOutcome outcome;
  primitives::ReqId req_id;
  std::uint64_t exp = 0;
  proto::OpType op = proto::OpType::TimeExtend;
};

class GrantVerifyError {
 public:
  enum class Kind {
    Store,
    Malformed,
    BadId,
    BadSignature,
    NotGuardian,
    OpMismatch,
    ReqIdMismatch,
    NonceMismatch,
    Expired,
    FromFuture,
    BadWindow,
    Replayed,
  };
  GrantVerifyError(Kind k) : kind_(k) {}  // NOLINT: every kind but Store
  static GrantVerifyError store(sys::SysError e) { return GrantVerifyError(std::move(e)); }

  Kind kind() const { return kind_; }
  // The replay guard's error (Store only).
  const std::optional<sys::SysError>& store_error() const { return store_; }

  friend bool operator==(const GrantVerifyError&, const GrantVerifyError&) = default;
  friend bool operator==(const GrantVerifyError& e, Kind k) { return e.kind_ == k; }

 private:
  explicit GrantVerifyError(sys::SysError e) : kind_(Kind::Store), store_(std::move(e)) {}
  Kind kind_;
  std::optional<sys::SysError> store_;
};

// Kind 31112. Checks in order: kind, payload, params of an allow, id,
// signature, author, op, reqId, nonce, ts < exp, ts <= now + 300,
// now <= exp + 300; then records reqId in the replay guard with the expiry
// exp + 300 (saturating). A grant refused before that leaves the guard as
// it was.
std::expected<VerifiedGrant, GrantVerifyError> verify_grant(const NostrEvent& event, const GrantExpectation& expect,
                                                            sys::ConsumedIdStore& consumed);

// ---------------------------------------------------------------- clauses

struct VerifiedClause {
  primitives::json::Value body;
  std::uint64_t issued_at = 0;
  proto::ClauseKind kind = proto::ClauseKind::Schedule;
};

enum class ClauseVerifyError { Malformed, BadSignature, NotGuardian, NotNewer, KindMismatch };

// Kind 31113. Checks in order: kind, payload, clause kind, id and signature
// (both BadSignature), author, issuedAt strictly above `highest_stored`.
std::expected<VerifiedClause, ClauseVerifyError> verify_clause(const NostrEvent& event, const PubKey& guardian,
                                                               proto::ClauseKind expected_kind,
                                                               std::optional<std::uint64_t> highest_stored);

// ---------------------------------------------------------------- usage syncs

struct VerifiedUsageSync {
  proto::UsageSyncPayload payload;
  std::uint64_t ts = 0;
};

enum class UsageSyncVerifyError { Malformed, BadSignature, NotGuardian, NotNewer };

// Kind 31115. Checks in order: kind, payload, minute set (when present),
// id and signature, author, ts strictly above `highest_stored`.
std::expected<VerifiedUsageSync, UsageSyncVerifyError> verify_usage_sync(const NostrEvent& event,
                                                                         const PubKey& guardian,
                                                                         std::optional<std::uint64_t> highest_stored);

// ---------------------------------------------------------------- releases

enum class ReleaseVerifyError { Malformed, BadSignature, NotGuardian, WrongMachine, OutOfWindow };

// Kind 31116. Checks in order: kind, payload, id and signature, author,
// machine, |now - issuedAt| <= 172800.
std::expected<void, ReleaseVerifyError> verify_release(const NostrEvent& event, const PubKey& guardian,
                                                       const PubKey& machine, std::uint64_t now);

}  // namespace tavrin::verify
