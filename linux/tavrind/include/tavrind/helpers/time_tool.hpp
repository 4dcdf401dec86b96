#pragma once
// tavrin-time: gives a managed child extra minutes for today, or takes some
// away, by appending one entry to the child's adjust file. The daemon picks
// the entry up on its next pass. No dialogs; one line out, one line of error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/policy/local_adjust.hpp"

namespace tavrind::helpers::time_tool {

namespace fs = std::filesystem;

// Entries at least this old are dropped when the file is rewritten.
inline constexpr std::int64_t kPruneAfterSecs = 172800;
inline constexpr std::int32_t kMaxMinutes = 1440;

struct Paths {
  fs::path limits_dir = "/etc/tavrin/limits.d";
  fs::path passwd = "/etc/passwd";
  fs::path state_dir;   // the state files' directory
  fs::path adjust_dir;  // where "<uid>.json" adjust files live
  fs::path group = "/etc/group";

  // Production values: the fixed limits directory and passwd, the state and
  // adjust directories from TAVRIN_STATE_DIR and TAVRIN_ADJUST_DIR.
  static Paths production();
  // Every path below `root`, for tests.
  static Paths under(const fs::path& root);
};

using EnvLookup = helpers::helper_io::EnvLookup;

// What --help prints; a usage error prints it too, after "tavrin-time: ".
inline constexpr std::string_view kUsage =
    "usage: tavrin-time --user <name> --minutes <+N|-N>\n(positive gives time, negative takes it back)\n";

struct Outcome {
  int status = 0;
  std::string out;  // the success line, with its line break
  std::string err;  // "tavrin-time: ..." with its line break
};

// The usable state-file record: strict (every required key, right types, no
// key twice), object or array form. Only its time-left view matters here.
std::optional<tavrin::ipc::dto::TimeLeftView> read_published_time_left(std::string_view text);

// One run over the arguments after the program name. `pid` goes into the
// new entry's id. Writes only the adjust file (through "{file}.tmp"). Ends
// with 5, giving nothing, for a child whose limits file cannot be read: the
// daemon keeps such a child locked whatever time it is given.
Outcome run(std::span<const std::string> args, const Paths& paths, const EnvLookup& env,
            const tavrin::sys::Clock& clock, std::int64_t pid);

}  // namespace tavrind::helpers::time_tool
