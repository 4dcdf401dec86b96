/*
 * Checks, decodes, trims and quotes UTF-8 text, and formats OS errors. A private decoder,
 * decode_one, reads one code point under strict rules. utf8_valid, utf8_decode and trim_ws all
 * walk a string through it and differ only in how they treat malformed bytes: utf8_valid rejects
 * the whole string, utf8_decode puts U+FFFD in place of one byte, and trim_ws keeps the byte as
 * content. debug_quote escapes the result of utf8_decode for logs, and debug_list joins several
 * quoted items.
 */
#include "tavrin/lock/text.hpp"

#include <cstring>
#include <fmt/format.h>

namespace tavrin::lock {
namespace {

// Decodes one code point at s[i]; returns its length, 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 fall to the malformed branch because they could only begin overlong
  // two-byte forms. Bytes from 0xF5 up, and stray continuation bytes, are also malformed.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as malformed, so the loop below never reads
  // past s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  // min rejects overlong forms that the lead-byte ranges still let through: E0 80 80 decodes to 0,
  // which is below 0x800. The range checks refuse surrogates and values above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<char32_t> utf8_decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_one(s, i, cp);
    // Each bad byte becomes one U+FFFD, and decoding resumes at the next byte. A truncated E2 80
    // therefore yields two replacements.
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  // Leading.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t n = decode_one(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: walk the code points of the rest and remember the end of the
  // last one that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    // Unlike the leading loop, which stops at a malformed byte, this loop treats the byte as
    // content and moves end past it. Bytes that are not valid UTF-8 are never trimmed away.
    if (n == 0) {
      n = 1;
      end = i + 1;
    } else if (!is_white_space(cp)) {
      end = i + n;
    }
    i += n;
  }
  return s.substr(begin, end - begin);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t cp : utf8_decode(s)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          // Re-encode.
          if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
          } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          }
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string os_error(int err) {
  char buf[256];
  // This is the GNU form of strerror_r, which may return a pointer to a static string rather than
  // filling buf. The code therefore formats msg, not buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace tavrin::lock
