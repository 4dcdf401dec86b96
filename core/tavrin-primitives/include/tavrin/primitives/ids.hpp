#pragma once
// Fixed-size identifiers and their one text form: lower-case hexadecimal of
// an exact length.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::primitives {

enum class HexError { WrongLength, BadCharacter };

// "incorrect hex length" / "non-lowercase-hex character"
std::string_view to_string(HexError e);

namespace ids {
// Lower-case hex of any byte string.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// Decodes exactly out.size() bytes from 2*out.size() lower-case digits.
std::expected<void, HexError> decode_hex(std::string_view text, std::span<std::uint8_t> out);
}  // namespace ids

template <std::size_t N, class Tag>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};

  static std::expected<FixedBytes, HexError> from_hex(std::string_view text) {
    FixedBytes v;
    if (auto r = ids::decode_hex(text, v.bytes); !r) return std::unexpected(r.error());
    return v;
  }
  static FixedBytes from_bytes(std::span<const std::uint8_t, N> b) {
    FixedBytes v;
    std::copy(b.begin(), b.end(), v.bytes.begin());
    return v;
  }
  std::string to_hex() const { return ids::to_hex(bytes); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

struct PubKeyTag {};
struct EventIdTag {};
struct NonceTag {};
struct ReqIdTag {};
struct Sha256HexTag {};
struct SigTag {};

using PubKey = FixedBytes<32, PubKeyTag>;
using EventId = FixedBytes<32, EventIdTag>;
using Nonce = FixedBytes<32, NonceTag>;
using ReqId = FixedBytes<32, ReqIdTag>;
using Sha256Hex = FixedBytes<32, Sha256HexTag>;
using Sig = FixedBytes<64, SigTag>;

}  // namespace tavrin::primitives
