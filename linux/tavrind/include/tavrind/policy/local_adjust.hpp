#pragma once
// Local time adjustments: minutes an administrator gives or takes at this
// computer, one file per child written by tavrin-time. The daemon only
// reads the file, anew on every pass. An entry counts on the day of its "at"
// only, in the child's zone: what the tool and the console tell the parent
// is a change for today. The child's extension ledger, which refuses an id it
// already recorded today, is what makes it count once that day. Nothing here
// prints or reports an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/json.hpp"
#include "tavrin/spine/multi_child.hpp"

namespace tavrind::policy::local_adjust {

namespace json = tavrin::primitives::json;

inline constexpr std::string_view kDefaultDir = "/var/lib/tavrin/adjust";

struct AdjustEntry {
  std::string id;            // unique within the file
  std::int32_t minutes = 0;  // positive gives, negative takes
  std::int64_t at = 0;       // Unix seconds
  std::optional<std::string> by;

  static json::Result<AdjustEntry> read_json(const json::Value& v, const json::Ctx& ctx);
  // id, minutes, at, by?
  json::Ordered write_json() const;
  friend bool operator==(const AdjustEntry&, const AdjustEntry&) = default;
};

struct AdjustRecord {
  std::uint32_t v = 1;
  std::vector<AdjustEntry> entries;

  // The text as a record; anything that does not read strictly (bad JSON,
  // a key missing, of the wrong type or given twice, a number out of range,
  // trailing text) or a "v" other than 1 gives the empty record.
  static AdjustRecord parse(std::string_view text);
  // The file at `path`; missing or unreadable gives the empty record.
  static AdjustRecord load_file(const std::filesystem::path& path);
  // The child's file at adjust_path(uid).
  static AdjustRecord load(std::uint32_t uid);

  // The sum of the minutes of entries made at or after `since`, held within
  // the 32-bit range.
  std::int32_t net_minutes_since(std::int64_t since) const;

  // The entries for which now minus "at" (saturating, so a future entry is
  // kept) is below `max_age` seconds, in file order, with "v" set to 1.
  AdjustRecord pruned(std::int64_t now, std::int64_t max_age) const;

  static json::Result<AdjustRecord> read_json(const json::Value& v, const json::Ctx& ctx);
  // v, entries
  json::Ordered write_json() const;
  friend bool operator==(const AdjustRecord&, const AdjustRecord&) = default;
};

// "{TAVRIN_ADJUST_DIR}/{uid}.json" when the variable is set, not empty and
// valid UTF-8; else "/var/lib/tavrin/adjust/{uid}.json". Read on every call.
std::string adjust_path(std::uint32_t uid);

// The limit an adjustment goes to: a locked child's schedule when the
// schedule locked it, else its budget; an open child's budget when the
// schedule sets no bound or the budget ends no later, else its schedule.
tavrin::schedule::ExtensionTarget choose_target(const tavrin::schedule::Remaining& remaining);

// Offers the entries whose "at" falls on now's date in the zone of the
// child's enforcer to its extension ledger, in file order, and returns the
// sum of the minutes of those it took (held within 32 bits). An entry of
// another day or of 0 minutes, or for a uid without an enforcer, is skipped.
std::int32_t apply_to(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid, std::int64_t now,
                      const AdjustRecord& record);

// The sum of the minutes of the entries apply_to offers at `now` (those of
// now's date in the zone of the child's enforcer), held within 32 bits: the
// change made at this computer today. 0 for a uid without an enforcer.
std::int32_t net_minutes_today(const tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid,
                               std::int64_t now, const AdjustRecord& record);

}  // namespace tavrind::policy::local_adjust
