#pragma once
// Small text helpers of the lock panel (the panel links no other library).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lock {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool utf8_valid(std::string_view s);

// Code points of well-formed UTF-8; a malformed sequence gives U+FFFD.
std::vector<char32_t> utf8_decode(std::string_view s);

// Trims Unicode White_Space at both ends.
std::string_view trim_ws(std::string_view s);

// "a\"b" -> "\"a\\\"b\"": a quoted string with the usual escapes.
std::string debug_quote(std::string_view s);
// ["a", "b"]
std::string debug_list(std::span<const std::string> items);

// "No such file or directory (os error 2)"
std::string os_error(int err);

}  // namespace tavrin::lock
