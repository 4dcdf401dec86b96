/*
 * Declares the records of a device's status report on one child and the wire words of its three
 * enums. StatusPayload is the top record, and the smaller types sit inside it through optional
 * fields: AppRef in a list of apps, GroupSpent in a list of groups, UpdateHealth,
 * InstallWindowReport holding a list of InstallChange, and EnforcementGap. Each nested type has
 * its own write_json for building the payload's JSON. The EnumWords tables set the exact spelling
 * of each enum value in the text. Only writers are declared, and no type here has a reader.
 */
#pragma once
// The device's status report on one child (content of a kind-31114 event).
// Written only; the device never reads a status back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::proto {

enum class StatusLockReason { Schedule, Budget, Malformed, StandDown };
enum class StatusSource { Guardian, DeviceOnly, Unconstrained };
enum class InstallChangeKind { Installed, Updated };

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
// Each table pairs an enum value with its wire word. The array's size is stated by hand, so a new
// enum value needs both a new entry and a higher count.
template <>
struct EnumWords<proto::StatusLockReason> {
  // "standdown" has no hyphen, while "device-only" below has one. The spelling in these tables is
  // exactly what goes on the wire.
  static constexpr std::array<std::pair<proto::StatusLockReason, std::string_view>, 4> words{{
      {proto::StatusLockReason::Schedule, "schedule"},
      {proto::StatusLockReason::Budget, "budget"},
      {proto::StatusLockReason::Malformed, "malformed"},
      {proto::StatusLockReason::StandDown, "standdown"},
  }};
};
template <>
struct EnumWords<proto::StatusSource> {
  static constexpr std::array<std::pair<proto::StatusSource, std::string_view>, 3> words{{
      {proto::StatusSource::Guardian, "guardian"},
      {proto::StatusSource::DeviceOnly, "device-only"},
      {proto::StatusSource::Unconstrained, "unconstrained"},
  }};
};
template <>
struct EnumWords<proto::InstallChangeKind> {
  static constexpr std::array<std::pair<proto::InstallChangeKind, std::string_view>, 2> words{{
      {proto::InstallChangeKind::Installed, "installed"},
      {proto::InstallChangeKind::Updated, "updated"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto {

namespace json = primitives::json;

// One app listed in the report. The JSON key is given beside any field whose key differs from the
// C++ name.
struct AppRef {
  std::string pkg;
  std::string label;
  std::optional<bool> user_installed;  // "userInstalled"

  json::Ordered write_json() const;
  friend bool operator==(const AppRef&, const AppRef&) = default;
};

// Time spent in one group, keyed by its id, counted in seconds for the current day and the current
// week.
struct GroupSpent {
  std::string id;
  std::uint64_t day_secs = 0;   // "daySecs"
  std::uint64_t week_secs = 0;  // "weekSecs"

  json::Ordered write_json() const;
  friend bool operator==(const GroupSpent&, const GroupSpent&) = default;
};

// State of one package update: how many attempts have been made, since when (Unix seconds), and
// the last error if one was recorded.
struct UpdateHealth {
  std::string package_name;  // "packageName"
  std::optional<std::uint64_t> version_code;  // "versionCode"
  std::uint32_t attempts = 0;
  std::uint64_t since_unix = 0;  // "sinceUnix"
  std::optional<std::string> last_error;  // "lastError"

  json::Ordered write_json() const;
  friend bool operator==(const UpdateHealth&, const UpdateHealth&) = default;
};

struct InstallChange {
  std::string pkg;
  std::string label;
  InstallChangeKind kind = InstallChangeKind::Installed;
  std::uint64_t at = 0;

  json::Ordered write_json() const;
  friend bool operator==(const InstallChange&, const InstallChange&) = default;
};

// A report on one install window. A missing endedAt means the window is still open, and changes
// lists what was installed or updated during it.
struct InstallWindowReport {
  std::uint64_t started_at = 0;  // "startedAt"
  std::optional<std::uint64_t> ended_at;  // "endedAt": absent while open
  std::vector<InstallChange> changes;

  json::Ordered write_json() const;
  friend bool operator==(const InstallWindowReport&, const InstallWindowReport&) = default;
};

// Counts boots that are not explained and the Unix time the last one was noticed.
struct EnforcementGap {
  std::uint32_t unexplained_boots = 0;  // "unexplainedBoots"
  std::uint64_t last_noticed_at = 0;    // "lastNoticedAt"

  json::Ordered write_json() const;
  friend bool operator==(const EnforcementGap&, const EnforcementGap&) = default;
};

// The durations here are in seconds (the *_secs fields), but daily_minutes and weekly_minutes are
// in minutes. Convert when comparing them.
struct StatusPayload {
  std::uint32_t v = 1;
  primitives::PubKey subject;
  primitives::PubKey machine;
  std::uint64_t ts = 0;
  std::string day_key;                               // "dayKey"
  std::optional<std::string> week_key;               // "weekKey"
  std::uint64_t used_today_secs = 0;                 // "usedTodaySecs"
  std::optional<std::uint64_t> used_week_secs;       // "usedWeekSecs"
  std::optional<std::uint64_t> learning_today_secs;  // "learningTodaySecs"
  std::optional<bool> site_runtime_missing;          // "siteRuntimeMissing"
  // Carried as opaque text and never decoded in this header.
  std::optional<std::string> active_minutes_today;   // "activeMinutesToday": minute-set text
  std::optional<std::uint32_t> daily_minutes;        // "dailyMinutes"
  std::optional<std::uint32_t> weekly_minutes;       // "weeklyMinutes"
  std::uint64_t window_left_secs = 0;                // "windowLeftSecs"
  std::uint64_t quota_left_secs = 0;                 // "quotaLeftSecs"
  std::uint64_t effective_secs = 0;                  // "effectiveSecs"
  bool locked = false;
  std::optional<StatusLockReason> lock_reason;       // "lockReason"
  StatusSource source = StatusSource::DeviceOnly;
  std::optional<std::string> pair_token;             // "pairToken"
  std::optional<std::vector<AppRef>> apps;
  std::optional<std::uint64_t> app_version_code;     // "appVersionCode"
  std::optional<std::string> app_version_name;       // "appVersionName"
  std::optional<UpdateHealth> update_health;         // "updateHealth"
  std::optional<InstallWindowReport> install_window; // "installWindow"
  std::optional<std::vector<GroupSpent>> groups;
  std::optional<std::uint64_t> unrecognised_today_secs;  // "unrecognisedTodaySecs"
  std::optional<std::uint64_t> out_of_hours_today_secs;  // "outOfHoursTodaySecs"
  std::optional<std::uint64_t> out_of_hours_week_secs;   // "outOfHoursWeekSecs"
  std::optional<std::uint32_t> out_of_hours_nights_week; // "outOfHoursNightsWeek"
  std::optional<EnforcementGap> enforcement_gap;     // "enforcementGap"

  // Compact JSON, keys in declaration order, absent optionals left out.
  std::string to_json() const;
  json::Ordered write_json() const;
  friend bool operator==(const StatusPayload&, const StatusPayload&) = default;
};

}  // namespace tavrin::proto
