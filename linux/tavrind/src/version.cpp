/*
 * Turns a dotted version string into one integer, major*10000 + minor*100 + patch, so that
 * versions compare as numbers.
 */
#include "tavrind/version.hpp"

#include <algorithm>
#include <array>

#include "tavrin/primitives/text.hpp"

namespace tavrind::version {

namespace text = tavrin::primitives::text;

std::optional<std::uint64_t> parse_version_code(std::string_view s) {
  // Suffixes after '-' or '+' are ignored, so "1.2.3-rc1" parses as "1.2.3".
  s = s.substr(0, s.find_first_of("-+"));
  std::array<std::uint64_t, 3> parts{0, 0, 0};
  std::size_t n = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    // A fourth component fails the parse; missing ones stay 0, so "2" gives 20000.
    if (n == parts.size()) return std::nullopt;
    auto value = text::parse_u64(text::trim(s.substr(0, dot)));
    if (!value) return std::nullopt;
    parts[n++] = *value;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  std::uint64_t code = 0;
  if (__builtin_mul_overflow(parts[0], std::uint64_t{10000}, &code)) return std::nullopt;
  // Minor and patch are clamped to 99 so they never carry into the next field: "1.150.7" gives
  // 10000 + 9900 + 7 = 19907.
  if (__builtin_add_overflow(code, std::min<std::uint64_t>(parts[1], 99) * 100 + std::min<std::uint64_t>(parts[2], 99),
                             &code))
    return std::nullopt;
  return code;
}

// A built-in version that cannot be parsed reads as 0.
std::uint64_t version_code() { return parse_version_code(kVersion).value_or(0); }

}  // namespace tavrind::version
