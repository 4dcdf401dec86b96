#pragma once
#include <string>
#include <string_view>

namespace tavrin::primitives::uri {
// Decodes %XX escapes (either case); anything else, "+" included, is copied.
// The bytes are then read as UTF-8, ill-formed parts becoming U+FFFD.
std::string percent_decode(std::string_view text);
// Escapes, as upper-case %XX, the bytes that would change the meaning of a
// query value: "%", "&", "#", blanks and controls (below U+0021, DEL) and
// every byte of a non-ASCII character; all other bytes are copied, so an
// ordinary URL comes out unchanged. percent_decode gives the text back.
std::string percent_encode_value(std::string_view text);
}  // namespace tavrin::primitives::uri
