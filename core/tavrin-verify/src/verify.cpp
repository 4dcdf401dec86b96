/*
 * Implements the four verifiers declared in the header. Each one checks the event kind and parses
 * its payload first, then runs the shared envelope check (recomputed id, signature, author equal
 * to the guardian), then its own field checks. Only verify_grant writes state, and it asks the
 * replay guard last, after every pure check has passed, so a refused grant leaves the guard as it
 * was. Clauses and usage syncs share is_newer for their strictly-rising timestamp rule, while a
 * release is held to a window on both sides of now.
 */
#include "tavrin/verify/verify.hpp"

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/primitives/sat.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/schedule/minutes.hpp"

namespace tavrin::verify {

namespace kinds = primitives::kinds;
namespace sat = primitives::sat;

namespace {

// Grants report BadId and BadSignature apart; the other three verifiers fold both into
// BadSignature.
enum class Envelope { Ok, BadId, BadSignature, NotGuardian };

// Authenticity is tested before the author. An event by another key is NotGuardian only if its own
// id and signature hold, and a forgery that claims the guardian's key fails as BadId or
// BadSignature.
Envelope check_envelope(const NostrEvent& e, const PubKey& guardian) {
  switch (crypto::event::authenticity(e)) {
    case crypto::event::Authenticity::BadId: return Envelope::BadId;
    case crypto::event::Authenticity::BadSignature: return Envelope::BadSignature;
    case crypto::event::Authenticity::Genuine: break;
  }
  if (e.pubkey != guardian) return Envelope::NotGuardian;
  return Envelope::Ok;
}

// With nothing stored, any value is newer. Otherwise the value must be strictly greater, so an
// issuedAt of 100 against a stored 100 is refused.
bool is_newer(std::uint64_t value, std::optional<std::uint64_t> highest_stored) {
  return !highest_stored || value > *highest_stored;
}

}  // namespace

std::expected<VerifiedGrant, GrantVerifyError> verify_grant(const NostrEvent& event, const GrantExpectation& expect,
                                                            sys::ConsumedIdStore& consumed) {
  using K = GrantVerifyError::Kind;
  // Builds the error for every kind except Store, which carries the replay guard's error through
  // GrantVerifyError::store.
  auto fail = [](K k) { return std::unexpected(GrantVerifyError(k)); };

  if (event.kind != kinds::kGrant) return fail(K::Malformed);
  auto grant = proto::GrantPayload::from_json(event.content);
  if (!grant) return fail(K::Malformed);
  // A deny carries no params. An allow whose params fail to parse is Malformed, even though its
  // decision parsed.
  GrantOutcome outcome = GrantOutcome::deny();
  if (grant->decision == proto::Decision::Allow) {
    auto params = grant->grant_params();
    if (!params) return fail(K::Malformed);
    outcome = GrantOutcome::allow(std::move(*params));
  }
  // Parsing comes before the envelope, so an unsigned event with a bad payload is reported
  // Malformed, not BadId.
  switch (check_envelope(event, expect.guardian)) {
    case Envelope::BadId: return fail(K::BadId);
    case Envelope::BadSignature: return fail(K::BadSignature);
    case Envelope::NotGuardian: return fail(K::NotGuardian);
    case Envelope::Ok: break;
  }
  if (grant->op != expect.op) return fail(K::OpMismatch);
  if (grant->req_id != expect.req_id) return fail(K::ReqIdMismatch);
  if (grant->nonce != expect.nonce) return fail(K::NonceMismatch);
  // ts must lie strictly before exp; ts equal to exp is BadWindow.
  if (!(grant->ts < grant->exp)) return fail(K::BadWindow);
  // Saturating sums: a sum past 2^64 - 1 exceeds every u64, so holding it
  // there keeps the comparison exact.
  if (grant->ts > sat::add(expect.now, kClockSkewSecs)) return fail(K::FromFuture);
  // Example: exp 1800003600 gives an expiry of 1800003900. A grant still passes at now 1800003900
  // and is Expired one second later. The replay guard receives this same expiry.
  const std::uint64_t expiry = sat::add(grant->exp, kClockSkewSecs);
  if (expect.now > expiry) return fail(K::Expired);

  // Reached only by grants that passed every other check. A store error becomes Store, false means
  // the reqId was already consumed (Replayed), and true means it is now recorded.
  auto recorded = consumed.check_and_consume(grant->req_id.bytes, expiry);
  if (!recorded) return std::unexpected(GrantVerifyError::store(recorded.error()));
  if (!*recorded) return fail(K::Replayed);
  return VerifiedGrant{std::move(outcome), grant->req_id, grant->exp, grant->op};
}

std::expected<VerifiedClause, ClauseVerifyError> verify_clause(const NostrEvent& event, const PubKey& guardian,
                                                               proto::ClauseKind expected_kind,
                                                               std::optional<std::uint64_t> highest_stored) {
  using E = ClauseVerifyError;
  if (event.kind != kinds::kClause) return std::unexpected(E::Malformed);
  auto clause = proto::ClausePayload::from_json(event.content);
  if (!clause) return std::unexpected(E::Malformed);
  // The clause kind is compared before the signature, so a mismatched kind is reported even for an
  // unsigned event.
  if (clause->kind != expected_kind) return std::unexpected(E::KindMismatch);
  switch (check_envelope(event, guardian)) {
    case Envelope::BadId:
    case Envelope::BadSignature: return std::unexpected(E::BadSignature);
    case Envelope::NotGuardian: return std::unexpected(E::NotGuardian);
    case Envelope::Ok: break;
  }
  if (!is_newer(clause->issued_at, highest_stored)) return std::unexpected(E::NotNewer);
  return VerifiedClause{std::move(clause->body), clause->issued_at, clause->kind};
}

std::expected<VerifiedUsageSync, UsageSyncVerifyError> verify_usage_sync(const NostrEvent& event,
                                                                         const PubKey& guardian,
                                                                         std::optional<std::uint64_t> highest_stored) {
  using E = UsageSyncVerifyError;
  if (event.kind != kinds::kUsageSync) return std::unexpected(E::Malformed);
  auto sync = proto::UsageSyncPayload::from_json(event.content);
  if (!sync) return std::unexpected(E::Malformed);
  // The minute set is only decoded to validate it, and the decoded value is dropped. A string that
  // is present but does not decode makes the whole sync Malformed.
  if (sync->elsewhere_minutes_today && !schedule::MinuteSet::from_b64url(*sync->elsewhere_minutes_today))
    return std::unexpected(E::Malformed);
  switch (check_envelope(event, guardian)) {
    case Envelope::BadId:
    case Envelope::BadSignature: return std::unexpected(E::BadSignature);
    case Envelope::NotGuardian: return std::unexpected(E::NotGuardian);
    case Envelope::Ok: break;
  }
  if (!is_newer(sync->ts, highest_stored)) return std::unexpected(E::NotNewer);
  // ts is read before *sync is moved into the result, so it never depends on a moved-from payload.
  const std::uint64_t ts = sync->ts;
  return VerifiedUsageSync{std::move(*sync), ts};
}

std::expected<void, ReleaseVerifyError> verify_release(const NostrEvent& event, const PubKey& guardian,
                                                       const PubKey& machine, std::uint64_t now) {
  using E = ReleaseVerifyError;
  if (event.kind != kinds::kRelease) return std::unexpected(E::Malformed);
  auto release = proto::ReleasePayload::from_json(event.content);
  if (!release) return std::unexpected(E::Malformed);
  switch (check_envelope(event, guardian)) {
    case Envelope::BadId:
    case Envelope::BadSignature: return std::unexpected(E::BadSignature);
    case Envelope::NotGuardian: return std::unexpected(E::NotGuardian);
    case Envelope::Ok: break;
  }
  // The machine is compared only after the envelope passes, so WrongMachine is only ever reported
  // for a genuine guardian event.
  if (release->machine != machine) return std::unexpected(E::WrongMachine);
  const std::uint64_t issued = release->issued_at;
  // Takes the absolute difference without signed arithmetic. With now 1800000000, any issuedAt
  // from 1799827200 to 1800172800 passes, and both ends are included.
  const std::uint64_t gap = now > issued ? now - issued : issued - now;
  if (gap > kReleaseWindowSecs) return std::unexpected(E::OutOfWindow);
  return {};
}

}  // namespace tavrin::verify
