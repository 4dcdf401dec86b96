/*
 * Decodes and encodes percent escapes in URI values.
 */
#include "tavrin/primitives/uri.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives::uri {

// A '%' not followed by two hex digits is kept as it stands. Decoded bytes may have any value, so
// the result goes through from_utf8_lossy to stay valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string buf;
  buf.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = text::hex_digit_value(text[i + 1]);
      int lo = text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        buf.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    buf.push_back(text[i]);
    ++i;
  }
  return text::from_utf8_lossy(buf);
}

// Encodes controls, space, DEL, non-ASCII bytes, '%', '&' and '#' with uppercase hex, so "a b&c"
// becomes "a%20b%26c". Other reserved characters, such as '=' and '/', pass through unchanged.
std::string percent_encode_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '&' || c == '#') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace tavrin::primitives::uri
