#pragma once
// A child's learning apps: web sites or programs whose time counts as
// learning. The same document is the guardian's "learning" clause body, the
// "learning" value of a limits file and, one app at a time, the "app" of a
// launch manifest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"

namespace tavrin::proto {

enum class LearningAppKind { Site, Native };

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
template <>
struct EnumWords<proto::LearningAppKind> {
  static constexpr std::array<std::pair<proto::LearningAppKind, std::string_view>, 2> words{{
      {proto::LearningAppKind::Site, "site"},
      {proto::LearningAppKind::Native, "native"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto {

namespace json = primitives::json;

// Lower-case letters, digits and "-", not empty and not beginning with "-":
// a learning app id becomes a file name and a program argument.
bool is_slug(std::string_view id);

struct LearningApp {
  std::string id;  // a slug of [a-z0-9-], never beginning with "-"
  std::string label;
  LearningAppKind kind = LearningAppKind::Site;
  std::vector<std::string> domains;  // absent reads as empty; null refused
  std::optional<std::string> url;
  std::optional<std::string> exec;
  bool trusted = false;  // absent reads as false; null refused
  std::optional<bool> free;

  // Reads the record only (no slug or kind checks: those belong to
  // GrantLearning::from_value).
  static json::Result<LearningApp> read_json(const json::Value& v, const json::Ctx& ctx);
  // id, label, kind, domains, url?, exec?, trusted, free?
  json::Ordered write_json() const;
  friend bool operator==(const LearningApp&, const LearningApp&) = default;
};

struct GrantLearning {
  std::uint32_t v = 1;
  std::vector<LearningApp> apps;
  std::optional<std::uint32_t> cap_minutes;  // "capMinutes"
  std::optional<bool> paused;
  std::uint64_t issued_at = 0;  // "issuedAt"

  // The one validating reader: reader faults are BadParams, then a version
  // other than 1 is BadVersion, then the first bad app is BadParams with
  // one of the three app messages.
  static ProtoResult<GrantLearning> from_value(const json::Value& v);

  // The apps in force: when paused, only those whose "free" is present and
  // false; otherwise all of them, in list order.
  std::vector<LearningApp> defined_apps() const;

  static json::Result<GrantLearning> read_json(const json::Value& v, const json::Ctx& ctx);
  // v, apps, capMinutes?, paused?, issuedAt
  json::Ordered write_json() const;
  friend bool operator==(const GrantLearning&, const GrantLearning&) = default;
};

}  // namespace tavrin::proto
