#pragma once
// Acting on the enforcers' decisions: freezing and thawing children's
// cgroups, the time warnings, the full-screen lock panel on the active
// session's display, terminal switching, and repairing a display left on a
// terminal without an X server after a lock came down.
//
// Everything here runs in the main loop, one step after another; the
// `LockState` belongs to the loop and needs no lock. Only the
// display-manager restart runs on a thread of its own, and the loop waits
// for it at most `restart_limit`: a restart that overruns finishes on its
// own and its outcome is dropped. The runner must outlive such a restart
// (production passes the process-wide runner).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/spine/child_policy.hpp"
#include "tavrin/spine/enforce_mode.hpp"
#include "tavrin/spine/lock_info.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrin/sys/layer.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/managed_guard.hpp"
#include "tavrind/runtime/sessions.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;

inline constexpr std::uint8_t kNoXPassesBeforeRestart = 5;
inline constexpr std::uint8_t kMaxRestartTries = 3;
inline constexpr std::chrono::seconds kRestartLimit{30};
inline constexpr std::string_view kDisplayManagerUnit = "display-manager";
inline constexpr std::string_view kDefaultLockBin = "/usr/bin/tavrin-lock";
// The client the panel's "Ask for more time" runs as the child.
inline constexpr std::string_view kAskClient = "tavrin";
inline constexpr std::string_view kChallengeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The main loop's one running lock panel, the progress of a display repair,
// and the children this process froze. Dropping it releases the panel's
// handle without ending the panel.
struct LockState {
  std::uint32_t uid = 0;                              // whose panel `child` is
  std::unique_ptr<tavrin::sys::process::Child> child;  // the running panel
  // The lock the running panel was put up for: its words and whether it
  // offers an ask follow from it.
  std::optional<tavrin::schedule::LockReason> reason;
  // The panel went to a display `active_session_x` found. Only such a
  // panel's end arms a display repair: without one (Wayland, no X found)
  // a repair could only restart the display manager and end every session.
  bool on_found_display = false;
  bool heal_pending = false;
  // A panel could not be started since the last one that could, or since
  // the last pass without a lock candidate: said once, tried every pass.
  bool start_failure_told = false;
  std::uint8_t no_x_passes = 0;    // saturating
  std::uint8_t restart_tries = 0;  // saturating
  // Uids whose cgroup this process froze and has not thawed since; each is
  // thawed on the first pass without a locked decision for it, managed or
  // not any more. Other unlocked children's thaws are written only by
  // thaw_all and on the passes that re-assert them.
  std::set<std::uint32_t> frozen;

  // Ends (SIGKILL) and reaps the running panel; true when there was one.
  bool kill();
};

// What the acting steps reach besides the system layer: the runner for
// `loginctl`, `runuser`, `systemctl` and the panel, the probes' paths, the
// random source of the unlock challenge, the panel program and the
// environment it inherits.
struct ActingSetup {
  explicit ActingSetup(const tavrin::sys::process::ProcessRunner& r = tavrin::sys::process::system_runner())
      : runner(r) {}
  const tavrin::sys::process::ProcessRunner& runner;
  SessionPaths sessions;
  fs::path random_source = "/dev/urandom";
  std::string lock_bin = std::string(kDefaultLockBin);
  // The panel's inherited environment; none: this process's own.
  std::optional<std::vector<std::string>> base_env;
  std::chrono::milliseconds restart_limit = kRestartLimit;
};

// `TAVRIN_LOCK_BIN` when set and valid UTF-8, else "/usr/bin/tavrin-lock".
std::string lock_bin_from_env();

// One pass's decisions and what acting on them needs.
struct DecisionPass {
  std::string_view passwd;
  const std::vector<tavrin::spine::ChildDecision>* decisions = nullptr;
  const ManagedRoster* roster = nullptr;
  tavrin::spine::EnforceMode mode = tavrin::spine::EnforceMode::Enforce;
  bool has_broker = false;  // the daemon started paired
  std::optional<tavrin::crypto::Bytes32> conversation_key;
  // The child list given to the enforcers this pass, and the enforcers, for
  // the locked children's panel texts; either absent: no texts.
  const std::vector<std::pair<std::uint32_t, tavrin::spine::EffectivePolicy>>* children = nullptr;
  const tavrin::spine::MultiChildEnforcer* enforcers = nullptr;
  std::int64_t now = 0;
  // Thaw every unlocked child's cgroup, not only those this process froze
  // (the loop sets it on full passes). Locked children are frozen on every
  // pass either way.
  bool thaw_every_unlocked = false;
};

// A lock reason's title and detail; none: "Time's up" / "Access is paused.".
std::pair<std::string, std::string> lock_texts(std::optional<tavrin::schedule::LockReason> reason);

// The lines under a lock whose limits cannot be read, in place of the
// week's hours and the daily time.
inline constexpr std::string_view kUnreadableLimitsLine =
    "This account's limits can't be read, so it stays locked until they're fixed.";
inline constexpr std::string_view kUnreadableLimitsFixLine =
    "A grown-up can fix them in Tavrin's console or with tavrin-settings.";

// The panel texts of every locked decision that has a child entry; for a
// lock because limits cannot be read, those two lines alone.
std::map<std::uint32_t, tavrin::spine::LockInfo> build_lock_infos(const DecisionPass& pass);

// Thaws every managed child and every child this process froze, ends the
// panel without arming a repair and allows terminal switching. Failures
// are ignored silently.
void thaw_all(tavrin::sys::SystemLayer& system, const ManagedRoster& roster, LockState& state);

// Start-up: thaws every "user.slice/user-N.slice" under `cgroup_root` that
// is frozen and whose uid is not in the roster (a daemon that stopped may
// have frozen a child who has since left the managed group).
void thaw_unmanaged_slices(tavrin::sys::SystemLayer& system, const fs::path& cgroup_root,
                           const ManagedRoster& roster);

// One pass in FreezeOnly or Enforce mode.
void apply_child_decisions(tavrin::sys::SystemLayer& system, const ActingSetup& setup, const DecisionPass& pass,
                           LockState& state);

// One step of the display repair.
void heal_stranded_vt(tavrin::sys::SystemLayer& system, const ActingSetup& setup, LockState& state);

// `systemctl restart display-manager`, waited for at most the limit.
void restart_display_manager(const ActingSetup& setup, LockState& state);

// Four characters of the challenge alphabet from four bytes of `source`;
// none when they cannot be read.
std::optional<std::string> random_challenge(const fs::path& source = "/dev/urandom");

// The panel's environment: `base` with each of `vars` set on top, in order
// (an inherited variable of the same name is replaced).
std::vector<std::string> with_vars(std::vector<std::string> base,
                                   const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace tavrind::runtime
