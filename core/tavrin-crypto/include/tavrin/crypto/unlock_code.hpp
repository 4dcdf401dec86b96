#pragma once
// The offline unlock code: eight decimal digits that the guardian's app and
// the device both derive from their conversation key and the challenge the
// lock panel shows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/crypto/crypto.hpp"

namespace tavrin::crypto::unlock {

// Separates this use of the conversation key from its use in encryption.
// The guardian's app uses the same 25 bytes.
inline constexpr std::string_view kUnlockLabel = "tavrin-offline-unlock-v01";
static_assert(kUnlockLabel.size() == 25);

// HMAC(HMAC(key, label), challenge), truncated to eight digits.
std::string unlock_code(const Bytes32& key, std::span<const std::uint8_t> challenge);
std::string unlock_code(const Bytes32& key, std::string_view challenge);

// The eight-digit truncation of a 32-byte MAC (dynamic truncation of
// RFC 4226, modulo 10^8, zero-padded).
std::string code_from_mac(const Bytes32& mac);

}  // namespace tavrin::crypto::unlock
