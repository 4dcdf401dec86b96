#pragma once
// tavrin-recovery: the administrator's way out. Pauses enforcement (the
// pause flag plus a thaw of every managed child), resumes it, or turns the
// service off; "--thaw-all" only thaws. Refuses non-root runs and callers
// that are managed children.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace tavrind::helpers::recovery {

namespace fs = std::filesystem;

struct Paths {
  fs::path proc_status = "/proc/self/status";
  fs::path passwd = "/etc/passwd";
  fs::path group = "/etc/group";
  // The daemon's runtime directory, where it holds its one-daemon lock.
  fs::path run_dir = "/run/tavrin";

  static Paths production() { return {}; }
  static Paths under(const fs::path& root) {
    return {root / "proc/self/status", root / "etc/passwd", root / "etc/group", root / "run/tavrin"};
  }
};

using EnvLookup = helpers::helper_io::EnvLookup;

// What the run acts through: `runner` for the programs it runs as root,
// `dialogs` for every dialog.
struct Ports {
  const tavrin::sys::process::ProcessRunner& runner;
  const helpers::helper_io::Dialogs& dialogs;
  const tavrin::sys::effects::CgroupFreezer& freezer;
  const tavrin::sys::effects::VtControl& vt;
};

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-recovery             (pause, resume or turn off Tavrin, as the administrator)\n"
    "usage: tavrin-recovery --thaw-all  (unfreeze every managed child and end the lock panels)\n";

struct Outcome {
  int status = 0;
  std::string err;
};

// TAVRIN_PAUSE_FLAG as it stands, else "/run/tavrin/paused".
fs::path pause_flag(const EnvLookup& env);

// Thaws every managed child's user slice, allows terminal switching and
// ends every lock panel. Every failure is ignored.
void thaw_everything(const Paths& paths, const Ports& ports);

Outcome run(std::span<const std::string> args, const Paths& paths, const EnvLookup& env, const Ports& ports);

}  // namespace tavrind::helpers::recovery
