#pragma once
// Every fixed path the daemon touches, in one value. `Paths{}` holds the
// machine's own paths; `Paths::under(root)` moves every one of them below a
// scratch root, so a test can run the whole daemon without the machine.
// The daemon's environment variables (TAVRIN_STATE_DIR, TAVRIN_ADJUST_DIR,
// TAVRIN_PAUSE_FLAG) are applied by `from_env`, never by the modules.

#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/sys/effects.hpp"
#include "tavrind/proc/files.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;

struct Paths {
  fs::path passwd = "/etc/passwd";
  fs::path group = "/etc/group";
  fs::path timezone = "/etc/timezone";
  fs::path proc = "/proc";
  fs::path tty0_active = "/sys/class/tty/tty0/active";
  fs::path cgroup_root = "/sys/fs/cgroup";
  // Where a loop device's image is told of, for whose word a file's owner
  // is (proc::vouched_uid). The kernel's under any root, as the mount
  // table it goes with is.
  proc::BlockDevices block_devices = {};
  std::vector<fs::path> consoles = {"/dev/console", "/dev/tty0"};
  fs::path urandom = "/dev/urandom";
  fs::path state_root = "/var/lib/tavrin";  // stores, machine key, device.pub, learn/, adjust/
  fs::path limits_dir = "/etc/tavrin/limits.d";
  fs::path firefox_policies = "/etc/firefox/policies";
  fs::path run_dir = "/run/tavrin";  // volatile state: state files, the pause flag
  fs::path state_dir = "/run/tavrin/state";
  fs::path adjust_dir = "/var/lib/tavrin/adjust/";
  fs::path pause_flag = "/run/tavrin/paused";
  // Desktop entries; the learning launchers are written into the first.
  fs::path apps_dir = "/usr/share/applications";
  fs::path flatpak_apps_dir = "/var/lib/flatpak/exports/share/applications";
  std::vector<fs::path> program_dirs = {"/usr/bin", "/usr/games"};
  fs::path lock_bin = "/usr/bin/tavrin-lock";

  fs::path machine_key() const { return state_root / "machine.key"; }
  fs::path device_pub() const { return state_root / "device.pub"; }
  fs::path children_dir() const { return state_root / "children"; }
  fs::path learn_dir() const { return state_root / "learn"; }
  // The real system layer's effect paths.
  tavrin::sys::effects::EffectPaths effect_paths() const;

  // Every path below `root` ("/etc/passwd" -> root/etc/passwd).
  static Paths under(const fs::path& root);
  // The production paths with TAVRIN_STATE_DIR, TAVRIN_ADJUST_DIR,
  // TAVRIN_PAUSE_FLAG and TAVRIN_LOCK_BIN applied. A value that is not
  // valid UTF-8 is ignored, and so is an empty TAVRIN_STATE_DIR or
  // TAVRIN_ADJUST_DIR; an empty TAVRIN_LOCK_BIN or TAVRIN_PAUSE_FLAG is
  // taken as it stands.
  static Paths from_env();
};

}  // namespace tavrind::runtime
