/*
 * Turns a conversation key and a challenge into the eight-digit offline unlock code. Two HMAC
 * steps produce the MAC, and RFC 4226 dynamic truncation reduces it to digits; both intermediates
 * are wiped on scope exit.
 */
#include "tavrin/crypto/unlock_code.hpp"

namespace tavrin::crypto::unlock {

std::string code_from_mac(const Bytes32& mac) {
  // The offset is 0 to 15, so the four bytes read stay within indexes 0 to 18.
  const unsigned offset = mac[31] & 0x0f;
  // Masking the top bit keeps the number below 2^31.
  const std::uint32_t number = (std::uint32_t{mac[offset]} & 0x7f) << 24 | std::uint32_t{mac[offset + 1]} << 16 |
                               std::uint32_t{mac[offset + 2]} << 8 | std::uint32_t{mac[offset + 3]};
  // The remainder is written from the right into eight digits, keeping leading zeros: a value of
  // 1234 becomes "00001234".
  std::uint32_t value = number % 100000000u;
  std::string code(8, '0');
  for (int i = 7; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::string unlock_code(const Bytes32& key, std::span<const std::uint8_t> challenge) {
  Secret<32> label_key;
  hmac_sha256_into(key,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kUnlockLabel.data()),
                                                 kUnlockLabel.size()),
                   label_key.bytes);
  Secret<32> mac;
  hmac_sha256_into(label_key.bytes, challenge, mac.bytes);
  return code_from_mac(mac.bytes);
}

std::string unlock_code(const Bytes32& key, std::string_view challenge) {
  return unlock_code(key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                                        challenge.size()));
}

}  // namespace tavrin::crypto::unlock
