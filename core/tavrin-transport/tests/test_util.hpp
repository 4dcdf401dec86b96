/*
 * Shared helpers for the transport tests. PrintTo overloads let gtest print Nip44Error, Nip59Error
 * and PinError by name in failure messages instead of as raw numbers. Small functions turn hex
 * text into byte buffers and 32-byte keys, and derive x-only public keys. Each helper records a
 * failed expectation on bad input and still returns a value, so the calling test keeps running.
 */
#pragma once
// Small helpers shared by the transport tests.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/pairing.hpp"

namespace tavrin::transport {

// Names every Nip44Error; a value outside the enumerators prints "?".
inline const char* name_of(Nip44Error e) {
  switch (e) {
    case Nip44Error::Base64: return "Base64";
    case Nip44Error::UnknownVersion: return "UnknownVersion";
    case Nip44Error::InvalidLength: return "InvalidLength";
    case Nip44Error::InvalidMac: return "InvalidMac";
    case Nip44Error::InvalidPadding: return "InvalidPadding";
    case Nip44Error::InvalidUtf8: return "InvalidUtf8";
    case Nip44Error::Ecdh: return "Ecdh";
  }
  return "?";
}
inline void PrintTo(Nip44Error e, std::ostream* os) { *os << name_of(e); }

inline void PrintTo(const Nip59Error& e, std::ostream* os) {
  // Indexed by the enum's value, so this list must follow Nip59Error::Kind's declaration order,
  // with a name added for each new kind.
  static const char* names[] = {"Nip44",          "NotGiftWrap", "NotSeal", "BadWrapSignature", "BadSealSignature",
                                "AuthorMismatch", "ForeignSeal", "Stale",   "Json",             "Crypto"};
  *os << names[static_cast<int>(e.kind)];
  // A NIP-44 failure also shows which NIP-44 error lay beneath it.
  if (e.kind == Nip59Error::Kind::Nip44) *os << "(" << name_of(e.nip44) << ")";
}

inline void PrintTo(PinError e, std::ostream* os) {
  // Indexed by value, like the NIP-59 names: keep it in PinError's declaration order.
  static const char* names[] = {"NotConnectLink", "BadGuardianKey", "NoSecureRelay", "WrongKind"};
  *os << names[static_cast<int>(e)];
}

}  // namespace tavrin::transport

namespace tavrin::transport::testutil {

// The output holds half as many bytes as the text has characters; EXPECT, not ASSERT, lets the
// test go on after a bad string.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(primitives::ids::decode_hex(hex, out)) << hex;
  return out;
}

// Starts zeroed; bad hex records a failure and the buffer is still returned.
inline crypto::Bytes32 b32(std::string_view hex) {
  crypto::Bytes32 out{};
  EXPECT_TRUE(primitives::ids::decode_hex(hex, out)) << hex;
  return out;
}

// A fixed, valid secret key derived from a label.
inline crypto::Bytes32 secret_for(std::string_view label) { return crypto::sha256(label); }

// Derives the x-only public key from a 32-byte secret and wraps it as a PubKey.
inline primitives::PubKey pub_of(const crypto::Bytes32& secret) {
  auto pk = crypto::xonly_pubkey(secret);
  EXPECT_TRUE(pk);
  return primitives::PubKey::from_bytes(*pk);
}

inline std::string hex(std::span<const std::uint8_t> b) { return primitives::ids::to_hex(b); }

}  // namespace tavrin::transport::testutil
