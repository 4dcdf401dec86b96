#pragma once
// Ids and signatures of Nostr events.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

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

// An event and whether it was found genuine. Only check() finds it so, the
// event cannot be changed inside, and a copy moved from or released no
// longer says it, so the fact cannot be claimed for an event that was not
// checked or has changed since. One made from a bare event says nothing:
// whoever needs it genuine checks it then (genuine()).
class CheckedEvent {
 public:
  explicit CheckedEvent(NostrEvent e) noexcept : e_(std::move(e)) {}
  static CheckedEvent check(NostrEvent e) {
    CheckedEvent out(std::move(e));
    out.genuine_ = is_genuine(out.e_);
    return out;
  }
  CheckedEvent(const CheckedEvent&) = default;
  CheckedEvent& operator=(const CheckedEvent&) = default;
  CheckedEvent(CheckedEvent&& o) noexcept
      : e_(std::move(o.e_)), genuine_(std::exchange(o.genuine_, false)), frame_bytes_(o.frame_bytes_) {}
  CheckedEvent& operator=(CheckedEvent&& o) noexcept {
    e_ = std::move(o.e_);
    genuine_ = std::exchange(o.genuine_, false);
    frame_bytes_ = o.frame_bytes_;
    return *this;
  }

  const NostrEvent& event() const noexcept { return e_; }
  const NostrEvent* operator->() const noexcept { return &e_; }
  const NostrEvent& operator*() const noexcept { return e_; }
  // check() found it genuine.
  bool found_genuine() const noexcept { return genuine_; }
  // Genuine: found so, else checked now.
  bool genuine() const { return genuine_ || is_genuine(e_); }
  // The bytes of the relay's message it came in; 0 when it came otherwise.
  // What was left unread of one already held (its content) counts too.
  std::size_t frame_bytes() const noexcept { return frame_bytes_; }
  void set_frame_bytes(std::size_t n) noexcept { frame_bytes_ = n; }
  NostrEvent release() && {
    genuine_ = false;
    return std::move(e_);
  }

 private:
  NostrEvent e_;
  bool genuine_ = false;
  std::size_t frame_bytes_ = 0;
};

// Builds a complete event: pubkey from the secret, canonical id, BIP-340
// signature of the id.
std::expected<NostrEvent, CryptoError> sign_event(const Bytes32& secret, std::uint64_t created_at,
                                                  std::uint16_t kind, Tags tags, std::string content);

}  // namespace tavrin::crypto::event
