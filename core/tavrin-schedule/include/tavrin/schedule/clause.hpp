#pragma once
// The guardian's limit clauses: schedule, budget, buckets and app rules,
// with their strict JSON readers, and the two special forms of an app id.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/json.hpp"

namespace tavrin::schedule {

namespace json = primitives::json;

// First day of an accounting week.
enum class WeekStart { Sun, Mon };

// How the daemon charges a pass: to the focused app, or to the buckets of
// every open window.
enum class TimeModel { Session, Named };

// One allowed window, "HH:MM" to "HH:MM" (end excluded); the texts are kept
// as given and checked only when the schedule is evaluated.
struct GrantScheduleWindow {
  std::string start;
  std::string end;

  static json::Result<GrantScheduleWindow> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const GrantScheduleWindow&, const GrantScheduleWindow&) = default;
};

using WindowList = std::vector<GrantScheduleWindow>;

// The windows of each weekday, Monday first; none means no window that day.
struct WeeklySchedule {
  std::optional<WindowList> mon, tue, wed, thu, fri, sat, sun;

  // Sunday 0 .. Saturday 6.
  const std::optional<WindowList>& day(unsigned weekday) const;
  bool has_any_entry() const;

  static json::Result<WeeklySchedule> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const WeeklySchedule&, const WeeklySchedule&) = default;
};

struct GrantSchedule {
  std::uint32_t v = 1;
  std::string tz;
  std::optional<bool> paused;
  WeeklySchedule weekly;
  // Local date key "%Y-%m-%d" -> the windows of that date instead of its
  // weekday's.
  std::optional<std::map<std::string, WindowList>> overrides;
  std::uint64_t issued_at = 0;

  bool is_paused() const { return paused.value_or(false); }
  GrantSchedule clone() const { return *this; }

  static json::Result<GrantSchedule> read_json(const json::Value& v, const json::Ctx& ctx);
  static json::Result<GrantSchedule> from_json(std::string_view text);
  // JSON null reads as no schedule.
  static json::Result<std::optional<GrantSchedule>> from_json_optional(std::string_view text);
  friend bool operator==(const GrantSchedule&, const GrantSchedule&) = default;
};

struct GrantBudget {
  std::uint32_t v = 1;
  std::string tz;
  std::optional<std::uint32_t> daily_minutes;
  std::optional<std::uint32_t> weekly_minutes;
  std::optional<WeekStart> week_start;
  std::optional<bool> paused;
  std::optional<bool> revoked;
  std::optional<TimeModel> model;
  std::uint64_t issued_at = 0;

  bool is_paused() const { return paused.value_or(false); }
  bool is_revoked() const { return revoked.value_or(false); }

  static json::Result<GrantBudget> read_json(const json::Value& v, const json::Ctx& ctx);
  static json::Result<GrantBudget> from_json(std::string_view text);
  friend bool operator==(const GrantBudget&, const GrantBudget&) = default;
};

struct AppBucket {
  std::string id;
  std::string label;
  std::vector<std::string> apps;
  std::optional<std::uint16_t> daily_minutes;
  std::optional<std::uint16_t> weekly_minutes;

  static json::Result<AppBucket> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const AppBucket&, const AppBucket&) = default;
};

struct GrantBuckets {
  std::uint32_t v = 1;
  std::vector<AppBucket> buckets;
  std::optional<bool> paused;
  std::optional<WeekStart> week_start;
  std::string tz;
  std::uint64_t issued_at = 0;

  bool is_paused() const { return paused.value_or(false); }
  // Version 1 or 2, at most 12 well-formed buckets with distinct ids.
  bool is_valid() const;

  static json::Result<GrantBuckets> read_json(const json::Value& v, const json::Ctx& ctx);
  static json::Result<GrantBuckets> from_json(std::string_view text);
  friend bool operator==(const GrantBuckets&, const GrantBuckets&) = default;
};

struct AppRule {
  std::string pkg;
  std::optional<std::string> label;
  bool blocked = false;
  std::optional<GrantSchedule> schedule;

  static json::Result<AppRule> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const AppRule&, const AppRule&) = default;
};

struct GrantAppRules {
  std::uint32_t v = 1;
  std::vector<AppRule> rules;
  std::uint64_t issued_at = 0;

  static json::Result<GrantAppRules> read_json(const json::Value& v, const json::Ctx& ctx);
  static json::Result<GrantAppRules> from_json(std::string_view text);
  friend bool operator==(const GrantAppRules&, const GrantAppRules&) = default;
};

namespace clause {

// "site:<id>": a learning site.
bool is_site_id(std::string_view app_id);
std::optional<std::string> site_id(std::string_view app_id);
// "cmdline:<needle>": programs whose command line contains the needle. No
// needle when it is shorter than 8 bytes or holds a NUL.
bool is_cmdline_id(std::string_view app_id);
std::optional<std::string> cmdline_needle(std::string_view app_id);

}  // namespace clause

}  // namespace tavrin::schedule

namespace tavrin::primitives::json {

template <>
struct Codec<schedule::WeekStart> {
  static Result<schedule::WeekStart> read(const Value& v, const Ctx& ctx);
  static Ordered write(schedule::WeekStart w);
};
template <>
struct Codec<schedule::TimeModel> {
  static Result<schedule::TimeModel> read(const Value& v, const Ctx& ctx);
  static Ordered write(schedule::TimeModel m);
};

}  // namespace tavrin::primitives::json

namespace tavrin::schedule {
std::string_view week_start_word(WeekStart w);
std::string_view time_model_word(TimeModel m);
}  // namespace tavrin::schedule
