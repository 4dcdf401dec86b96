#pragma once
// The system's string escaping for JSON text, over bytes: quote and
// backslash escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case), everything else, DEL and all of UTF-8 included, as it is.
// The tree's serializer writes the same. Runs that need no escape are
// appended whole.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrin::primitives::json {

namespace detail {
// True when one of the eight bytes of w is below 0x20, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
}
}  // namespace detail

// Appends `s` quoted and escaped. Out: anything with push_back(char),
// append(const char*, size_t) and += const char*.
template <class Out>
void append_quoted(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!detail::needs_escape(w)) {
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace tavrin::primitives::json
