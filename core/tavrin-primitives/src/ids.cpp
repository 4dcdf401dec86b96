/*
 * Turns bytes into lower-case hex text and decodes such text back into a byte buffer of fixed
 * size, refusing upper-case digits so that each identifier has a single text form; `to_string`
 * names the two decoding errors.
 */
#include "tavrin/primitives/ids.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives {

std::string_view to_string(HexError e) {
  switch (e) {
    case HexError::WrongLength: return "incorrect hex length";
    case HexError::BadCharacter: return "non-lowercase-hex character";
  }
  // Reached only for a value outside the two enumerators; it gives an empty name.
  return {};
}

namespace ids {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Lower case only: identifiers have one text form.
int nibble(char c) { return text::is_ascii_upper(c) ? -1 : text::hex_digit_value(c); }
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first: the byte 0xa5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, HexError> decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  // Length is checked before any character, so a text of the wrong length is WrongLength even if
  // it holds bad characters.
  if (text.size() != out.size() * 2) return std::unexpected(HexError::WrongLength);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    // On a BadCharacter error, `out` keeps the bytes already decoded before it.
    if (hi < 0) return std::unexpected(HexError::BadCharacter);
    int lo = nibble(text[2 * i + 1]);
    if (lo < 0) return std::unexpected(HexError::BadCharacter);
    // For example, "7f" gives 7 * 16 + 15 = 127.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {};
}

}  // namespace ids
}  // namespace tavrin::primitives
