#pragma once
// What the passes remember of each process from one look at the proc file
// system to the next, kept apart as two things that share the kernel's
// process events (the proc connector, which reports every fork, exec and
// thread's exit in the initial pid namespace):
//
// - a cache of each process's executable's link and file, and its parent
//   and start time, until the kernel says the process or its parent ran
//   another program or had a thread end. (A process's parent changes only
//   when the parent ends: its children go to a reaper.) It only saves
//   reads, so it may rest where it does not pay;
// - the record of who forked whom (take_forks), which a rule that ends
//   what a blocked program started needs. It never rests while such a
//   rule is in force (want_forks): a cache at rest only narrows what the
//   kernel queues here to the forks.
//
// A process's executable changes only by exec, and exec keeps the pid and
// the start time: nothing one look shows tells one exec from the next. The
// kernel's events do. So an executable read once is known again without a
// read for as long as no event names its process, and no event may have
// been lost:
//
// - The cache is used only once the kernel has confirmed this socket's
//   own subscription (an unconfirmed one, as in a pid namespace of its own
//   or a kernel without the events, keeps nothing: every look reads).
// - An answer is used only by a look that began after the events were
//   taken once more since the answer was read (take, once a pass, by the
//   scans that read many processes), so any exec after the read has been
//   seen.
// - An answer read while the events were taken is not kept: the event
//   that named the process may have gone by before it was stored.
// - Anything that says events may be missing (the socket overran, a
//   message cut, a subscription that failed) forgets every answer.
// - An answer is kept at most kKeptFor, so an event the kernel could not
//   even make delays a look, never stops one. (The kernel numbers each
//   CPU's events, but the kinds dropped below take numbers too, so gaps
//   tell nothing here; an event it could not queue here is an overrun.)
//
// The events cost their reader for every process the machine starts, so
// they are taken only while a scan needs them: rest() unsubscribes, and
// the next take subscribes anew. The kernel drops, before they are
// queued, the kinds of event nothing here reads. A subscription that fails
// (no confirmation in time, a receive error) is tried again after a
// while, longer after each failure in a row (kRetryAfter to kRetryAtMost).
// The cache rests on its own where its events cost more to read than the
// reads it saves (a machine starting many programs while a child runs few,
// kToldPerAnswer), or come faster than its queue holds them from one take
// to the next; each rest and each resume is told once (notes).
//
// Forks that may be missing (an overrun, a failed subscription) are told
// as not whole, and what did come is handed on all the same: the sweep
// keeps what it knew and reads what it missed from the proc file system
// (runtime::SignalHistory::forked_by). Each fork carries the latest start
// time its child can have, so that a pid given again while forks went
// missing is told from the process the record named.
//
// What a process can change about itself without exec, or only through
// facts that stay the same (its link's text in a mount namespace of its
// own), it could have shown at the first look: an answer kept is never
// one a look could not have been given. Owners whose word the kernel does
// not keep (an anonymous device's root, a served file system's) are read
// each time, as the vouching may change (vouched_uid).
//
// Thread-safe: every call takes the memory's own lock (mu_).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavrin/sys/steady_clock.hpp"
#include "tavrind/proc/exe_headers.hpp"

namespace tavrind::proc {

// A new process and the one it was forked from, as the kernel saw them at
// the fork: thread group ids (a new thread is not a new process). Unlike
// the parent /proc shows, this one stays when the parent ends and a reaper
// takes the child.
struct Fork {
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
  // The latest start time the child can have, in the clock ticks since
  // boot of its stat line: the time the kernel told of the fork (0: not
  // known). A process under the pid that started later is another.
  std::uint64_t born = 0;
};

// What the kernel has told of processes since the last take.
struct ExecNews {
  // Processes (their pids and thread group ids as the kernel reports them)
  // that ran a new program or had a thread end.
  std::vector<std::uint32_t> changed;
  // Some news may be missing: any process may have changed.
  bool lost = false;
  // The kernel has confirmed that it reports every process's news here.
  bool confirmed = false;
  // The kernel will never report to this process (another pid or user
  // namespace's).
  bool refused = false;
  // New processes, each with the one it was forked from.
  std::vector<Fork> forks;
  // This subscription failed (no confirmation in time, a receive error)
  // and is closed: the next take subscribes anew.
  bool failed = false;
};

// The kernel's process events. Called by one thread at a time.
class ExecEvents {
 public:
  ExecEvents() = default;
  ExecEvents(const ExecEvents&) = delete;
  ExecEvents& operator=(const ExecEvents&) = delete;
  virtual ~ExecEvents() = default;
  // Everything reported since the last call, without waiting; the first
  // call, and the first after rest() or a failure, subscribes.
  virtual ExecNews take() = 0;
  // Nothing is wanted until the next take: stop being told.
  virtual void rest() {}
  // Whether only forks are wanted: the other kinds are not queued.
  virtual void only_forks(bool) {}
};

// The proc connector on a netlink socket, subscribed at the first take:
// only the kernel's own messages are read, and the kernel queues only the
// events told here (exec, exit, fork) and the answers to subscriptions.
// Refused for good in a pid or user namespace other than the initial ones,
// which the kernel never reports to; a subscription fails when the kernel
// has not confirmed it, under this socket's own number (another
// listener's confirmation reaches every listener), within kConfirmWithin.
class RealExecEvents final : public ExecEvents {
 public:
  static constexpr std::chrono::seconds kConfirmWithin{5};
  explicit RealExecEvents(const tavrin::sys::SteadyClock& clock = tavrin::sys::real_steady_clock());
  ~RealExecEvents() override;
  ExecNews take() override;
  void rest() override;
  void only_forks(bool only) override;

 private:
  struct Socket;
  const tavrin::sys::SteadyClock& clock_;
  bool only_forks_ = false;
  std::unique_ptr<Socket> socket_;
};

class ExeMemory {
 public:
  // How long an answer is kept, events or not.
  static constexpr std::chrono::seconds kKeptFor{30};
  // The link texts kept for one owner's processes, in bytes (each answer
  // counts kEntryBytes more): past it, that owner's processes are read
  // each time. What one child runs costs it, not another's processes.
  static constexpr std::size_t kBytesPerOwner = std::size_t{1} << 20;
  static constexpr std::size_t kEntryBytes = 96;

  explicit ExeMemory(std::unique_ptr<ExecEvents> events,
                     const tavrin::sys::SteadyClock& clock = tavrin::sys::real_steady_clock());
  ExeMemory(const ExeMemory&) = delete;
  ExeMemory& operator=(const ExeMemory&) = delete;

  // After a failed subscription, the first wait before the next; each
  // failure in a row doubles it, to kRetryAtMost.
  static constexpr std::chrono::seconds kRetryAfter{20};
  static constexpr std::chrono::seconds kRetryAtMost{600};
  // Whether the cache pays for itself: a take that was told of more than
  // kToldAtLeast events, and of more than kToldPerAnswer times the answers
  // served since the take before, costs more than the reads those answers
  // saved (an answer saves a link, a status or a stat line, a few
  // microseconds; an event costs about 1.6 us to receive). Such a cache,
  // and one whose queue overran, rests for kUnpaidRest, doubled each time
  // in a row, to kRetryAtMost: it keeps and serves nothing, and where no
  // rule wants the forks the events are not taken meanwhile.
  static constexpr std::size_t kToldAtLeast = 1024;
  static constexpr std::size_t kToldPerAnswer = 2;
  static constexpr std::chrono::seconds kUnpaidRest{60};

  // Takes the events and forgets what they name; a look at the proc file
  // system that reads through the memory begins with it.
  void take();
  // No look needs the memory until the next take: it forgets every answer
  // and every fork, and stops taking events.
  void rest();
  // A rule needs the record of forks from now until rest(): the events
  // are taken whether the cache rests or not.
  void want_forks();

  // Its place in the tree, from its stat line.
  struct Parent {
    std::uint32_t ppid = 0;
    std::optional<std::uint64_t> start_time;
    bool kernel_thread = false;
  };
  // What one look read of a process, each part where it was read.
  struct Exe {
    std::optional<std::string> link;  // read_exe_link's text
    std::optional<FileStamp> stamp;    // cached_stamp's
    std::optional<Parent> parent;
  };
  // A look's answer, or the ticket under which what it reads may be kept.
  struct Found {
    std::optional<Exe> exe;
    std::uint64_t ticket = 0;
  };
  Found find(std::uint32_t pid);
  // Keeps what was read of `pid` after find gave `ticket`, beside what is
  // kept of it already: not when events were taken in between. A stamp
  // whose owner the kernel does not keep is not kept.
  void keep(std::uint32_t pid, std::uint64_t ticket, std::uint32_t owner, Exe exe);

  // The forks the takes since the last call told of, in the order they
  // came (at most kForksKept). Not `whole` where some may be missing: news
  // lost, the events not confirmed, or more than kForksKept between two
  // calls. `heard`: the kernel has confirmed the events here and not
  // refused them since, so that what is missing can be recovered; not
  // heard, none will come.
  struct Forks {
    std::vector<Fork> forks;
    bool whole = false;
    bool heard = false;
  };
  static constexpr std::size_t kForksKept = 65536;
  Forks take_forks();

  // Whether the kernel's events are confirmed (and not refused since), and
  // the cache at work.
  bool working();
  // Whether the kernel's events are confirmed and taken, cache or not.
  bool listening();
  // Whether the cache rests (keeps and serves nothing) for not paying.
  bool resting();
  // What the log is to be told since the last call: each rest and resume.
  std::vector<std::string> notes();
  std::size_t size();
  // How many times every answer was forgotten for news that may be lost.
  std::size_t forgotten();

  // The memory of the real /proc, on RealExecEvents.
  static ExeMemory& shared();

 private:
  struct Entry {
    Exe exe;
    std::uint32_t owner = 0;
    std::uint64_t taken = 0;  // the take it was read after
    std::chrono::steady_clock::time_point at;
  };
  void forget_all();
  // The cache rests, for `why`.
  void rest_cache(std::string_view why);
  static std::size_t cost_of(const Exe& exe);
  std::unordered_map<std::uint32_t, Entry>::iterator erase(std::unordered_map<std::uint32_t, Entry>::iterator it);

  std::mutex mu_;
  std::unique_ptr<ExecEvents> events_;
  const tavrin::sys::SteadyClock& clock_;
  bool confirmed_ = false;  // the cache's: answers may be kept and served
  bool listening_ = false;  // the events' subscription is confirmed
  bool heard_ = false;      // it was, once, and was not refused since
  bool refused_ = false;
  std::uint64_t taken_ = 0;  // how many takes so far
  std::vector<Fork> forks_;  // since the last take_forks
  bool forks_whole_ = false;
  bool forks_wanted_ = false;
  // The cache rests until rest_until_; the events are then taken for the
  // forks alone where they are wanted.
  bool resting_ = false;
  bool only_forks_ = false;  // as the events were last told
  std::chrono::steady_clock::time_point rest_until_{};
  std::vector<std::string> notes_;
  std::size_t forgotten_ = 0;
  // Answers served since the last take, and whether that take left the
  // memory whole (confirmed, nothing lost) so that answers could be.
  std::size_t served_ = 0;
  bool whole_ = false;
  // Whether the events were taken since the memory last rested or failed.
  bool subscribed_ = false;
  // Failed subscriptions in a row, those that did not pay in a row, and
  // when the next may be tried.
  unsigned failures_ = 0;
  unsigned unpaid_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  std::unordered_map<std::uint32_t, Entry> entries_;
  // The pids kept with a parent, by that parent: an event names a parent,
  // whose children are found here rather than among every answer.
  std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> children_of_;
  std::unordered_map<std::uint32_t, std::size_t> bytes_of_;  // by owner
};

}  // namespace tavrind::proc
