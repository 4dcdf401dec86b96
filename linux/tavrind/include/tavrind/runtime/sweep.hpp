#pragma once
// The sweep over the proc file system that ends every process of a managed
// child that belongs to a blocked app or is an unsanctioned browser runtime
// while the child has learning sites.
//
// A process is judged from its facts first and pinned (a pidfd in
// production) only once it is to be signalled; it is signalled through that
// pin after its owner and its start time have been checked again against
// what it was judged by, so a pid that was recycled in between is never
// signalled. Where no pin can be taken (a kernel or a tool without the
// call, descriptors run out) the same check is made and the pid signalled
// directly. The sweep is blocking; the main loop runs it on the blocking
// pool with its own copies of the maps. Every failure is local to one
// process: unreadable files shrink its facts, so fewer rules match.
//
// SIGTERM comes first, on every pass, so that a program can save its work.
// An ignored SIGTERM survives exec and a stopped process never takes one,
// so a process that is still the same process and still matched kKillAfter
// after its first SIGTERM is sent SIGKILL. A pid is no identity a program
// must keep: one that forks, letting the parent exit, runs on with the same
// memory under a new pid every second and never lives kKillAfter as one
// process, and it may be matched by another of the child's blocked ids
// each time. So the delay is also the child's own: while some process of
// the child's keeps being matched, every process of the child's matched
// kKillAfter after the first SIGTERM is sent SIGKILL, whatever its pid and
// whichever id (or the unsanctioned runtime) it is matched by.
//
// What a sweep costs does not grow with what the children do: each
// process's facts are read at most once per sweep, whatever number of app
// ids and ancestor walks need them (and only a capped part of its command
// line and cgroup file), and a sweep that runs past its time stops between
// two processes; the next one goes on from there, so every process is
// reached in turn, wherever it sits in the pid order. Its pids and each
// process's owner and command line's start come from the pass's snapshot
// (proc::ProcSnapshot), read once for every scan of the pass. Its long
// reads (command-line bytes past the kept words, for its needle scans and
// loader words, and the maps of a process whose executable cannot tell what
// it runs) are bounded per child over the whole sweep (kSweepCmdlineBytes,
// drawn by the owner of the process read), and what the bound leaves
// unread counts against that child alone. A child with learning sites
// alone costs it a process's executable name, unless the process is a
// browser runtime.
//
// The cheap facts of every process (its owner and command line's start,
// its executable's link and file) come first, on their own cursor and half
// the time: a process they show blocked is ended, with its descendants, at
// the end of that round, before any long read of another. The long reads and the walks up from the processes their own
// facts cleared follow, in order from the cursor; a walk is taken only
// while some process meets one of the child's ids, or one of a user's that
// needs long reads is not read yet. While nothing blocked runs, a process
// of a child with app ids costs the sweep its executable's link and file.
//
// A program's end hands its children to a reaper (pid 1, or a subreaper),
// and the walk up from them no longer reaches it. So the sweep signals
// nothing while it decides: the processes of each round (the cheap facts,
// then the long reads and walks) are all decided first, then the
// descendants of each matched process are found as the kernel lists them
// (every thread's children), and through the forks the kernel's process
// events told of, whose parent at fork a reaper does not change (a double
// fork's game), and ended for the same app id; each program is signalled
// before what it started. Each process so signalled is remembered, by pid
// and start time, as started under that app id (SignalHistory::origins):
// on later passes it, and what it starts (a subreaper's new game), is
// matched for it wherever a reaper has put it, and what a remembered
// program forked as it ended inherits the origin through the forks. Only a
// program some look saw running can be known so, or one the kernel told
// ran a blocked program's file by exec (script_opens: a launcher that
// forks its game and then runs something else or ends before any look):
// one that starts its game and ends between two looks otherwise leaves
// nothing behind that names it.
//
// The same reading of each process tells, signalling nothing, which buckets
// a child's live processes belong to (running_bucket_ids).

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/proto/learning.hpp"
#include "tavrin/schedule/buckets.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/sys/steady_clock.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/proc/script_file.hpp"
#include "tavrind/proc/script_opens.hpp"
#include "tavrind/policy/site_app.hpp"

namespace tavrind::runtime {

// One process, held from the check that it is the process judged until it
// is signalled.
class PinnedProcess {
 public:
  virtual ~PinnedProcess() = default;
  // Whether the pinned process has not been reaped yet (so its pid still
  // names it).
  virtual bool alive() const = 0;
  // Sends the signal to the pinned process; false when it is gone or the
  // kernel refused the signal (alive() tells the two apart).
  virtual bool signal(int sig) = 0;
};

// Why no process was pinned.
enum class PinFailure {
  NoProcess,    // no process has the pid
  Unavailable,  // the pid may name one, but no pin can be taken here now
};

// How the sweep reaches processes. Implementations may be called from any
// one thread at a time.
class ProcessSignaller {
 public:
  ProcessSignaller() = default;
  ProcessSignaller(const ProcessSignaller&) = delete;
  ProcessSignaller& operator=(const ProcessSignaller&) = delete;
  virtual ~ProcessSignaller() = default;
  // The process that has this pid now.
  virtual std::expected<std::unique_ptr<PinnedProcess>, PinFailure> pin(std::uint32_t pid) const = 0;
  // Sends the signal to whatever process has the pid now, for one that
  // could not be pinned; the caller has just checked that it is the process
  // it means. False when nothing was sent: there is none, or the kernel
  // refused the signal.
  virtual bool signal_unpinned(std::uint32_t pid, int sig) const = 0;
};

// pidfd_open and pidfd_send_signal; kill for what cannot be pinned.
class RealProcessSignaller final : public ProcessSignaller {
 public:
  std::expected<std::unique_ptr<PinnedProcess>, PinFailure> pin(std::uint32_t pid) const override;
  bool signal_unpinned(std::uint32_t pid, int sig) const override;
};

// Why a process was sent SIGKILL rather than SIGTERM.
enum class KilledFor : std::uint8_t {
  // It still ran kKillAfter after its own first SIGTERM.
  Itself,
  // It was never sent SIGTERM that long ago, but the child's blocked
  // processes have run on since the first SIGTERM to one of them was.
  Child,
  // It started under a blocked program when more of the child's processes
  // had than are remembered (kOriginsPerChild): one that cannot be
  // remembered is given no time to outlive the program it started under.
  Unremembered,
};

// One signal sent: the child's uid, why (the blocked app id, or
// policy::site_app::kUnsanctionedRuntime), the pid, the signal, whether it went
// by pid because the process could not be pinned, whether the kernel
// refused it (the process runs on, not signalled), and for SIGKILL why.
struct TerminatedProcess {
  std::uint32_t uid = 0;
  std::string reason;
  std::uint32_t pid = 0;
  int signal = SIGTERM;
  bool unpinned = false;
  bool refused = false;
  KilledFor killed_for = KilledFor::Itself;
  friend bool operator==(const TerminatedProcess&, const TerminatedProcess&) = default;
};

// How long a matched process may outlive its first SIGTERM before it is
// sent SIGKILL.
inline constexpr std::chrono::seconds kKillAfter{10};

// What the sweeps remember of the processes they signalled, from one pass
// to the next; kept by the loop beside the cursor. A process's entry lasts
// while every sweep that reaches it finds it the same process and still
// matched; a sweep that does not reach it (out of time) keeps it, so a
// bound only delays the SIGKILL.
struct SignalHistory {
  struct FirstTerm {
    std::optional<std::uint64_t> start_time;  // the process's, from its stat file
    std::chrono::steady_clock::time_point at;  // its first SIGTERM
    std::uint64_t sweep = 0;                   // the last sweep that signalled it
  };
  std::map<std::uint32_t, FirstTerm> first_term;  // by pid
  // The first SIGTERM sent to any process of one child. It lasts until the
  // sweeps since the last process of the child's that was signalled have
  // reached as many pids as are listed, without one matched: a sweep out
  // of time only delays forgetting, never the SIGKILL.
  struct FirstTermOfChild {
    std::chrono::steady_clock::time_point at;
    std::uint64_t sweep = 0;         // the last sweep that signalled the child's
    std::size_t reached_since = 0;   // pids reached by later sweeps
  };
  std::map<std::uint32_t, FirstTermOfChild> first_term_of_child;  // by uid
  // The processes that started under a blocked program (its descendants
  // when it was ended, and what they and it have started since), with
  // the app id that matched that program: each is matched for it while
  // it lives and the id is blocked, whoever its parent is now (a reaper
  // takes the children of a process that ends). By uid, then pid; an
  // entry holds only for the process whose start time it has, so a pid
  // given again never inherits it. Forgotten once its pid is no longer
  // listed. At most kOriginsPerChild a child (see KilledFor::Unremembered).
  // A process the kernel told ran the blocked program's file by exec
  // (script_opens) is one too, from that notice on, by the start time
  // read as the notice was taken: `told` is that sweep (0: none). Such a
  // process may have been born after the sweep's listing, and its forks
  // are told by the next sweep's news: until then it is remembered
  // though not listed, and its forks inherit its origin though they are
  // told as new.
  struct Origin {
    std::uint64_t start_time = 0;
    std::string pkg;
    std::uint64_t told = 0;
  };
  std::map<std::uint32_t, std::unordered_map<std::uint32_t, Origin>> origins;
  // The processes the kernel told ran a blocked program's file by exec but
  // had been reaped by the time the notice was read, by pid: the file, and
  // the sweep that took the notice. What such a process forked, as the
  // same sweep's news or the next one's tells, inherits the origin of the
  // app id its own owner's rule gives that file. Kept for those two
  // sweeps; no more are kept of one sweep than proc::ExeMemory keeps
  // forks between two takes: past that, the forks of that sweep are
  // forgotten as when they overrun.
  struct EndedExec {
    proc::FileId file;
    std::uint64_t sweep = 0;
  };
  std::unordered_map<std::uint32_t, EndedExec> ended_execs;
  // What the kernel's process events told of forks: each process's parent
  // at its fork (pid), which reparenting does not change; a parent that
  // has ended is replaced by its own parent at fork, so a double fork stays
  // below the program that made it. Where forks went missing (the events
  // overran, a subscription failed), what was known is kept and checked:
  // a record whose pid a process started after its fork holds now is that
  // process's no more (a pid given again), and the processes of children
  // with blocked programs that have no record are given their parent now,
  // as the proc file system shows it. Forgotten whole only where the
  // events will never come (ForkNews::heard).
  struct Forked {
    std::uint32_t parent = 0;
    std::uint64_t sweep = 0;  // the sweep that took the news of it
    std::uint64_t born = 0;   // the latest start time its process can have (0: not known)
  };
  std::unordered_map<std::uint32_t, Forked> forked_by;  // by the child's pid
  std::uint64_t sweeps = 0;
  // The log has been told that processes are signalled by pid here.
  bool told_unpinned = false;
};

// The processes one child may have remembered as started under a blocked
// program (SignalHistory::origins).
inline constexpr std::size_t kOriginsPerChild = 8192;

// uid -> the app ids blocked now (non-empty).
using BlockedMap = std::map<std::uint32_t, std::vector<std::string>>;
// uid -> the child's learning apps of kind "site" (non-empty).
using SiteLearningMap = std::map<std::uint32_t, std::vector<tavrin::proto::LearningApp>>;

// The time one sweep may take before it stops between two processes; with
// the loop's 2-second nap it keeps the passes' cadence.
inline constexpr std::chrono::milliseconds kSweepBudget{500};

// The bytes of long reads (command-line bytes past the kept words,
// proc::kCmdlineCap, and maps files) one sweep reads of one owner's
// processes, for its needle scans, the dynamic loader's program words and
// the maps of processes whose executable cannot tell what they run; past
// it a line not scanned to its end holds every needle, and a process whose
// maps were left unread may run any file. A child's long lines and maps
// cost it, not the pass nor another child: this much takes the kernel a
// few tenths of a second at most to read from another process's memory.
inline constexpr std::size_t kSweepCmdlineBytes = std::size_t{32} << 20;

// Where the next sweep goes on from: the lowest pid it has not reached,
// and the lowest whose cheap facts it has not looked at. A sweep looks at
// the cheap facts first, on a share of its time and from where the last
// one left them, so that the long reads of some processes never hold back
// ending one those facts show blocked. Kept by the loop from one pass to
// the next.
struct SweepCursor {
  std::uint32_t next = 0;
  std::uint32_t cheap = 0;
  // Where each owner's descriptors past its processes' first ones were
  // left unchecked (proc::DescriptorReads).
  proc::DescriptorMarks descriptors;
};

// What the kernel's process events told of forks since the last sweep
// took them, in the order they came, every one of them
// before the pass's snapshot listed the pids. Not `whole`: some may be
// missing (the events overran, or are not confirmed), so that a pid told
// of may have been given again since. `heard`: the events come here, and
// what is missing is checked against the proc file system; not heard (a
// pid namespace of the daemon's own, a kernel without the events), the
// forks told and every fork known before are forgotten.
struct ForkNews {
  std::vector<proc::Fork> forks;
  bool whole = false;
  bool heard = false;
};

struct SweepEnv {
  const ProcessSignaller& signaller;
  const policy::site_app::BrowserBinaries& binaries;
  std::filesystem::path proc = proc::kProcRoot;
  // At least one pid is taken whatever the budget, so every sweep advances.
  std::chrono::steady_clock::duration budget = kSweepBudget;
  // None: every sweep starts at the lowest pid.
  SweepCursor* cursor = nullptr;
  // None: nothing is remembered, and no process is sent more than SIGTERM.
  SignalHistory* history = nullptr;
  // The clock kKillAfter is measured on.
  const tavrin::sys::SteadyClock& steady = tavrin::sys::real_steady_clock();
  // The pass's snapshot of `proc` (XServerScan::snapshot), whose pids and
  // command-line heads the sweep takes; none: it reads its own.
  proc::ProcSnapshot* snapshot = nullptr;
  // The forks the kernel told of; none: taken from the snapshot root's
  // ExeMemory where it has one, else none are known.
  ForkNews* forks = nullptr;
  // SignalHistory::origins kept of one child at most.
  std::size_t origins_per_child = kOriginsPerChild;
  // Which interpreters opened a blocked script's file, as the kernel told
  // (`open_watch`, read once per sweep without waiting); kept by the loop.
  // Either none: only what the processes show tells their scripts.
  proc::ScriptOpens* opens = nullptr;
  proc::OpenWatch* open_watch = nullptr;
};

// Ends the blocked and unsanctioned processes of the uids in the maps; the
// records come in ascending pid order from the cursor, wrapping round once.
// Both maps empty: nothing is read, and the history forgets every process
// and every child.
std::vector<TerminatedProcess> terminate_blocked_processes(const BlockedMap& blocked,
                                                           const SiteLearningMap& site_learning, const SweepEnv& env);

// The time one scan for a child's running bucket apps may take.
inline constexpr std::chrono::milliseconds kRunningScanBudget{250};

struct RunningScanEnv {
  std::filesystem::path proc = proc::kProcRoot;
  // At least one pid is taken whatever the budget.
  std::chrono::steady_clock::duration budget = kRunningScanBudget;
  const tavrin::sys::SteadyClock& steady = tavrin::sys::real_steady_clock();
  // As SweepEnv's.
  proc::ProcSnapshot* snapshot = nullptr;
};

// The buckets of the clause that a live process of `uid` belongs to, each
// as a window of that process would be attributed (the first bucket, in
// clause order, one of whose apps names the process or an ancestor);
// sorted, each once. None for a paused, invalid or empty clause. It is what
// the windows the open-windows probe could not look up count as. A scan
// that runs out of time counts every bucket of the clause: the processes it
// did not reach may be any of its apps.
std::vector<std::string> running_bucket_ids(std::uint32_t uid, const tavrin::schedule::GrantBuckets& buckets,
                                            const RunningScanEnv& env);

// One child's entry of the blocked map: the apps its per-app rules block
// now, those its apps clause blocks (allowlist against the inventory ids),
// and, with a bucket clause, the apps of its spent buckets; sorted by byte
// order without repeats. An empty list means the child stays out of the map.
std::vector<std::string> blocked_apps_for_child(std::optional<std::string_view> app_rules_body,
                                                std::optional<std::string_view> apps_body,
                                                std::span<const std::string> inventory_ids,
                                                const tavrin::schedule::GrantBuckets* buckets,
                                                const tavrin::schedule::BucketContext& ctx);

// "tavrind: per-app rule — terminated blocked {reason} (pid {pid}) for uid {uid}";
// for SIGKILL "tavrind: per-app rule — killed blocked {reason} (pid {pid})
// for uid {uid}: " and why (KilledFor): "still running 10 s after SIGTERM",
// "the child's blocked programs still run 10 s after the first SIGTERM to
// one of them", or "started under a blocked program, past the 8192 such
// processes remembered of the child"; for a refused signal
// "tavrind: per-app rule — could not signal blocked {reason} (pid {pid}) for
// uid {uid}: the {SIGTERM|SIGKILL} was refused; it still runs".
std::string terminated_line(const TerminatedProcess& record);
// The lines of one sweep's records, in order; before the first record sent
// by pid in the history's life, one line saying that processes cannot be
// pinned here.
std::vector<std::string> sweep_lines(const std::vector<TerminatedProcess>& records, SignalHistory& history);
// In "Observe" mode, instead of sweeping: one line per uid (ascending) and
// app id (in list order), "tavrind: observe — would terminate blocked app
// {pkg} for uid {uid}".
std::vector<std::string> observe_lines(const BlockedMap& blocked);

}  // namespace tavrind::runtime
