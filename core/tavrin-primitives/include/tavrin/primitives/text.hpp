#pragma once
// Text helpers shared by every library and program.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::primitives::text {

bool is_valid_utf8(std::string_view s);
// Each maximal ill-formed subpart becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view s);
// Strips leading and trailing Unicode White_Space (as str::trim does).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// A quoted, escaped rendering of a text for messages: "a\"b\n" style;
// other controls as \u{1b}.
std::string debug_quote(std::string_view s);
// A text someone else chose, made safe to print inside one line of a
// terminal: a backslash doubles, line breaks, tabs and other control
// characters (C0, DEL, C1), the Unicode line and paragraph separators and
// the bidirectional overrides show as \n, \r, \t or \u{202e}, and each
// byte that is not part of valid UTF-8 shows as \xff. Everything else is
// kept as it is, so an ordinary word reads unchanged.
std::string escaped_for_terminal(std::string_view s);
// Some("x") / None
std::string debug_optional(const std::optional<std::string>& s);
// ["a", "b"]
std::string debug_list(std::span<const std::string> items);

// "No such file or directory (os error 2)"
std::string os_error(int err);
// `s` with each os_error text in it said in plain words for a person at
// the screen ("the disk is full", "the disk is read-only"), without the
// number; the rest of `s` is kept.
std::string plain_os_words(std::string_view s);

// Splits child output into lines: LF ends a line, a CR before it is dropped,
// a last line without LF is kept.
std::vector<std::string> split_lines(std::string_view s);

// ASCII classes (never the locale's).
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hexdigit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::string ascii_lower(std::string_view s);
// Lower-cases every code point through the C library's C.UTF-8 tables
// (close to Unicode's simple lower-case mapping); ill-formed bytes become
// U+FFFD first.
std::string unicode_lower(std::string_view s);
// Whether a code point is a letter or a number of any script: Unicode's
// Alphabetic property (which counts the vowel signs of Indic scripts too) or
// a number category (Nd, Nl, No: "²", "½" and "①" as well as "7" and "٣"),
// both from the Unicode Character Database the build read, whatever the C
// library's own tables know.
bool is_alphanumeric(char32_t c);
// 0..15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal u64 with no sign, no blanks, no leading "+", full consumption.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// As parse_u64, and the value must fit in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);

}  // namespace tavrin::primitives::text
