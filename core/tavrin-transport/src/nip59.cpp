/*
 * Builds and opens two-layer gift wraps. wrap encrypts a rumor's text to the recipient and signs
 * it as a seal with the sender's key, then encrypts the seal's text again under a one-off key and
 * signs the outer event with that key. Opening reverses these steps, checking kind, age and
 * signatures at each layer, and that the rumor's author matches the seal's signer. Decrypted seal
 * and rumor texts live in per-thread buffers that are wiped when each call returns, and WrapParams
 * wipes its secrets when destroyed.
 */
#include "tavrin/transport/nip59.hpp"

#include "tavrin/crypto/event_sig.hpp"

namespace tavrin::transport {

namespace {

// Wipes a string's bytes when the text is done with.
struct StringWiper {
  // The wiper holds a reference, so the string must outlive it; only the bytes are overwritten,
  // and the size is kept.
  std::string& s;
  ~StringWiper() { crypto::wipe(s.data(), s.size()); }
};

// The seal's and the rumor's texts of the wrap being opened, kept per thread
// at their size so that opening many wraps does not allocate and free up to
// 128 KiB each time.
std::string& seal_text_buffer() {
  // The buffer keeps its capacity between calls, because the wiper only overwrites its contents.
  thread_local std::string s;
  return s;
}
std::string& rumor_text_buffer() {
  thread_local std::string s;
  return s;
}

}  // namespace

WrapParams::~WrapParams() {
  crypto::wipe(ephemeral_secret);
  crypto::wipe(seal_nonce);
  crypto::wipe(wrap_nonce);
}

namespace nip59 {

using K = Nip59Error::Kind;

std::expected<NostrEvent, Nip59Error> sign_event_raw(const crypto::Bytes32& secret, std::uint16_t kind,
                                                     std::uint64_t created_at, Tags tags, std::string content) {
  auto e = crypto::event::sign_event(secret, created_at, kind, std::move(tags), std::move(content));
  if (!e) return std::unexpected(Nip59Error::of(K::Crypto));
  return std::move(*e);
}

bool sig_valid(const NostrEvent& e) { return crypto::event::is_genuine(e); }

std::expected<NostrEvent, Nip59Error> wrap(const Rumor& rumor, const crypto::Bytes32& sender_secret,
                                           const PubKey& recipient, const WrapParams& params) {
  // From here on, the rumor's text is wiped on every return path, success or failure.
  auto rumor_text = rumor.to_text();
  if (!rumor_text) return std::unexpected(Nip59Error::of(K::Json));
  StringWiper rumor_wiper{*rumor_text};

  auto seal_key = nip44::conversation_key(sender_secret, recipient.bytes);
  if (!seal_key) return std::unexpected(Nip59Error::of(seal_key.error()));
  auto seal_content = nip44::encrypt(*rumor_text, seal_key->bytes, params.seal_nonce);
  if (!seal_content) return std::unexpected(Nip59Error::of(seal_content.error()));
  // The seal has no tags and is signed with the sender's long-term secret; opening later checks
  // the rumor's author against this signer.
  auto seal = sign_event_raw(sender_secret, kSealKind, params.seal_created_at, {}, std::move(*seal_content));
  if (!seal) return std::unexpected(seal.error());
  std::string seal_text = seal->to_text();  // base64 content: always ASCII

  // The outer layer uses the one-off secret, so the outer event's pubkey is that key and not the
  // sender's.
  auto wrap_key = nip44::conversation_key(params.ephemeral_secret, recipient.bytes);
  if (!wrap_key) return std::unexpected(Nip59Error::of(wrap_key.error()));
  auto wrap_content = nip44::encrypt(seal_text, wrap_key->bytes, params.wrap_nonce);
  if (!wrap_content) return std::unexpected(Nip59Error::of(wrap_content.error()));
  // The recipient's 'p' tag is the only tag on the outer event.
  return sign_event_raw(params.ephemeral_secret, kGiftWrapKind, params.wrap_created_at,
                        Tags{{"p", recipient.to_hex()}}, std::move(*wrap_content));
}

namespace {

std::expected<Unwrapped, Nip59Error> open(const NostrEvent& gift_wrap, bool found_genuine,
                                          const crypto::Bytes32& own_secret, std::uint64_t now,
                                          std::uint64_t max_age, const PubKey* seal_author) {
  if (gift_wrap.kind != kGiftWrapKind) return std::unexpected(Nip59Error::of(K::NotGiftWrap));
  // This is the absolute distance from now, so wraps dated too far in the future are refused as
  // well. Example: now = 1000, created_at = 1300 and max_age = 200 give age 300, which returns
  // Stale.
  const std::uint64_t age =
      now > gift_wrap.created_at ? now - gift_wrap.created_at : gift_wrap.created_at - now;
  if (age > max_age) return std::unexpected(Nip59Error::of(K::Stale));
  // A caller that has already verified the wrap passes found_genuine to skip the outer signature
  // check; the seal's signature is always checked.
  if (!found_genuine && !sig_valid(gift_wrap)) return std::unexpected(Nip59Error::of(K::BadWrapSignature));

  // The key is derived from the raw shared x rather than through nip44::conversation_key, so the
  // shared secret can be wiped straight afterwards.
  auto shared = crypto::ecdh_x(own_secret, gift_wrap.pubkey.bytes);
  if (!shared) return std::unexpected(Nip59Error::of(Nip44Error::Ecdh));
  auto wrap_key = nip44::conversation_key_from_shared_x(*shared);
  crypto::wipe(*shared);
  std::string& seal_text = seal_text_buffer();
  StringWiper seal_wiper{seal_text};  // it names the sender
  if (auto d = nip44::decrypt_into(gift_wrap.content, wrap_key.bytes, seal_text); !d)
    return std::unexpected(Nip59Error::of(d.error()));
  auto seal = NostrEvent::read_text(seal_text);
  if (!seal) return std::unexpected(Nip59Error::of(K::Json));
  if (seal->kind != kSealKind) return std::unexpected(Nip59Error::of(K::NotSeal));
  // The seal's author is compared before its signature is verified, so a seal from another key is
  // refused without the cost of verifying it.
  if (seal_author && seal->pubkey != *seal_author) return std::unexpected(Nip59Error::of(K::ForeignSeal));
  if (!sig_valid(*seal)) return std::unexpected(Nip59Error::of(K::BadSealSignature));

  auto seal_key = nip44::conversation_key(own_secret, seal->pubkey.bytes);
  if (!seal_key) return std::unexpected(Nip59Error::of(seal_key.error()));
  std::string& rumor_text = rumor_text_buffer();
  StringWiper rumor_wiper{rumor_text};
  if (auto d = nip44::decrypt_into(seal->content, seal_key->bytes, rumor_text); !d)
    return std::unexpected(Nip59Error::of(d.error()));
  auto rumor = Rumor::read_text(rumor_text);
  if (!rumor) return std::unexpected(Nip59Error::of(K::Json));
  // The rumor is unsigned, so its claimed pubkey counts only when it equals the seal's signer.
  if (rumor->pubkey != seal->pubkey) return std::unexpected(Nip59Error::of(K::AuthorMismatch));
  return Unwrapped{std::move(*rumor), seal->pubkey};
}

}  // namespace

std::expected<Unwrapped, Nip59Error> unwrap_with_author(const NostrEvent& gift_wrap,
                                                        const crypto::Bytes32& own_secret, std::uint64_t now,
                                                        std::uint64_t max_age) {
  // This overload has no record of earlier verification, so it always checks the wrap's signature
  // and accepts a seal from any author.
  return open(gift_wrap, false, own_secret, now, max_age, nullptr);
}

std::expected<Unwrapped, Nip59Error> unwrap_with_author(const crypto::event::CheckedEvent& gift_wrap,
                                                        const crypto::Bytes32& own_secret, std::uint64_t now,
                                                        std::uint64_t max_age,
                                                        const std::optional<PubKey>& seal_author) {
  // An empty seal_author accepts any sender; otherwise only seals signed by that key open.
  return open(*gift_wrap, gift_wrap.found_genuine(), own_secret, now, max_age,
              seal_author ? &*seal_author : nullptr);
}

}  // namespace nip59
}  // namespace tavrin::transport
