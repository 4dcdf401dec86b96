#pragma once
// The clause envelope (content of a kind-31113 event) and the bodies of the
// "gift" and "standdown" clauses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"

namespace tavrin::proto {

enum class ClauseKind {
  Schedule,
  Budget,
  Content,
  Apps,
  Learning,
  AppRules,
  Tethering,
  Update,
  Lifeline,
  Buckets,
  Gift,
  Maintenance,
  StandDown,
  Listening,
  AlwaysAvailable,
};

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
template <>
struct EnumWords<proto::ClauseKind> {
  static constexpr std::array<std::pair<proto::ClauseKind, std::string_view>, 15> words{{
      {proto::ClauseKind::Schedule, "schedule"},
      {proto::ClauseKind::Budget, "budget"},
      {proto::ClauseKind::Content, "content"},
      {proto::ClauseKind::Apps, "apps"},
      {proto::ClauseKind::Learning, "learning"},
      {proto::ClauseKind::AppRules, "apprules"},
      {proto::ClauseKind::Tethering, "tethering"},
      {proto::ClauseKind::Update, "update"},
      {proto::ClauseKind::Lifeline, "lifeline"},
      {proto::ClauseKind::Buckets, "buckets"},
      {proto::ClauseKind::Gift, "gift"},
      {proto::ClauseKind::Maintenance, "maintenance"},
      {proto::ClauseKind::StandDown, "standdown"},
      {proto::ClauseKind::Listening, "listening"},
      {proto::ClauseKind::AlwaysAvailable, "alwaysavailable"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto {

namespace json = primitives::json;

namespace clause {
// "schedule", "apprules", "alwaysavailable", ...
std::string_view wire(ClauseKind k);
json::Result<ClauseKind> parse_kind(std::string_view word);
}  // namespace clause

struct ClausePayload {
  std::uint32_t v = 1;
  ClauseKind kind = ClauseKind::Schedule;
  std::optional<primitives::PubKey> subject;  // absent or null: none
  std::uint64_t issued_at = 0;                // "issuedAt"
  json::Value body;                           // required; null counts as given

  static ProtoResult<ClausePayload> from_json(std::string_view text);
  // Compact JSON in declaration order, subject left out when none.
  std::string to_json() const;

  static json::Result<ClausePayload> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const ClausePayload&, const ClausePayload&) = default;
};

// Body of a "gift" clause. Read with json::read / json::from_text; no
// version check is made on it here.
struct GiftBody {
  std::uint32_t v = 1;
  std::uint64_t issued_at = 0;   // "issuedAt"
  std::string id;
  std::uint16_t minutes = 0;
  std::uint64_t expires_at = 0;  // "expiresAt"
  std::optional<std::string> group_id;  // "groupId": none means the whole device

  static json::Result<GiftBody> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const GiftBody&, const GiftBody&) = default;
};

// Body of a "standdown" clause. Read with json::read / json::from_text.
struct StandDownBody {
  std::uint32_t v = 1;
  std::uint64_t issued_at = 0;   // "issuedAt"
  std::string id;
  std::uint64_t expires_at = 0;  // "expiresAt"
  std::uint64_t raw_grace_secs = 0;  // "graceSecs" as sent

  // The grace period in force: 0 gives 60, anything else is capped at 600.
  std::uint64_t grace_secs() const;

  static json::Result<StandDownBody> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const StandDownBody&, const StandDownBody&) = default;
};

}  // namespace tavrin::proto
