#pragma once
// Ids and signatures of Nostr events.

#include <cstdint>
#include <expected>
#include <string>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/event.hpp"

namespace tavrin::crypto::event {

using primitives::EventId;
using primitives::NostrEvent;
using primitives::Tags;

// SHA-256 of the canonical string.
EventId compute_id(const NostrEvent& e);
bool id_is_consistent(const NostrEvent& e);
// The BIP-340 signature verifies over the id recomputed from the event
// itself, so an event whose id field lies can never pass on its id.
bool signature_is_valid(const NostrEvent& e);

// Both checks over one computation of the id, in that order.
enum class Authenticity { Genuine, BadId, BadSignature };
Authenticity authenticity(const NostrEvent& e);
inline bool is_genuine(const NostrEvent& e) { return authenticity(e) == Authenticity::Genuine; }

// Builds a complete event: pubkey from the secret, canonical id, BIP-340
// signature of the id.
std::expected<NostrEvent, CryptoError> sign_event(const Bytes32& secret, std::uint64_t created_at,
                                                  std::uint16_t kind, Tags tags, std::string content);

}  // namespace tavrin::crypto::event
