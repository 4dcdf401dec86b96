/*
 * Converts curator ratings, entries and lists to and from JSON. A Rating is read from a bare
 * string "KidSafe" or "Block", or from a single-key object whose key is KidSafe or Block with a
 * null value, or Category with a string name. It is written back as a bare string for the unit
 * kinds and as {"Category": name} otherwise. CuratorEntry and CuratorList read required fields
 * through RecordReader and write their fields in declaration order through ObjectWriter.
 */
#include "tavrin/content/curator.hpp"

namespace tavrin::content {

namespace {
constexpr std::string_view kKidSafe = "KidSafe";
constexpr std::string_view kBlock = "Block";
constexpr std::string_view kCategory = "Category";

// The message names the offending word and the three accepted variants.
json::Error unknown_variant(const std::string& word) {
  return json::Error{"unknown variant `" + word + "`, " + json::expected_variants({kKidSafe, kBlock, kCategory})};
}
}  // namespace

json::Result<Rating> Rating::read_json(const json::Value& v, const json::Ctx& ctx) {
  if (v.is_string()) {
    const auto& w = v.get_ref<const std::string&>();
    if (w == kKidSafe) return kid_safe();
    if (w == kBlock) return block();
    // A bare "Category" has no name to carry, so it is refused with its own message instead of as
    // an unknown variant.
    if (w == kCategory) return json::fail("invalid type: unit variant, expected newtype variant");
    return std::unexpected(unknown_variant(w));
  }
  if (v.is_object()) {
    // Objects with no key or with two or more keys are refused before any key is looked at.
    if (v.size() != 1) return std::unexpected(json::invalid_type(v, "map with a single key"));
    const auto& key = v.begin().key();
    const auto& inner = v.begin().value();
    // {"KidSafe": null} reads the same as "KidSafe"; a non-null value such as {"Block": 1} is
    // refused.
    if (key == kKidSafe || key == kBlock) {
      if (!inner.is_null()) return json::fail("invalid type: " + json::describe(inner) + ", expected unit variant");
      return key == kKidSafe ? kid_safe() : block();
    }
    if (key == kCategory) {
      auto name = json::read<std::string>(inner, ctx);
      if (!name) return std::unexpected(name.error());
      return named(std::move(*name));
    }
    return std::unexpected(unknown_variant(key));
  }
  // Numbers, arrays, booleans and null fall through to here and are refused.
  return std::unexpected(json::invalid_type(v, "enum Rating"));
}

// The unit kinds are written as bare strings, so an input of {"Block": null} comes back out as
// "Block".
json::Ordered Rating::write_json() const {
  switch (kind) {
    case Kind::KidSafe: return json::Ordered(std::string(kKidSafe));
    case Kind::Block: return json::Ordered(std::string(kBlock));
    // Category breaks out of the switch to reach the object form below.
    case Kind::Category: break;
  }
  json::Ordered o = json::Ordered::object();
  o[std::string(kCategory)] = category;
  return o;
}

json::Result<CuratorEntry> CuratorEntry::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "CuratorEntry", {"domain", "rating"});
  if (!r) return std::unexpected(r.error());
  // The domain is kept exactly as written; it is checked only later, when the policy is evaluated.
  // It is read before the rating, so its error is the one reported when both are bad.
  auto domain = r->req<std::string>("domain");
  if (!domain) return std::unexpected(domain.error());
  auto rating = r->req<Rating>("rating");
  if (!rating) return std::unexpected(rating.error());
  return CuratorEntry{std::move(*domain), std::move(*rating)};
}

json::Ordered CuratorEntry::write_json() const {
  // The field order here sets the key order of to_text's output.
  return json::ObjectWriter().field("domain", domain).field("rating", rating).take();
}

json::Result<CuratorList> CuratorList::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "CuratorList", {"curator", "entries"});
  if (!r) return std::unexpected(r.error());
  auto curator = r->req<std::string>("curator");
  if (!curator) return std::unexpected(curator.error());
  auto entries = r->req<std::vector<CuratorEntry>>("entries");
  if (!entries) return std::unexpected(entries.error());
  return CuratorList{std::move(*curator), std::move(*entries)};
}

json::Ordered CuratorList::write_json() const {
  return json::ObjectWriter().field("curator", curator).field("entries", entries).take();
}

json::Result<CuratorList> CuratorList::from_text(std::string_view text) {
  return json::from_text<CuratorList>(text);
}

std::string CuratorList::to_text() const { return json::to_text(*this); }

}  // namespace tavrin::content
