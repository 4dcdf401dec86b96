/*
 * Computes Nostr event ids by feeding the canonical event string to SHA-256 piece by piece, and
 * checks signatures against the id recomputed from the event's own fields. `sign_event` derives
 * the public key, fills in the fields, computes the id from them and signs that id.
 */
#include "tavrin/crypto/event_sig.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace tavrin::crypto::event {

EventId compute_id(const NostrEvent& e) {
  // Hashed piece by piece: a gift wrap's content is up to 87 KB.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // `ok` carries the first failure through the callback, so later updates and the final step are
  // skipped once anything fails.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  primitives::write_canonical_event_string(e, [&](std::string_view piece) {
    ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
  });
  Bytes32 digest{};
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1 && len == digest.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    std::fprintf(stderr, "invariant broken: SHA-256\n");
    std::_Exit(70);
  }
  return EventId::from_bytes(digest);
}

bool id_is_consistent(const NostrEvent& e) { return compute_id(e) == e.id; }

bool signature_is_valid(const NostrEvent& e) {
  return schnorr_verify(e.pubkey.bytes, compute_id(e).bytes, e.sig.bytes);
}

// The id is computed once and checked first, so an event with a wrong id reports `BadId` even if
// its signature is also wrong.
Authenticity authenticity(const NostrEvent& e) {
  const EventId id = compute_id(e);
  if (id != e.id) return Authenticity::BadId;
  if (!schnorr_verify(e.pubkey.bytes, id.bytes, e.sig.bytes)) return Authenticity::BadSignature;
  return Authenticity::Genuine;
}

std::expected<NostrEvent, CryptoError> sign_event(const Bytes32& secret, std::uint64_t created_at,
                                                  std::uint16_t kind, Tags tags, std::string content) {
  auto pk = xonly_pubkey(secret);
  if (!pk) return std::unexpected(pk.error());
  NostrEvent e;
  e.pubkey = primitives::PubKey::from_bytes(*pk);
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  // The id must be computed after every other field is set, because it hashes all of them;
  // changing any field afterwards invalidates the id.
  e.id = compute_id(e);
  auto sig = schnorr_sign(secret, e.id.bytes);
  if (!sig) return std::unexpected(sig.error());
  e.sig = primitives::Sig::from_bytes(*sig);
  return e;
}

}  // namespace tavrin::crypto::event
