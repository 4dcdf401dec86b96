#pragma once
// A curator's domain list as the device stores it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/primitives/json.hpp"

namespace tavrin::content {

namespace json = primitives::json;

// "KidSafe", "Block" or {"Category": name}.
struct Rating {
  enum class Kind { KidSafe, Block, Category };
  Kind kind = Kind::KidSafe;
  std::string category;  // Category only

  static Rating kid_safe() { return {Kind::KidSafe, {}}; }
  static Rating block() { return {Kind::Block, {}}; }
  static Rating named(std::string name) { return {Kind::Category, std::move(name)}; }

  static json::Result<Rating> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;

  friend bool operator==(const Rating&, const Rating&) = default;
};

struct CuratorEntry {
  std::string domain;  // as the domain check returned it
  Rating rating;

  static json::Result<CuratorEntry> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;

  friend bool operator==(const CuratorEntry&, const CuratorEntry&) = default;
};

struct CuratorList {
  std::string curator;  // author key, 64 lower-case hexadecimal digits
  std::vector<CuratorEntry> entries;

  static json::Result<CuratorList> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;

  static json::Result<CuratorList> from_text(std::string_view text);
  // Compact, keys in declaration order.
  std::string to_text() const;

  friend bool operator==(const CuratorList&, const CuratorList&) = default;
};

}  // namespace tavrin::content
