/*
 * Turns a curator-list event into domain ratings. An event of the wrong kind, or one without the
 * label-namespace tag, yields nothing. Each 'r' tag with a parsable domain and a known rating word
 * becomes one entry, and other tags are skipped silently.
 */
#include "tavrin/transport/curator.hpp"

#include "tavrin/content/domain.hpp"
#include "tavrin/primitives/kinds.hpp"

namespace tavrin::transport::curator {

using content::CuratorEntry;
using content::Rating;

namespace {
std::optional<Rating> rating_of(std::string_view word) {
  if (word == "kid-safe") return Rating::kid_safe();
  if (word == "block") return Rating::block();
  constexpr std::string_view kCategory = "category:";
  // "category:" on its own fails the size test, so a named rating always has a non-empty name.
  if (word.size() > kCategory.size() && word.starts_with(kCategory))
    return Rating::named(std::string(word.substr(kCategory.size())));
  return std::nullopt;
}
}  // namespace

std::optional<content::CuratorList> parse_curator_list(const primitives::NostrEvent& event) {
  if (event.kind != primitives::kinds::kCuratorList) return std::nullopt;
  if (!event.has_tag("L", kLabelNamespace)) return std::nullopt;
  content::CuratorList list;
  list.curator = event.pubkey.to_hex();
  for (const auto& tag : event.tags) {
    if (tag.size() < 3 || tag[0] != "r") continue;
    auto domain = content::domain::parse_domain(tag[1]);
    if (!domain) continue;
    auto rating = rating_of(tag[2]);
    if (!rating) continue;
    list.entries.push_back(CuratorEntry{std::move(*domain), std::move(*rating)});
  }
  return list;
}

// Returns the first 'd' tag's value, or an empty string when the event has no such tag.
std::string list_id(const primitives::NostrEvent& event) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "d") return tag[1];
  return {};
}

}  // namespace tavrin::transport::curator
