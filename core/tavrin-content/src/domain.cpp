#include "tavrin/content/domain.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::content::domain {

namespace text = primitives::text;

std::string normalize_domain(std::string_view input) {
  std::string s = text::ascii_lower(text::trim(input));
  std::string_view v = s;
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  v = v.substr(0, v.find_first_of(":/?"));
  // The "www." prefix is looked at before trailing dots go, so that "www."
  // alone normalises to nothing instead of the bare word "www".
  if (v.size() >= 4 && v.starts_with("www.")) v.remove_prefix(4);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> parse_domain(std::string_view input) {
  std::string n = normalize_domain(input);
  if (n.empty() || n.size() > 253) return std::nullopt;
  std::size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    if (!(text::is_ascii_lower(c) || text::is_ascii_digit(c) || c == '-')) return std::nullopt;
    if (++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return n;
}

}  // namespace tavrin::content::domain
