#pragma once
// The guardian's "apps" clause: allowlist or blocklist posture, timed holds,
// a pause switch and the apps to ask about first.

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

enum class AppPosture { Blocklist, Allowlist };
enum class HoldState { Allowed, Blocked };

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
template <>
struct EnumWords<proto::AppPosture> {
  static constexpr std::array<std::pair<proto::AppPosture, std::string_view>, 2> words{{
      {proto::AppPosture::Blocklist, "blocklist"},
      {proto::AppPosture::Allowlist, "allowlist"},
  }};
};
template <>
struct EnumWords<proto::HoldState> {
  static constexpr std::array<std::pair<proto::HoldState, std::string_view>, 2> words{{
      {proto::HoldState::Allowed, "allowed"},
      {proto::HoldState::Blocked, "blocked"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto {

namespace json = primitives::json;

struct AppHold {
  std::string pkg;
  HoldState state = HoldState::Blocked;
  std::uint64_t until_unix = 0;  // "untilUnix": in force strictly before this

  static json::Result<AppHold> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const AppHold&, const AppHold&) = default;
};

struct GrantApps {
  std::uint32_t v = 1;
  AppPosture posture = AppPosture::Blocklist;
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;
  std::optional<bool> paused;
  std::vector<AppHold> holds;
  std::vector<std::string> ask_first;  // "askFirst"
  std::uint64_t issued_at = 0;  // "issuedAt"

  // Reads a parsed value: reader faults are BadParams, then a version other
  // than 1 is BadVersion.
  static ProtoResult<GrantApps> from_value(const json::Value& v);
  // Reads JSON text with the same rules and no version check; faults are Json.
  static ProtoResult<GrantApps> from_text(std::string_view text);

  bool is_paused() const { return paused.value_or(false); }

  // The lists in force at `now`: a copy with no holds, the holds in force
  // (now < untilUnix <= issuedAt + 86400, at most the first 64 such) applied
  // in list order to the list the posture governs, unless paused.
  GrantApps effective_at(std::uint64_t now) const;

  static json::Result<GrantApps> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const GrantApps&, const GrantApps&) = default;
};

namespace apps {
inline constexpr std::uint64_t kHoldHorizonSecs = 86400;
inline constexpr std::size_t kMaxHolds = 64;
// Appends `pkg` unless an equal string is already in the list.
void push_unique(std::vector<std::string>& list, std::string_view pkg);
}  // namespace apps

}  // namespace tavrin::proto
