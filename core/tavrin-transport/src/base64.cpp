/*
 * Standard base64 with the '+' and '/' alphabet and '=' padding. Encoding writes four characters
 * for every three bytes into a buffer the caller has sized. Decoding rejects text whose length is
 * not a multiple of four, any character outside the alphabet, and any final group whose unused low
 * bits are not zero. The decoder uses per-place lookup tables built at compile time, so each full
 * group costs four loads and one OR, and validity is checked once after the loop. encode and
 * decode wrap these buffer-filling forms.
 */
#include "tavrin/transport/base64.hpp"

#include <array>

namespace tavrin::transport::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Every byte not in the alphabet maps to -1, '=' included; later checks test only the sign.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The bits of each character at each of the four places of a group, or
// 0x80000000 for a character outside the alphabet: one OR per group then
// gives the three bytes and whether every character was valid.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_place_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place)
    for (int c = 0; c < 256; ++c)
      t[place][c] = kTable[c] < 0 ? 0x80000000u : std::uint32_t(kTable[c]) << (18 - 6 * place);
  return t;
}
constexpr auto kPlace = make_place_tables();

}  // namespace

void encode_to(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Only full three-byte groups are handled here; writing the test as i + 3 <= n avoids the
  // underflow that n - 3 would give for input shorter than three bytes.
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  // One leftover byte gives two characters and two pads. Example: 0xFF gives v = 0xFF0000, indices
  // 63 and 48, so the output is "/w==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = out[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  // The callback's size argument is not always the size asked for with
  // libstdc++ 12: use our own.
  const std::size_t size = encoded_size(bytes.size());
  std::string out;
  // encode_to fills all `size` characters, so returning size leaves no character unwritten.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    encode_to(bytes, p);
    return size;
  });
  return out;
}

bool decode_into(std::string_view text, std::vector<std::uint8_t>& out) {
  // Empty text passes and decodes to zero bytes. Otherwise the text is at least four characters
  // long here, so text[size - 2] below is in range.
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text[text.size() - 2] == '=') pad = 2;
  }
  const std::size_t full = text.size() - pad;  // characters that carry bits
  // Example: 8 characters with one pad give full = 7, so 7 / 4 * 3 = 3 bytes plus 2 = 5 bytes.
  out.resize(full / 4 * 3 + (pad == 2 ? 1 : pad == 1 ? 2 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  std::uint32_t bad = 0;
  for (; i + 4 <= full; i += 4) {
    const std::uint32_t v = kPlace[0][in[i]] | kPlace[1][in[i + 1]] | kPlace[2][in[i + 2]] | kPlace[3][in[i + 3]];
    // Invalid characters are accumulated rather than tested per group, so the loop has no branch.
    // Bytes from a bad group are already in `out` when false is returned.
    bad |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (bad & 0x80000000u) return false;
  if (pad == 2) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]];
    // With two pads the text carries only 8 data bits, so the low four bits of the second
    // character must be zero; other spellings of the same byte are rejected.
    if ((a | b) < 0 || (b & 0x0f) != 0) return false;
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (pad == 1) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]];
    // With one pad, the low two bits of the third character must be zero for the same reason.
    if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    *o++ = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace tavrin::transport::base64
