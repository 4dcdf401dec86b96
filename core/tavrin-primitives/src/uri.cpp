#include "tavrin/primitives/uri.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives::uri {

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

}  // namespace tavrin::primitives::uri
