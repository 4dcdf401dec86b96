#pragma once
// Active-window attribution: which process owns the focused window (or each
// open window) of a child's X display, and what its time counts as.
//
// Windows are read with `timeout 2 xprop …` through the one ProcessRunner,
// so every run ends within 2 seconds, and all runs of a pass within its
// lookup time (kPassLookupTime); processes are read from the proc
// file system. The probes are blocking and run on the blocking pool, one at
// a time. Nothing here prints: a program that does not start or fails,
// unparsable output, a vanished process or an unreadable file all degrade
// to the default Attribution or to fewer windows, or, where the caller says
// what the apps the child runs count as, to those; and both probes hand
// their caller the first failed window lookup to report.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/learning.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/sys/steady_clock.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/policy/site_app.hpp"

namespace tavrind::policy::focus {

using proc::ProcId;

// What a focused window's time counts as. `unrecognised` is only ever set
// when neither of the other two is.
struct Attribution {
  std::optional<std::string> bucket;
  bool learning = false;
  bool unrecognised = false;
  // The other buckets the process may be in, by what was left unread of it
  // or its ancestors (a maps file or a command line cut short): charged
  // beside `bucket`, so that a fact left unread never moves the time to a
  // bucket with more room.
  std::vector<std::string> also = {};
  friend bool operator==(const Attribution&, const Attribution&) = default;
};

// The process a window's "_NET_WM_PID" named when it was asked, and when
// that process started. The server hands a new client the ids of one that
// left, and any client may keep a closed window listed: the answer holds
// only while the pid names that same process.
struct WindowOwner {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time;
  friend bool operator==(const WindowOwner&, const WindowOwner&) = default;
};

// What the open-windows probe has learnt of the listed windows, by window
// id as xprop prints it ("0x…"). Owned by the main loop across passes and
// lent to open_bucket_ids_tick, which keeps only the windows still listed.
struct WindowPidCache {
  // Each window whose pid was read, looked up once for as long as it stays
  // listed and its process lives; a window whose process ended, or shows no
  // executable, waits to be asked again.
  std::map<std::string, WindowOwner> pids;
  // The windows without a pid yet, in the order in which they joined; the
  // next lookups take them from the front. A window joins when it is first
  // listed, and again, at the back, after a lookup that gave no pid: the
  // child can make a lookup fail (a server grab ends xprop by its time-out)
  // or leave a window without "_NET_WM_PID", and such a window is asked
  // again, never taken for no window of the child's. A window the child
  // lists ahead of older ones still queues behind them, so a flood of
  // fresh windows cannot keep an older window from being reached.
  std::deque<std::string> waiting;
  // Whether a failed lookup was handed to the caller already, by either
  // probe (the focused-window probe is lent this flag): it is told once,
  // however many fail.
  bool failure_told = false;
};

// The ids of user-installed inventory entries, when an inventory is held.
using UserInstalled = std::optional<std::set<std::string>>;

// How long one open-windows probe spends looking up windows it has not
// seen before: the child decides how many windows there are.
inline constexpr std::chrono::milliseconds kWindowLookupBudget{500};

// How long the window lookups of one pass may take, both probes together:
// the child can hold a lookup up to xprop's time-out (a server grab), and
// that must not set the pace of every pass. A window left unasked waits, as
// one whose lookup failed does, and the pass counts as incomplete.
inline constexpr std::chrono::milliseconds kPassLookupTime{750};

// What the probes touch.
// The child decides how many processes stand behind its windows and how
// long their command lines are: a probe scans at most this many bytes of
// them, and a line it could not scan counts as holding every bucket's
// needle (never a learning app's), so the bound costs the child, not the
// pass.
inline constexpr std::size_t kProbeCmdlineBytes = std::size_t{64} << 20;

struct ProbeEnv {
  const tavrin::sys::process::ProcessRunner& runner;
  const policy::site_app::BrowserBinaries& binaries;
  std::filesystem::path proc = proc::kProcRoot;
  std::chrono::milliseconds window_lookup_budget = kWindowLookupBudget;
  // What the lookup budget is measured on.
  const tavrin::sys::SteadyClock& steady = tavrin::sys::real_steady_clock();
  // Command-line bytes one probe scans for needles, over all the processes
  // it reads; past them every further line counts as cut.
  std::size_t cmdline_scan_bytes = kProbeCmdlineBytes;
  // When every xprop run of the pass must be over, on `steady`; each run
  // is ended then. None: each probe gives itself kPassLookupTime.
  std::optional<std::chrono::steady_clock::time_point> lookups_until = std::nullopt;
};

// "… # 0x1a00003" -> "0x1a00003"; none without "#", for "0x0" or for text
// that is no window id.
std::optional<std::string> parse_active_window(std::string_view out);
// "_NET_WM_PID = 3017" -> 3017; plain unsigned 32-bit decimal only.
std::optional<std::uint32_t> parse_wm_pid(std::string_view out);
// "… # 0x1, 0x2" -> the window ids, in order.
std::vector<std::string> parse_client_list(std::string_view out);

// The process with the `needles` its whole command line holds.
std::optional<ProcId> focused_process(std::uint32_t pid, const std::filesystem::path& proc = proc::kProcRoot,
                                              std::span<const std::string> needles = {});

// The needles of the "cmdline:" ids among native learning execs and bucket
// apps, each once.
std::vector<std::string> cmdline_needles(std::span<const tavrin::proto::LearningApp> apps,
                                         const tavrin::schedule::GrantBuckets& buckets);

// Whether the process's time is learning time.
bool classify(const ProcId& p, std::span<const tavrin::proto::LearningApp> apps,
              const UserInstalled& user_installed, const policy::site_app::BrowserBinaries& binaries);

// The buckets a process's time counts against; none for a paused or invalid
// clause. `named` is the first bucket (clause order, then app order) one of
// whose apps names the process or one of its ancestors by what was read of
// them; `possible` holds every other bucket one of them may be in by what
// was left unread (a maps file cut short may map any file, a command line
// cut short may hold any needle). A "cmdline:" app looks at the whole
// command line: the process's own as far as `p.needles` tells
// (focused_process with the buckets' needles), each ancestor's as it is
// read.
struct ProcessBuckets {
  std::optional<std::string> named;
  std::vector<std::string> possible;  // clause order, never `named`
};
ProcessBuckets buckets_for(const ProcId& p, const tavrin::schedule::GrantBuckets& buckets,
                           const std::filesystem::path& proc = proc::kProcRoot);
// `named`, else the first possible bucket.
std::optional<std::string> bucket_id_for_with(const ProcId& p, const tavrin::schedule::GrantBuckets& buckets,
                                              const std::filesystem::path& proc = proc::kProcRoot);

// Native learning execs, bucket apps (unless paused), then the two given
// lists, without de-duplication.
std::vector<std::string> governed_pkgs(std::span<const tavrin::proto::LearningApp> apps,
                                       const tavrin::schedule::GrantBuckets& buckets,
                                       std::span<const std::string> app_rule_apps,
                                       std::span<const std::string> apps_clause_apps);

Attribution attribute(const ProcId& p, std::span<const tavrin::proto::LearningApp> apps,
                      const UserInstalled& user_installed, const tavrin::schedule::GrantBuckets& buckets,
                      std::span<const std::string> governed, const ProbeEnv& env);

// What the windows a probe could not look up count as: the ids of the
// buckets the child is running an app of. Asked only on such a pass.
using UnreachedBuckets = std::function<std::vector<std::string>()>;

struct FocusedTick {
  Attribution attribution;
  // When the focused window could not be read, or none is named: the
  // buckets of the apps the child runs, charged in its place. The child can
  // make the lookup fail (a server grab ends xprop by its time-out), leave
  // the window without a pid that names a process, or set the root's
  // "_NET_ACTIVE_WINDOW" to no window, and that must not make its time free.
  std::vector<std::string> unread;
  // Why a window lookup failed ("xprop on :0: exit status: 124"), when no
  // failure was told before; the flag lent to the probe is then set.
  std::optional<std::string> lookup_failure;
};

// The focused-window probe: at most two xprop runs, within the pass's
// lookup time (a run not begun for want of it counts as one that failed,
// and is no failure to tell). When the active window
// cannot be read (either run fails, the window has no pid or its pid names
// no readable process) or there is none ("0x0", no property), the tick
// carries `unreached`'s answer in `unread` beside the default attribution;
// only a failed run is a failure to tell.
FocusedTick attribute_tick(std::string_view display, const std::optional<std::string>& authority,
                           std::span<const tavrin::proto::LearningApp> apps,
                           const tavrin::schedule::GrantBuckets& buckets, const UserInstalled& user_installed,
                           std::span<const std::string> governed, const ProbeEnv& env,
                           const UnreachedBuckets& unreached, bool& failure_told);
// The buckets a pass charges for the focused window: its app's bucket and
// those it may be in as well, or those charged in place of a window that
// could not be read.
std::vector<std::string> charged_buckets(const FocusedTick& tick);
// The attribution alone, nothing counted for a window that cannot be read.
Attribution attribute_tick(std::string_view display, const std::optional<std::string>& authority,
                           std::span<const tavrin::proto::LearningApp> apps,
                           const tavrin::schedule::GrantBuckets& buckets, const UserInstalled& user_installed,
                           std::span<const std::string> governed, const ProbeEnv& env);

struct OpenBuckets {
  std::vector<std::string> bucket_ids;  // sorted, each once
  WindowPidCache cache;
  // False when some listed window has no pid yet, or the list itself could
  // not be read: the windows seen are not all there is.
  bool complete = true;
  // Why a window lookup failed, as FocusedTick tells it: for the first
  // failure either probe has met; none on every later pass.
  std::optional<std::string> lookup_failure;
};

// The open-windows probe: one xprop run for the window list plus one per
// window not yet cached. The cache is handed in and comes back updated.
// Waiting windows are looked up oldest first until the lookup budget is
// spent, one at least and each once, while the pass's lookup time lasts;
// the rest wait for the next passes, and so do the windows whose lookup
// gave no pid, behind them, and those whose cached process ended or was
// replaced under its pid. Until every listed window is known, and on a
// pass that found a cached answer out of date, the pass counts `unreached`
// as well: windows the child keeps the probe from reading count against
// the child, never as nothing.
OpenBuckets open_bucket_ids_tick(std::string_view display, const std::optional<std::string>& authority,
                                 const tavrin::schedule::GrantBuckets& buckets, WindowPidCache cache,
                                 const ProbeEnv& env, const UnreachedBuckets& unreached = {});

}  // namespace tavrind::policy::focus
