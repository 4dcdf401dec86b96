#pragma once
// Standard base64 (alphabet with "+" and "/", "=" padding), read only in its
// canonical form: the length a multiple of four, padding exactly where it
// belongs, zero bits after the last byte, nothing outside the alphabet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::transport::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Length of the text encode() gives for n bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the encode() text of `bytes` to `out`, which has room for
// encoded_size(bytes.size()) characters.
void encode_to(std::span<const std::uint8_t> bytes, char* out);

// None for anything but canonical base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The same into `out`, whose storage is reused; false (and `out` in no
// particular state) for anything but canonical base64.
bool decode_into(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace tavrin::transport::base64
