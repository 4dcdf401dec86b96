#pragma once
// The views the daemon shows to per-user programs: the replies of the bus
// methods, the argument of the request-update signal and the "timeLeft"
// member of each state file. One JSON vocabulary for both sides.
//
// Every view is written compact, keys in declaration order; an absent
// optional value leaves its key out (never null), as do empty `buckets` and
// `ask_first` lists. Negative seconds mean that no limit of that kind
// applies. Every text in a view must be valid UTF-8 (callers convert
// outside text first); the writers cannot fail otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/primitives/json.hpp"

namespace tavrin::ipc::dto {

namespace json = primitives::json;

// One app bucket (a group of apps with its own daily or weekly limit). All
// nine keys are always written; the keys are camelCase.
struct BucketView {
  std::string id;
  std::string label;
  std::uint64_t used_seconds = 0;       // charged today
  std::uint64_t limit_seconds = 0;      // today's limit with extra time; 0 when not capped
  std::uint64_t remaining_seconds = 0;  // smaller of day and week; 0 when not capped
  std::int64_t week_limit_seconds = -1;
  std::int64_t week_remaining_seconds = -1;
  bool spent = false;   // capped and nothing remains
  bool capped = false;  // the bucket's limits apply

  // id, label, usedSeconds, limitSeconds, remainingSeconds,
  // weekLimitSeconds, weekRemainingSeconds, spent, capped
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  json::Ordered write_json() const;
  // Objects only; weekLimitSeconds and weekRemainingSeconds default to -1.
  static json::Result<BucketView> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const BucketView&, const BucketView&) = default;
};

// An app the child must ask for before it opens.
struct AskFirstAppView {
  std::string pkg;
  std::string label;

  // pkg, label
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  json::Ordered write_json() const;
  static json::Result<AskFirstAppView> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const AskFirstAppView&, const AskFirstAppView&) = default;
};

// One child's time-left breakdown.
struct TimeLeftView {
  std::int64_t effective_seconds = 0;  // smaller of schedule and budget; negative: no limit
  std::int64_t schedule_seconds = 0;   // negative: no schedule limit
  std::int64_t budget_seconds = 0;     // negative: no budget
  std::int64_t extension_seconds = 0;  // net extra time of today, may be negative
  bool locked = false;
  std::optional<std::string> reason;  // "schedule", "budget", "malformed", "standdown", "unknown"
  std::optional<std::uint64_t> next_open;  // UTC Unix seconds
  bool offline = false;
  std::optional<std::uint64_t> learning_today_seconds;
  std::optional<std::uint64_t> used_today_seconds;
  std::vector<BucketView> buckets;
  std::int64_t budget_day_seconds = -1;   // -1: no daily budget
  std::int64_t budget_week_seconds = -1;  // -1: no weekly budget
  std::vector<AskFirstAppView> ask_first;
  // Whether the daemon is paired with a guardian, so that an ask has
  // somewhere to go; absent from a daemon that does not say.
  std::optional<bool> paired;
  // Why this computer cannot save the time it counts for the child now, in
  // plain words ("the disk is full"); absent while it saves.
  std::optional<std::string> unsaved;

  // The fail-safe view for a caller that cannot be named or has no
  // snapshot: locked for reason "unknown", offline, never unlimited.
  static TimeLeftView unknown();

  // effective_seconds, schedule_seconds, budget_seconds, extension_seconds,
  // locked, reason?, next_open?, offline, learning_today_seconds?,
  // used_today_seconds?, buckets (when not empty), budget_day_seconds,
  // budget_week_seconds, ask_first (when not empty), paired?, unsaved?
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  json::Ordered write_json() const;
  // The compact text of write_json().
  std::string to_json() const;

  // Objects only. The six required keys are the four second counts, locked
  // and offline; the optional ones take null as absent; buckets and
  // ask_first default to empty (null refused), the budget figures to -1.
  static json::Result<TimeLeftView> read_json(const json::Value& v, const json::Ctx& ctx);
  // One whole text holding exactly one view.
  static json::Result<TimeLeftView> from_json(std::string_view text);

  // Which limit an ask for more time answers: "budget" or "schedule".
  std::string_view limit_hit() const;
  friend bool operator==(const TimeLeftView&, const TimeLeftView&) = default;
};

// The requested operation; the guardian protocol's wire texts.
enum class Op { InstallFlatpak, InstallApk, ExecAllow, TimeExtend, AppOpen };

// A request's state. The daemon never writes Granted; readers accept it.
enum class ReqState { Pending, Granted, Enacting, Enacted, Denied, Failed, Rejected, Expired, Cancelled };

// One request as the bus shows it.
struct RequestStatusView {
  std::string req_id;  // 64 lower-case hexadecimal digits
  Op op = Op::TimeExtend;
  ReqState state = ReqState::Pending;
  std::optional<std::string> detail;
  std::uint64_t created_at = 0;  // UTC Unix seconds

  // req_id, op, state, detail?, created_at
  json::Ordered write_json() const;
  std::string to_json() const;
  // Objects only; detail is optional (null: none).
  static json::Result<RequestStatusView> read_json(const json::Value& v, const json::Ctx& ctx);
  static json::Result<RequestStatusView> from_json(std::string_view text);
  friend bool operator==(const RequestStatusView&, const RequestStatusView&) = default;
};

// A compact JSON array of views; "[]" when empty. Each element is the same
// text as the view's own to_json().
std::string to_json(const std::vector<RequestStatusView>& views);

// What the daemon announced on the bus, as the client delivers it.
struct RequestUpdated {
  RequestStatusView view;
  friend bool operator==(const RequestUpdated&, const RequestUpdated&) = default;
};
struct TimeLeftChanged {
  TimeLeftView view;
  friend bool operator==(const TimeLeftChanged&, const TimeLeftChanged&) = default;
};
struct LockStateChanged {
  bool locked = false;
  std::optional<std::string> reason;
  friend bool operator==(const LockStateChanged&, const LockStateChanged&) = default;
};
using DaemonEvent = std::variant<RequestUpdated, TimeLeftChanged, LockStateChanged>;

// The reason argument of a lock-state signal: a JSON string gives the text;
// null or anything else (not JSON, another type) gives none.
std::optional<std::string> lock_reason_from_json(std::string_view text);

}  // namespace tavrin::ipc::dto

namespace tavrin::primitives::json {
template <>
struct EnumWords<ipc::dto::Op> {
  static constexpr std::array<std::pair<ipc::dto::Op, std::string_view>, 5> words{{
      {ipc::dto::Op::InstallFlatpak, "install.flatpak"},
      {ipc::dto::Op::InstallApk, "install.apk"},
      {ipc::dto::Op::ExecAllow, "exec.allow"},
      {ipc::dto::Op::TimeExtend, "time.extend"},
      {ipc::dto::Op::AppOpen, "app.open"},
  }};
};
template <>
struct EnumWords<ipc::dto::ReqState> {
  static constexpr std::array<std::pair<ipc::dto::ReqState, std::string_view>, 9> words{{
      {ipc::dto::ReqState::Pending, "pending"},
      {ipc::dto::ReqState::Granted, "granted"},
      {ipc::dto::ReqState::Enacting, "enacting"},
      {ipc::dto::ReqState::Enacted, "enacted"},
      {ipc::dto::ReqState::Denied, "denied"},
      {ipc::dto::ReqState::Failed, "failed"},
      {ipc::dto::ReqState::Rejected, "rejected"},
      {ipc::dto::ReqState::Expired, "expired"},
      {ipc::dto::ReqState::Cancelled, "cancelled"},
  }};
};
}  // namespace tavrin::primitives::json
