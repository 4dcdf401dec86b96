/*
 * Provides byte-level UTF-8 handling and small text helpers: validation, lossy repair, trimming,
 * quoting for messages and terminals, OS error wording, line splitting, lowercasing, a character
 * class test and strict integer parsing. Most walks use utf8_seq, which gives either the length of
 * a well-formed sequence or the length of the ill-formed run to skip. decode_at is only called
 * after utf8_seq has accepted the bytes, or on text already repaired. Lowercasing beyond ASCII
 * uses one process-wide C library locale, and is_alphanumeric searches a range table.
 */
#include "tavrin/primitives/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <locale.h>
#include <wctype.h>

#include "alnum_ranges.hpp"

namespace tavrin::primitives::text {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed;
// `bad` then receives the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  // Second-byte bounds are narrowed for E0, ED, F0 and F4 to exclude overlong forms, surrogates
  // and values past U+10FFFF. C0, C1, F5 to FF and stray continuation bytes fail with bad 1.
  // Example: E2 82 41 fails at the third byte with bad 2, so a caller replaces E2 82 with one
  // U+FFFD and resumes at 41.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text reports the bytes present as the bad run.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes one code point at s[i] of valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Requires well-formed bytes: it reads up to three bytes past i without bounds checks.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Requires c to be a scalar value, no greater than U+10FFFF and not a surrogate.
void encode_utf8(char32_t c, std::string& out) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// The C library's Unicode tables; programs run in the "C" locale, where the
// plain class functions know only ASCII. One locale for the process;
// C.UTF-8 is always present on Debian.
locale_t utf8_ctype() {
  // newlocale runs once, on the first call. If C.UTF-8 cannot be loaded the result is a null
  // locale, which unicode_lower checks before lowering only ASCII. The locale is never freed.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// These are the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD, so the output is always valid UTF-8, and
// well-formed input comes back byte for byte.
std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    // A run of ASCII is copied whole: most text is nothing else.
    std::size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i >= s.size()) break;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Trimming stops at the first code point that is not white space, or at the first ill-formed byte,
// which is kept.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) break;
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, i, len))) break;
    i += n;
  }
  return s.substr(i);
}

// Example: for "a" followed by a lone A0 byte, the backward step reaches "a", utf8_seq there spans
// one byte instead of two, and trimming stops. "a" followed by C2 A0 (U+00A0) trims to "a".
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, start, bad);
    if (n != end - start) break;
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    std::size_t len = 0;
    char32_t c = decode_at(s, i, len);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Unlike debug_quote, each ill-formed byte is shown as \xNN so nothing is lost, and quotes are not
// escaped. Besides the controls, line and paragraph separators and the bidirectional marks,
// embeddings, overrides and isolates are escaped, so they cannot reorder or hide the surrounding
// text on a terminal.
std::string escaped_for_terminal(std::string_view s) {
  std::string out;
  char buf[16];
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(s[i + k])));
        out += buf;
      }
      i += bad;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const bool hidden = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
                            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
                            c == 0x200F || c == 0x061C;
        if (hidden) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
      }
    }
    i += n;
  }
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// Produces "<system message> (os error N)", the shape that plain_os_words recognizes.
std::string os_error(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Common errors get fixed wording; any other error uses the system message with its first letter
// lowered.
std::string plain_os_word(int err) {
  switch (err) {
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the disk is read-only";
    case EIO: return "the disk could not be read or written";
    case EACCES:
    case EPERM: return "permission was refused";
    case ENOENT: return "it does not exist";
    case ENOMEM: return "the computer is out of memory";
    default: break;
  }
  std::string words = std::generic_category().message(err);
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

}  // namespace

// Replaces each " (os error N)" that has at most four digits and a closing parenthesis and
// directly follows its own system message, together with that message, by plain wording. Example:
// "open f: " + os_error(ENOENT) becomes "open f: it does not exist". A marker that fails either
// test is copied through, and the search resumes after it.
std::string plain_os_words(std::string_view s) {
  constexpr std::string_view mark = " (os error ";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(mark, from)) != std::string_view::npos;) {
    const std::size_t digits = at + mark.size();
    std::size_t end = digits;
    while (end < s.size() && is_ascii_digit(s[end])) ++end;
    const auto err = end < s.size() && s[end] == ')' && end - digits <= 4 ? parse_u32(s.substr(digits, end - digits))
                                                                          : std::nullopt;
    const std::string words = err ? std::generic_category().message(static_cast<int>(*err)) : std::string();
    const std::string_view before = s.substr(from, at - from);
    if (!err || !before.ends_with(words)) {
      out += s.substr(from, digits - from);
      from = digits;
      continue;
    }
    out += before.substr(0, before.size() - words.size());
    out += plain_os_word(static_cast<int>(*err));
    from = end + 1;
  }
  out += s.substr(from);
  return out;
}

// A trailing \r is dropped from each line ended by \n. A final \n adds no empty line, and empty
// input gives no lines. Example: "a\r\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ill-formed input is repaired first, so decode_at only sees valid bytes. Each code point maps to
// exactly one code point, and a mapping outside the scalar range is ignored.
std::string unicode_lower(std::string_view s) {
  const locale_t loc = utf8_ctype();
  const std::string valid = is_valid_utf8(s) ? std::string(s) : from_utf8_lossy(s);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t len = 0;
    char32_t c = decode_at(valid, i, len);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      const wint_t l = ::towlower_l(static_cast<wint_t>(c), loc);
      if (l <= 0x10FFFF && !(l >= 0xD800 && l <= 0xDFFF)) c = static_cast<char32_t>(l);
    }
    encode_utf8(c, out);
    i += len;
  }
  return out;
}

// lower_bound finds the first range whose last is at least c. Because the ranges ascend and do not
// overlap, c lies inside only if that range also starts at or below it.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c));
  const auto* end = detail::kAlphanumericRanges + detail::kAlphanumericRangeCount;
  const auto* r = std::lower_bound(detail::kAlphanumericRanges, end, c,
                                   [](const detail::CodePointRange& range, char32_t v) { return range.last < v; });
  return r != end && r->first <= c;
}

// Only ASCII digits are accepted. A value past 2^64 - 1 makes from_chars report out of range, and
// the result is nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_ascii_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Example: "4294967296" is rejected because it exceeds 2^32 - 1.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// One leading minus is allowed. "-" alone and "+5" are rejected, and "-0" reads as 0.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = s[0] == '-' ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i)
    if (!is_ascii_digit(s[i])) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavrin::primitives::text
