#pragma once
// The daemon's version as reported to the guardian: a text and one number,
// major * 10000 + min(minor, 99) * 100 + min(patch, 99).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrind::version {

inline constexpr std::string_view kVersion = "0.7.6";

// Cut at the first "-" or "+"; up to three "."-separated parts (missing ones
// are 0), each trimmed and all decimal digits. None for a fourth part, an
// empty or non-numeric part, or a number or code beyond 64 bits.
std::optional<std::uint64_t> parse_version_code(std::string_view text);

// The code of kVersion (706); 0 if it did not parse.
std::uint64_t version_code();

}  // namespace tavrind::version
