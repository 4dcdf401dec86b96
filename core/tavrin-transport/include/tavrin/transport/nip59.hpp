#pragma once
// Seal and gift wrap: a rumor is encrypted into a seal (kind 13) signed by
// the sender, and the seal into a gift wrap (kind 1059) signed by a one-time
// key and addressed by a single "p" tag. Deterministic given WrapParams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/transport/nip44.hpp"

namespace tavrin::transport {

using primitives::EventId;
using primitives::NostrEvent;
using primitives::PubKey;
using primitives::Rumor;
using primitives::Sig;
using primitives::Tags;

// The caller's choices for one wrap. The secret and nonces are wiped when
// the value goes.
struct WrapParams {
  crypto::Bytes32 ephemeral_secret{};  // signs the gift wrap
  crypto::Bytes32 seal_nonce{};
  crypto::Bytes32 wrap_nonce{};
  std::uint64_t seal_created_at = 0;
  std::uint64_t wrap_created_at = 0;
  ~WrapParams();
};

struct Nip59Error {
  enum class Kind {
    Nip44,  // see `nip44`
    NotGiftWrap,
    NotSeal,
    BadWrapSignature,
    BadSealSignature,
    AuthorMismatch,
    // The seal is signed by a key other than the one the caller asked for.
    ForeignSeal,
    Stale,
    Json,
    Crypto,
  };
  Kind kind;
  Nip44Error nip44 = Nip44Error::Base64;  // meaningful only for Kind::Nip44

  static Nip59Error of(Kind k) { return Nip59Error{k, Nip44Error::Base64}; }
  static Nip59Error of(Nip44Error e) { return Nip59Error{Kind::Nip44, e}; }
  friend bool operator==(const Nip59Error& a, const Nip59Error& b) {
    return a.kind == b.kind && (a.kind != Kind::Nip44 || a.nip44 == b.nip44);
  }
};

// An opened gift wrap: the rumor and the key that signed the seal.
struct Unwrapped {
  Rumor rumor;
  PubKey author;
};

namespace nip59 {

inline constexpr std::uint16_t kSealKind = 13;
inline constexpr std::uint16_t kGiftWrapKind = 1059;

// A complete event: pubkey from the secret, canonical id, deterministic
// BIP-340 signature. Crypto for an invalid secret.
std::expected<NostrEvent, Nip59Error> sign_event_raw(const crypto::Bytes32& secret, std::uint16_t kind,
                                                     std::uint64_t created_at, Tags tags, std::string content);

// The id recomputes from the event and the signature verifies under pubkey.
bool sig_valid(const NostrEvent& e);

std::expected<NostrEvent, Nip59Error> wrap(const Rumor& rumor, const crypto::Bytes32& sender_secret,
                                           const PubKey& recipient, const WrapParams& params);

// Opens a gift wrap addressed to own_secret. A wrap whose created_at lies
// more than max_age seconds from now, in either direction, is Stale; the
// check comes before any signature or decryption work.
std::expected<Unwrapped, Nip59Error> unwrap_with_author(const NostrEvent& gift_wrap,
                                                        const crypto::Bytes32& own_secret, std::uint64_t now,
                                                        std::uint64_t max_age);

// The same for a wrap whose own id and signature may have been found
// genuine as it was read (they are checked here otherwise), and, when
// `seal_author` is given, for no seal but one that key signed: another is
// ForeignSeal as soon as the seal is read, before its signature is checked
// or its content decrypted. The wrap's id fixes its content, so that is
// the outcome any later step would have given the caller refusing other
// authors, only sooner.
std::expected<Unwrapped, Nip59Error> unwrap_with_author(const crypto::event::CheckedEvent& gift_wrap,
                                                        const crypto::Bytes32& own_secret, std::uint64_t now,
                                                        std::uint64_t max_age,
                                                        const std::optional<PubKey>& seal_author);

}  // namespace nip59
}  // namespace tavrin::transport
