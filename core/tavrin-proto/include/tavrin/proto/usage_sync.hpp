#pragma once
// The child's use of its other devices as the guardian reports it (content
// of a kind-31115 event); also kept as text in the broker's store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"

namespace tavrin::proto {

namespace json = primitives::json;

struct UsageSyncPayload {
  std::uint32_t v = 1;
  primitives::PubKey subject;
  std::uint64_t ts = 0;
  std::string day_key;                         // "dayKey"
  std::uint64_t spent_elsewhere_today_secs = 0;  // "spentElsewhereTodaySecs"
  std::optional<std::string> week_key;         // "weekKey"
  std::optional<std::uint64_t> spent_elsewhere_week_secs;  // "spentElsewhereWeekSecs"
  // "elsewhereMinutesToday": a minute set's base64url text, not decoded here.
  std::optional<std::string> elsewhere_minutes_today;

  static ProtoResult<UsageSyncPayload> from_json(std::string_view text);
  // Compact, declaration order, absent optionals left out.
  std::string to_json() const;

  static primitives::json::Result<UsageSyncPayload> read_json(const primitives::json::Value& v,
                                                              const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const UsageSyncPayload&, const UsageSyncPayload&) = default;
};

}  // namespace tavrin::proto
