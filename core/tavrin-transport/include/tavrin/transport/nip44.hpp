#pragma once
// NIP-44 version 2: authenticated encryption of text between two secp256k1
// keys. No randomness of its own: every encryption takes the caller's nonce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/crypto/crypto.hpp"

namespace tavrin::transport {

enum class Nip44Error {
  Base64,          // the payload text is not canonical base64
  UnknownVersion,  // "#"-prefixed text or a version byte other than 2
  InvalidLength,   // plaintext or decoded payload out of range
  InvalidMac,
  InvalidPadding,
  InvalidUtf8,
  Ecdh,  // bad secret key or a public key that is not on the curve
};

namespace nip44 {

using crypto::Bytes32;

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kMinPlaintext = 1;
inline constexpr std::size_t kMaxPlaintext = 65535;
inline constexpr std::size_t kMinPayload = 99;     // decoded bytes
inline constexpr std::size_t kMaxPayload = 65603;  // decoded bytes
inline constexpr std::size_t kMaxPayloadText = (kMaxPayload + 2) / 3 * 4;  // 87,472 characters

// The three keys of one message; wiped when dropped.
struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key{};
  std::array<std::uint8_t, 12> chacha_nonce{};
  std::array<std::uint8_t, 32> hmac_key{};
  MessageKeys() = default;
  MessageKeys(const MessageKeys&) = default;
  MessageKeys& operator=(const MessageKeys&) = default;
  ~MessageKeys();
};

// HKDF-extract(salt "nip44-v2", ecdh_x(secret, peer)). Symmetric in the two
// sides. The key is wiped when the returned Secret goes.
std::expected<crypto::Secret<32>, Nip44Error> conversation_key(const Bytes32& own_secret,
                                                              const Bytes32& peer_xonly);
// HKDF-extract over an already computed shared x coordinate.
crypto::Secret<32> conversation_key_from_shared_x(const Bytes32& shared_x);

// HKDF-expand(conversation key, nonce, 76) cut into its three keys.
MessageKeys message_keys(const Bytes32& conversation_key, const Bytes32& nonce);

// HMAC-SHA256(hmac_key, nonce || ciphertext).
Bytes32 mac(const Bytes32& hmac_key, const Bytes32& nonce, std::span<const std::uint8_t> ciphertext);

// Padded length of an n-byte plaintext, n >= 1.
std::size_t padded_len(std::size_t n);

// Base64 payload text; InvalidLength for an empty plaintext or one above
// 65535 bytes. Deterministic in its three arguments.
std::expected<std::string, Nip44Error> encrypt(std::string_view plaintext, const Bytes32& conversation_key,
                                               const Bytes32& nonce);
std::expected<std::string, Nip44Error> decrypt(std::string_view payload, const Bytes32& conversation_key);
// The same into `text`, whose storage is reused (a caller that opens many
// payloads keeps one string for them). On failure `text` is left empty.
std::expected<void, Nip44Error> decrypt_into(std::string_view payload, const Bytes32& conversation_key,
                                             std::string& text);

}  // namespace nip44
}  // namespace tavrin::transport
