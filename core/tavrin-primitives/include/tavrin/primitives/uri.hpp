#pragma once
#include <string>
#include <string_view>

namespace tavrin::primitives::uri {
// Decodes %XX escapes (either case); anything else, "+" included, is copied.
// The bytes are then read as UTF-8, ill-formed parts becoming U+FFFD.
std::string percent_decode(std::string_view text);
}  // namespace tavrin::primitives::uri
