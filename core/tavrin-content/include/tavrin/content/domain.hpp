#pragma once
// Domain names as guardians and curators write them.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::content::domain {

// The lower-case host of a domain, host or web address: blanks, the http(s)
// prefix, port, path, query, trailing dots and one leading "www." removed.
// Never fails; may be empty.
std::string normalize_domain(std::string_view text);

// The normalised form when it is a valid ASCII domain name: 1 to 253 bytes
// of a-z, 0-9, "-" and ".", every label 1 to 63 bytes.
std::optional<std::string> parse_domain(std::string_view text);

}  // namespace tavrin::content::domain
