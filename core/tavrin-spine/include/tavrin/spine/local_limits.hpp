#pragma once
// The limits an administrator sets on this computer for one child: the
// record of a limits file, how its text is read and checked, how it is
// written, and how the limits become a weekly schedule. Also the small
// readers of passwd and group text. Nothing here touches a file: callers
// hand in text and get values back.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/learning.hpp"
#include "tavrin/schedule/clause.hpp"

namespace tavrin::spine {

namespace json = primitives::json;

// Other wake and bedtime times, "HH:MM" each.
struct DayWindow {
  std::string wake;
  std::string bedtime;

  static json::Result<DayWindow> read_json(const json::Value& v, const json::Ctx& ctx);
  // wake, bedtime
  json::Ordered write_json() const;
  friend bool operator==(const DayWindow&, const DayWindow&) = default;
};

struct DeviceLimits {
  std::string tz;                     // IANA zone name
  std::string wake;                   // "HH:MM", start of allowed time
  std::string bedtime;                // "HH:MM", end of allowed time
  std::uint32_t daily_minutes = 0;    // "dailyMinutes", 1..1440
  std::optional<DayWindow> weekend;   // Saturday and Sunday instead

  // None when the limits are usable; else the first rule's message.
  std::optional<std::string> validate() const;
  // Monday..Friday the weekday window; Saturday and Sunday the weekend's
  // window when there is one, else the weekday window.
  schedule::GrantSchedule to_schedule(std::uint64_t issued_at) const;
  // The one window from wake to bedtime, texts copied as they are.
  schedule::WindowList weekday_window() const;

  // tz, wake, bedtime, dailyMinutes, weekend?
  json::Ordered write_json() const;
  // The two-space pretty form of write_json(), without a final newline.
  std::string serialize() const;

  static json::Result<DeviceLimits> read_json(const json::Value& v, const json::Ctx& ctx);
  friend bool operator==(const DeviceLimits&, const DeviceLimits&) = default;
};

// One limits file.
struct ChildConfig {
  std::optional<std::string> subject;  // 64 lower-case hex digits once read
  std::optional<DeviceLimits> limits;
  std::optional<proto::GrantLearning> learning;

  // subject?, limits?, learning? ({} when all are absent)
  json::Ordered write_json() const;
  // The file's text: two-space pretty form, no final newline.
  std::string serialize() const;
  friend bool operator==(const ChildConfig&, const ChildConfig&) = default;
};

namespace local_limits {

// The usable parts of a limits file, or none when nothing in it is usable.
// A bare limits object as the whole file stands for a config with only
// those limits. Never reports why.
std::optional<ChildConfig> parse_child_config(std::string_view text);

// The file's text as parse_child_config reads it, or why it cannot be read
// as a child's agreed limits: text that is not valid UTF-8 or not JSON,
// "limits" (or a bare limits object) that do not read or do not validate or
// whose zone is unknown (unknown_zone), or nothing usable at all. An empty
// object is no limits, not an error.
std::expected<ChildConfig, std::string> read_child_config(std::string_view text);

// What a person calls each value where limits are typed in (a form's labels,
// a command line's options). An empty weekend name: no weekend is entered
// there, so none is checked.
struct FieldNames {
  std::string_view wake, bedtime, daily, weekend_wake, weekend_bedtime;
};

// Limits as a person entered them, checked before anything is saved, each
// message naming the field as `names` do: clock times, the daily minutes in
// range, and every window ending after it starts. A window that does not is
// never open, so a child would be locked out all day; files that already
// hold one are still read (DeviceLimits::validate does not refuse them).
std::optional<std::string> check_entered(const DeviceLimits& limits, const FieldNames& names);

// The limits form's answers (wake, bedtime, daily minutes, weekend from,
// weekend until; trimmed, a missing one blank) over the current limits: a
// blank answer keeps the current value, both weekend answers blank keep the
// current weekend window, "tz" is always kept. The result is checked with
// `check_entered` under the form's own `names`, then validated; a message
// comes back instead when anything is not acceptable.
std::expected<DeviceLimits, std::string> parse_form_fields_over(const std::vector<std::string>& answers,
                                                               const DeviceLimits& current, const FieldNames& names);

// Why limits with the zone `tz` cannot be kept on this computer's clock: it
// names no zone of the system's time-zone database (schedule::tz::find_zone);
// the message gives it quoted with escapes. None when it does.
std::optional<std::string> unknown_zone(std::string_view tz);

// Exactly 64 bytes, each a hexadecimal digit of either case.
bool valid_subject_hex(std::string_view text);

// passwd / group text readers ("name:x:uid:gid:gecos:home:shell").
std::optional<std::uint32_t> uid_for_user(std::string_view passwd, std::string_view user);
std::optional<std::string> user_for_uid(std::string_view passwd, std::uint32_t uid);
std::optional<std::string> home_for_uid(std::string_view passwd, std::uint32_t uid);
// The colon-separated fields of the first line whose first field is `name`
// (views into `text`); none when no line is.
std::optional<std::vector<std::string_view>> line_fields(std::string_view text, std::string_view name);
// The primary group (fourth field) of the first line carrying the uid.
std::optional<std::uint32_t> gid_for_uid(std::string_view passwd, std::uint32_t uid);
// The gids of every group that lists the user among its members.
std::vector<std::uint32_t> gids_with_member(std::string_view group, std::string_view user);
std::vector<std::string> parse_group_members(std::string_view group, std::string_view name);
// The first line of each of `names` in a passwd- or group-style table, as
// it stands in the text (its "\r" kept), so that the lookups above, given
// that line alone, answer as they do given the whole table: one scan for
// many names. A name without a line is left out.
std::map<std::string_view, std::string_view> first_lines(std::string_view table,
                                                         const std::vector<std::string_view>& names);

}  // namespace local_limits

}  // namespace tavrin::spine
