#include "tavrind/runtime/sweep.hpp"

#include "judge.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrind/policy/app_rules.hpp"
#include "tavrind/policy/apps_policy.hpp"
#include "tavrind/proc/exe_headers.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/proc/script_file.hpp"
#include "tavrind/proc/script_opens.hpp"
#include "tavrind/proc/tree.hpp"

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;
namespace fs = std::filesystem;

using namespace judge;

namespace {

// Whether `pid` still names the process of `uid` that was judged with
// `start_time`. A pid and a start time name one process: a pid given again
// goes to a process started later. (The kernel's stat lines always carry
// the start time; only a fake tree's lack it.)
bool still_same(const proc::ProcRoot& root, std::uint32_t pid, std::uint32_t uid,
                std::optional<std::uint64_t> start_time) {
  const auto stat = proc::read_stat(root, pid);
  return stat && stat->start_time == start_time && owner_of(root, pid) == uid;
}

// SIGTERM, or SIGKILL for the process the history holds as first sent
// SIGTERM kKillAfter or more before `now`, or for any matched process of a
// child whose processes were first signalled that long ago; and for SIGKILL
// which of the two it is.
std::pair<int, KilledFor> signal_due(const SignalHistory* history, std::uint32_t pid,
                                     std::optional<std::uint64_t> start_time, std::uint32_t uid,
                                     std::chrono::steady_clock::time_point now) {
  if (!history) return {SIGTERM, KilledFor::Itself};
  const auto it = history->first_term.find(pid);
  if (it != history->first_term.end() && it->second.start_time == start_time && now - it->second.at >= kKillAfter)
    return {SIGKILL, KilledFor::Itself};
  const auto of_child = history->first_term_of_child.find(uid);
  if (of_child != history->first_term_of_child.end() && now - of_child->second.at >= kKillAfter)
    return {SIGKILL, KilledFor::Child};
  return {SIGTERM, KilledFor::Itself};
}

// Signals a matched process, judged with `start_time`, through a pin taken
// now; by pid when none can be taken, once its start time is known and
// unchanged. The history keeps its first SIGTERM. None when nothing was
// sent: the process has ended, or its pid names another now (which the
// next sweep judges afresh). A signal the kernel refuses to a process
// still there is recorded as refused and kept out of the history: nothing
// was sent, and the next sweep tries again. `unremembered`: SIGKILL now.
std::optional<TerminatedProcess> signal_matched(const SweepEnv& env, const proc::ProcRoot& root, std::uint32_t pid,
                                                std::uint32_t uid, std::string reason,
                                                std::optional<std::uint64_t> start_time,
                                                std::chrono::steady_clock::time_point now, bool unremembered) {
  const auto [sig, why] = unremembered ? std::pair{SIGKILL, KilledFor::Unremembered}
                                       : signal_due(env.history, pid, start_time, uid, now);
  TerminatedProcess sent{uid, std::move(reason), pid, sig, false, false, why};
  auto pinned = env.signaller.pin(pid);
  if (pinned) {
    // The stat line read under the pin is the pinned process's as long as
    // that one is still alive afterwards.
    if (!still_same(root, pid, uid, start_time) || !(*pinned)->alive()) return std::nullopt;
    if (!(*pinned)->signal(sig)) {
      if (!(*pinned)->alive()) return std::nullopt;
      sent.refused = true;
      return sent;
    }
  } else {
    if (pinned.error() == PinFailure::NoProcess || !start_time || !still_same(root, pid, uid, start_time))
      return std::nullopt;
    sent.unpinned = true;
    if (!env.signaller.signal_unpinned(pid, sig)) {
      if (!still_same(root, pid, uid, start_time)) return std::nullopt;
      sent.refused = true;
      return sent;
    }
  }
  if (env.history) {
    auto [it, fresh] = env.history->first_term.try_emplace(pid, SignalHistory::FirstTerm{start_time, now, 0});
    if (!fresh && it->second.start_time != start_time) it->second = {start_time, now, 0};
    it->second.sweep = env.history->sweeps;
    auto& of_child = env.history->first_term_of_child.try_emplace(uid, SignalHistory::FirstTermOfChild{now}).first->second;
    of_child.sweep = env.history->sweeps;
    of_child.reached_since = 0;
  }
  return sent;
}

// Forgets the processes this sweep reached without signalling them (ended,
// no longer matched, or another process under the pid) and those whose pid
// is no longer listed, and the children none of whose processes was
// signalled through as many pids as are listed. `reached` pids were taken from `first` on,
// wrapping.
void forget_unsignalled(SignalHistory& history, const std::vector<std::uint32_t>& pids, std::size_t first,
                        std::size_t reached) {
  std::erase_if(history.first_term, [&](const auto& entry) {
    const auto at = std::lower_bound(pids.begin(), pids.end(), entry.first);
    if (at == pids.end() || *at != entry.first) return true;
    const auto index = static_cast<std::size_t>(at - pids.begin());
    const bool was_reached = (index + pids.size() - first) % pids.size() < reached;
    return was_reached && entry.second.sweep != history.sweeps;
  });
  for (auto it = history.first_term_of_child.begin(); it != history.first_term_of_child.end();) {
    auto& child = it->second;
    if (child.sweep != history.sweeps) child.reached_since += reached;
    it = child.sweep != history.sweeps && child.reached_since >= pids.size() ? history.first_term_of_child.erase(it)
                                                                             : std::next(it);
  }
}

// The app id a remembered origin gives a process: its own, or one of its
// ancestors' in `chain` (a subreaper that started under a blocked program
// and starts the game again), each the very process by its start time.
const std::string* origin_in(const SignalHistory* history, std::uint32_t uid, const std::vector<const Seen*>& chain) {
  if (!history) return nullptr;
  const auto of = history->origins.find(uid);
  if (of == history->origins.end()) return nullptr;
  for (const Seen* s : chain) {
    const auto it = of->second.find(s->pid);
    if (it != of->second.end() && s->start_time == it->second.start_time) return &it->second.pkg;
  }
  return nullptr;
}

// Whether the process has ended and waits for its parent to reap it. (A
// process whose main thread has ended shows the main thread's "Z" while
// others run on.)
bool reaped_only(const proc::ProcRoot& root, std::uint32_t pid) {
  const auto stat = proc::read_stat(root, pid);
  return !stat || stat->state == 'X' || (stat->state == 'Z' && stat->threads <= 1);
}

// A process found to have started under a blocked program: the one the
// sweep decided, or its descendant.
struct Decided {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::string reason;
  // The blocked app id it is matched for, which its descendants are ended
  // for too; none for an unsanctioned runtime matched by no id.
  std::optional<std::string> pkg;
  std::optional<std::uint64_t> start_time;
};

// Takes the execs of blocked programs' files the kernel told of
// (script_opens) into the history: each live process that ran one, by its
// owner's rule for that file, is remembered as started under that app id,
// as far as the child's share lasts (returned past it, for SIGKILL at
// once, as a launcher's game is); each reaped one is kept by pid for its
// forks (SignalHistory::ended_execs). Returns too whether more reaped ones
// were told than are kept: that sweep's forks are then forgotten, as when
// they overrun.
std::pair<std::vector<Decided>, bool> take_execs(SignalHistory& history, std::span<const proc::Opened> execs,
                                                 const Rules& rules, std::size_t per_child) {
  std::vector<Decided> unremembered;
  std::size_t reaped = 0;
  for (const auto& o : execs) {
    if (o.ended) {
      ++reaped;
      continue;
    }
    const std::string* pkg = rules.pkg_of_file(o.owner, o.file);
    if (!pkg) continue;  // no rule of its owner's names the file
    const auto of = history.origins.find(o.owner);
    const auto it = of == history.origins.end() ? nullptr : &of->second;
    const bool known = it && it->contains(o.pid);
    if (known && it->at(o.pid).start_time == o.start_time) {
      it->at(o.pid).told = history.sweeps;
    } else if (known || (it ? it->size() : 0) < per_child) {
      history.origins[o.owner][o.pid] = {o.start_time, *pkg, history.sweeps};
    } else {
      unremembered.push_back({o.pid, o.owner, *pkg, *pkg, o.start_time});
    }
  }
  const bool overrun = reaped > proc::ExeMemory::kForksKept;
  if (!overrun)
    for (const auto& o : execs)
      if (o.ended) history.ended_execs[o.pid] = {o.file, history.sweeps};
  return {std::move(unremembered), overrun};
}

// Takes the forks the kernel told of into the history, gives a process
// whose parent at fork has ended and was remembered as started under a
// blocked program that origin too (by the start time it has now: a pid
// listed since is another process), and replaces each ended parent by its
// own parent at fork. A parent the kernel told ran a blocked program's
// file by exec and was reaped before the notice was read gives what it
// forked since (told by the news of that sweep or later) the app id the
// child's owner's rule gives that file. Returns the processes that
// inherited an origin where the child's memory had no room left. Before
// the origins of processes no longer listed are forgotten. `overrun`:
// forks may be missing, as where the news is not whole: then a record
// whose pid a later process holds now counts as that pid's end.
// The clock ticks by which the notice of a process's own fork may be
// stamped after that of a fork it made: the kernel stamps a fork's notice
// once the new process may already run (and fork) on another processor.
constexpr std::uint64_t kForkNoticeSlack = 2;

std::vector<Decided> follow_forks(SignalHistory& history, const ForkNews* news, const std::vector<std::uint32_t>& pids,
                                  const proc::ProcRoot& root, std::size_t per_child, const Rules& rules,
                                  bool overrun) {
  std::vector<Decided> unremembered;
  auto& forked_by = history.forked_by;
  // Where no events come, nothing can be kept up to date: none is kept.
  if (!news || (!news->heard && !news->whole)) {
    forked_by.clear();
    return unremembered;
  }
  // A fork under a pid already recorded is a new process's: the record it
  // replaces still tells whose child the earlier one was, for what that
  // one forked before it ended.
  std::unordered_map<std::uint32_t, SignalHistory::Forked> replaced;
  for (const auto& fork : news->forks) {
    const SignalHistory::Forked told{fork.parent, history.sweeps, fork.born};
    if (auto [it, added] = forked_by.try_emplace(fork.child, told); !added) {
      replaced.insert_or_assign(fork.child, it->second);
      it->second = told;
    }
  }
  if (forked_by.empty()) return unremembered;
  const auto listed = [&](std::uint32_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
  // Whether the process under `pid` now started after a fork at `born`, so
  // that the fork's parent was an earlier process under the pid, which has
  // ended: its fork told later than that (past the slack by which two
  // forks' notices may come out of order), or, where forks may be missing
  // or a launcher is remembered under the pid, its stat line's start time.
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> started;
  const auto started_after = [&](std::uint32_t pid, std::uint64_t born) {
    if (born == 0) return false;
    if (const auto it = forked_by.find(pid); it != forked_by.end() && it->second.born > born + kForkNoticeSlack)
      return true;
    // A notice the kernel could not even make is missing from news told
    // whole: a remembered launcher's pid is checked all the same.
    const bool remembered = std::any_of(history.origins.begin(), history.origins.end(),
                                        [&](const auto& of) { return of.second.contains(pid); });
    if (news->whole && !overrun && !remembered) return false;
    auto [it, added] = started.try_emplace(pid);
    if (added && listed(pid))
      if (const auto stat = proc::read_stat(root, pid)) it->second = stat->start_time;
    return it->second && *it->second > born;
  };
  // The record of the process that was under `pid` by `born`, the earlier
  // one where the pid was given again since.
  const auto record_by = [&](std::uint32_t pid, std::uint64_t born) -> const SignalHistory::Forked* {
    const auto it = forked_by.find(pid);
    if (it != forked_by.end() && !started_after(pid, born)) return &it->second;
    if (it != forked_by.end() && it->second.born != 0 && it->second.born <= born) return &it->second;
    const auto was = replaced.find(pid);
    return was != replaced.end() && was->second.born <= born ? &was->second : nullptr;
  };
  // Where a fork may be missing, a pid told of may have been given again
  // since: each record whose pid is listed is checked against the start
  // time of the process that has it now.
  std::unordered_set<std::uint32_t> stale;
  if (!news->whole || overrun)
    for (const auto& [child, forked] : forked_by) {
      if (forked.born == 0 || !listed(child)) continue;
      const auto stat = proc::read_stat(root, child);
      if (stat && stat->start_time && *stat->start_time > forked.born) stale.insert(child);
    }
  // Born since the last sweep: an origin remembered under its pid was
  // another process's.
  const auto fresh = [&](std::uint32_t pid) {
    const auto it = forked_by.find(pid);
    return it != forked_by.end() && it->second.sweep == history.sweeps;
  };
  // A fork told of in this news may have come after the listing. A pid
  // given again is the recorded process's end.
  const auto alive = [&](std::uint32_t pid) {
    return !stale.contains(pid) && (listed(pid) || (fresh(pid) && owner_of(root, pid)));
  };
  // `child`, forked by `pid` in a fork told by the sweep `told` (none: 0),
  // is asked for a reaped exec's origin.
  // `by`: the fork came then, so a process under `pid` that started later
  // is none of its; `earlier`: the pid's process now is such a one, and
  // the one asked for ended before it came.
  const auto origin_of = [&](std::uint32_t pid, std::uint32_t child = 0, std::uint64_t told = 0,
                             std::uint64_t by = 0,
                             bool earlier = false) -> std::optional<std::pair<std::uint32_t, std::string>> {
    for (const auto& [uid, mine] : history.origins)
      if (const auto it = mine.find(pid); it != mine.end()) {
        if (by != 0 && it->second.start_time > by) continue;
        if (earlier) return std::pair{uid, it->second.pkg};
        // Kept for what an earlier process under the pid forked: the one
        // there now, forked later, inherits nothing of it.
        if (const auto now = forked_by.find(pid);
            now != forked_by.end() && now->second.born > it->second.start_time + kForkNoticeSlack)
          continue;
        // A notice taken since the listing before this one may name a
        // process born since: its own origin.
        const bool noticed = it->second.told != 0 && it->second.told + 1 >= history.sweeps;
        if (fresh(pid) && !noticed) return std::nullopt;
        return std::pair{uid, it->second.pkg};
      }
    if (child == 0) return std::nullopt;
    // A fork told before the notice's sweep came before the exec.
    const auto exec = history.ended_execs.find(pid);
    if (exec == history.ended_execs.end() || told < exec->second.sweep) return std::nullopt;
    const auto uid = owner_of(root, child);
    const std::string* pkg = uid ? rules.pkg_of_file(*uid, exec->second.file) : nullptr;
    if (!pkg) return std::nullopt;
    return std::pair{*uid, *pkg};
  };
  // A remembered program that has ended but is not reaped yet (its parent
  // may never reap it) is still listed: what it forked inherits its origin
  // all the same. Only such a parent's stat line is read.
  const auto ended = [&](std::uint32_t pid) { return !alive(pid) || (origin_of(pid) && reaped_only(root, pid)); };
  constexpr std::size_t kMaxSteps = 64;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;  // child, live parent (0: none known)
  for (const auto& [child, forked] : forked_by) {
    if (!alive(child)) {
      moved.emplace_back(child, 0);
      continue;
    }
    std::uint32_t parent = forked.parent;
    std::uint32_t below = child;  // what `parent` forked, told by the sweep `told`, by `born`
    std::uint64_t told = forked.sweep;
    std::uint64_t born = forked.born;
    bool inherited = false;
    for (std::size_t step = 0; step < kMaxSteps && parent != 0; ++step) {
      const bool earlier = started_after(parent, born);
      if (!earlier && !ended(parent)) break;
      if (!inherited)
        if (auto origin = origin_of(parent, below, told, born, earlier)) {
          inherited = true;
          // The process under the child's pid is the one its record tells
          // of: not one that started after that fork.
          const auto stat = proc::read_stat(root, child);
          if (stat && stat->start_time && (forked.born == 0 || *stat->start_time <= forked.born) &&
              owner_of(root, child) == origin->first) {
            auto& mine = history.origins[origin->first];
            if (mine.size() < per_child || mine.contains(child))
              mine[child] = {*stat->start_time, origin->second, 0};
            else
              unremembered.push_back({child, origin->first, origin->second, origin->second, stat->start_time});
          }
        }
      const auto* up = record_by(parent, born);
      below = parent;
      told = up ? up->sweep : 0;
      born = up ? up->born : 0;
      parent = up ? up->parent : 0;
    }
    if (parent != forked.parent)
      moved.emplace_back(child, parent != 0 && !ended(parent) && !started_after(parent, born) ? parent : 0);
  }
  for (const auto& [child, parent] : moved) {
    if (parent == 0)
      forked_by.erase(child);
    else
      forked_by[child].parent = parent;
  }
  return unremembered;
}

// Where forks may have gone missing: gives each listed process of a child
// with blocked programs that has no record of its fork the parent it has
// now, as its stat line shows, so that what it forked stays below it
// should it end before the news is whole again. A fork the news missed
// whose parent has already ended is not to be had.
void recover_forks(SignalHistory& history, const std::vector<std::uint32_t>& pids, const proc::ProcRoot& root,
                   proc::ProcSnapshot& snap, const Rules& rules) {
  for (const auto pid : pids) {
    if (history.forked_by.contains(pid)) continue;
    const auto uid = snap.owner(pid);
    if (!uid || !rules.apps_at(*uid)) continue;
    const auto stat = proc::read_stat(root, pid);
    if (!stat || !stat->start_time || stat->ppid == 0) continue;
    // Told before this sweep: its listing came after the fork.
    history.forked_by[pid] = {stat->ppid, history.sweeps - 1, *stat->start_time};
  }
}

// Forgets the origins of processes no longer listed (nor born since the
// listing, as the forks or this sweep's notices tell), and the reaped
// execs told before this sweep.
void forget_ended_origins(SignalHistory& history, const std::vector<std::uint32_t>& pids) {
  std::erase_if(history.ended_execs, [&](const auto& entry) { return entry.second.sweep < history.sweeps; });
  for (auto it = history.origins.begin(); it != history.origins.end();) {
    std::erase_if(it->second, [&](const auto& entry) {
      return !std::binary_search(pids.begin(), pids.end(), entry.first) && !history.forked_by.contains(entry.first) &&
             entry.second.told != history.sweeps;
    });
    it = it->second.empty() ? history.origins.erase(it) : std::next(it);
  }
}

}  // namespace

std::vector<TerminatedProcess> terminate_blocked_processes(const BlockedMap& blocked,
                                                           const SiteLearningMap& site_learning, const SweepEnv& env) {
  std::vector<TerminatedProcess> out;
  if (blocked.empty() && site_learning.empty()) {
    if (env.history) {
      env.history->first_term.clear();
      env.history->first_term_of_child.clear();
      env.history->origins.clear();
      env.history->forked_by.clear();
      env.history->ended_execs.clear();
    }
    if (env.opens && env.open_watch) env.opens->pass(*env.open_watch, {}, proc::ProcRoot(env.proc));
    // No rule needs the kernel's process events until one comes.
    if (env.snapshot)
      env.snapshot->rest_memory();
    else if (env.proc == proc::kProcRoot)
      proc::ExeMemory::shared().rest();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + env.budget;
  const auto now = env.steady.now();
  if (env.history) ++env.history->sweeps;
  const Rules rules(blocked, site_learning, env.binaries);
  PassSnapshot snap(env.snapshot, env.proc);
  // The launcher rule needs the record of forks, whether the cache rests
  // or not.
  snap->remember(env.history && !blocked.empty());
  const proc::ProcRoot& root = snap->root();
  std::vector<proc::Opened> execs;
  if (env.opens && env.open_watch) execs = env.opens->pass(*env.open_watch, rules.marked(), root);
  SeenTable table(rules, *snap, env.cursor ? &env.cursor->descriptors : nullptr, env.opens,
                  env.cursor ? &env.cursor->lines : nullptr);
  const auto& pids = snap->pids();
  auto index_of = [&](std::uint32_t pid) {
    return static_cast<std::size_t>(std::lower_bound(pids.begin(), pids.end(), pid) - pids.begin());
  };
  const std::size_t first = env.cursor ? index_of(env.cursor->next) : 0;
  // What is remembered from the sweeps before: the forks since, then which
  // processes started under a blocked program and still run.
  std::vector<Decided> round;
  if (env.history) {
    ForkNews taken;
    const ForkNews* news = env.forks;
    if (!news)
      if (auto* memory = root.exe_memory()) {
        auto forks = memory->take_forks();
        taken = {std::move(forks.forks), forks.whole, forks.heard};
        news = &taken;
      }
    auto [told, overrun] = take_execs(*env.history, execs, rules, env.origins_per_child);
    round = follow_forks(*env.history, news, pids, root, env.origins_per_child, rules, overrun);
    if (news && news->heard && (!news->whole || overrun)) recover_forks(*env.history, pids, root, *snap, rules);
    round.insert(round.end(), std::make_move_iterator(told.begin()), std::make_move_iterator(told.end()));
    // Ended for an app id still blocked for its child.
    std::erase_if(round, [&](const Decided& d) {
      const auto it = blocked.find(d.uid);
      return it == blocked.end() || std::find(it->second.begin(), it->second.end(), *d.pkg) == it->second.end();
    });
    forget_ended_origins(*env.history, pids);
  }
  const auto origins_of = [&](std::uint32_t uid) -> const std::unordered_map<std::uint32_t, SignalHistory::Origin>* {
    if (!env.history) return nullptr;
    const auto it = env.history->origins.find(uid);
    return it == env.history->origins.end() ? nullptr : &it->second;
  };
  // Each process is decided where its cheap facts cannot clear it; the
  // matched ones of a round are signalled together at its end, each after
  // its descendants are found. Its position in this sweep's order (from
  // `first`) keeps the records in that order whichever round signalled it.
  std::vector<std::pair<std::size_t, TerminatedProcess>> sent;
  std::unordered_set<std::uint32_t> decided, walked, walked_gone;
  for (const auto& d : round) decided.insert(d.pid);
  std::size_t unlisted = 0;
  auto position = [&](std::uint32_t pid) {
    const std::size_t at = index_of(pid);
    if (at < pids.size() && pids[at] == pid) return (at + pids.size() - first) % pids.size();
    return pids.size() + unlisted++;
  };
  auto judge = [&](std::size_t at, std::uint32_t uid) {
    const std::uint32_t pid = pids[at];
    if (decided.contains(pid)) return;
    const auto apps_at = rules.apps_at(uid);
    const auto site_at = rules.site_at(uid);
    const auto& self = table.get(pid);
    if (!self) return;
    const auto chain = lineage(pid, *self, table);
    auto meets = [&](std::size_t test) { return any_meets(chain, test); };
    const bool sanctioned = site_at && meets(*site_at);
    std::optional<std::string_view> matched;
    if (apps_at) {
      const std::string* origin = origin_in(env.history, uid, chain);
      const auto& pkgs = blocked.at(uid);
      for (std::size_t k = 0; k < pkgs.size() && !matched; ++k)
        if (meets(*apps_at + k) || (origin && *origin == pkgs[k])) matched = pkgs[k];
    }
    auto reason = policy::site_app::sweep_decision(sanctioned, site_at.has_value(), self->runtime, matched);
    if (!reason) return;
    decided.insert(pid);
    round.push_back({pid, uid, std::move(*reason), matched ? std::optional<std::string>(*matched) : std::nullopt,
                     self->start_time});
  };
  // The children of each process as the forks tell them, where the parent
  // at fork still runs: a double fork's game, whose parent now is a reaper.
  // A parent that started after a fork's notice (its pid given again since,
  // the new process's own fork not told yet) forked none of them.
  std::unordered_multimap<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> forked_children;  // child, born
  if (env.history)
    for (const auto& [child, forked] : env.history->forked_by)
      forked_children.emplace(forked.parent, std::pair{child, forked.born});
  // The descendants of every process decided this round, ended for the same
  // app id (a sanctioned learning launch among them is spared, with what it
  // started); then every one signalled, each program before what it
  // started, so that a program that starts its game again has ended first.
  // A process that is signalled for an app id is remembered as started
  // under it, as far as the child's share lasts: one past it is sent
  // SIGKILL at once.
  auto finish_round = [&] {
    std::vector<Decided> all;
    for (auto& root_decided : round) {
      all.push_back(root_decided);
      const Decided& top = all.back();
      if (!top.pkg) continue;
      const auto site_at = rules.site_at(top.uid);
      // Each process below, or (`gone_by` set) a forked child that has
      // ended, its pid given to a process that started at `gone_by`: what
      // the one that ended forked before then is below it all the same.
      struct Below {
        std::uint32_t pid = 0;
        std::uint64_t gone_by = 0;
      };
      std::vector<Below> queue{{top.pid, 0}};
      const std::optional<std::string> pkg = top.pkg;
      const std::uint32_t uid = top.uid;
      for (std::size_t next = 0; next < queue.size(); ++next) {
        const auto [at, gone_by] = queue[next];
        std::vector<std::uint32_t> children;
        if (gone_by == 0) children = proc::read_children(root, at);
        // A forked child and its parent each as the fork's: neither started
        // after its notice. A child's pid given again since is followed
        // down, never ended.
        if (auto [it, end] = forked_children.equal_range(at); it != end) {
          const auto start_of = [&](std::uint32_t pid) -> std::optional<std::uint64_t> {
            const auto stat = proc::read_stat(root, pid);
            return stat ? stat->start_time : std::nullopt;
          };
          const auto parent_start = gone_by == 0 ? start_of(at) : std::nullopt;
          for (; it != end; ++it) {
            const auto [child, born] = it->second;
            if (gone_by != 0 ? born == 0 || born > gone_by
                             : !parent_start || (born != 0 && *parent_start > born))
              continue;
            const auto now = start_of(child);
            if (!now) continue;
            if (born == 0 || *now <= born)
              children.push_back(child);
            else if (walked_gone.insert(child).second)
              queue.push_back({child, *now});
          }
        }
        for (const auto child : children) {
          if (decided.contains(child) || !walked.insert(child).second) continue;
          if (proc::owner_of(root, child) != uid) {
            queue.push_back({child, 0});  // another account's: not ended, but what it started may be the child's
            continue;
          }
          std::optional<std::uint64_t> start_time;
          std::string reason = *pkg;
          if (site_at) {
            const auto& seen = table.get(child);
            if (!seen) continue;
            auto decision = policy::site_app::sweep_decision(seen->meets[*site_at], true, seen->runtime, *pkg);
            if (!decision) continue;  // a sanctioned launch, and what it started
            reason = std::move(*decision);
            start_time = seen->start_time;
          } else {
            const auto stat = proc::read_stat(root, child);
            if (!stat) continue;
            start_time = stat->start_time;
          }
          queue.push_back({child, 0});
          decided.insert(child);
          all.push_back({child, uid, std::move(reason), pkg, start_time});
        }
      }
    }
    round.clear();
    for (auto& d : all) {
      const bool remember = env.history && d.pkg && d.start_time;
      const auto* mine = origins_of(d.uid);
      const bool unremembered =
          remember && mine && mine->size() >= env.origins_per_child && !mine->contains(d.pid);
      auto signalled =
          signal_matched(env, root, d.pid, d.uid, std::move(d.reason), d.start_time, now, unremembered);
      if (!signalled) {
        // Matched, and gone before its signal (a program that forks its
        // next copy and ends, again and again): the child's blocked
        // programs still run as far as this sweep can tell, and the time
        // since its first SIGTERM goes on, so that no copy outlives it.
        if (env.history)
          if (const auto it = env.history->first_term_of_child.find(d.uid);
              it != env.history->first_term_of_child.end()) {
            it->second.sweep = env.history->sweeps;
            it->second.reached_since = 0;
          }
        continue;
      }
      if (remember && !unremembered) env.history->origins[d.uid][d.pid] = {*d.start_time, *d.pkg, 0};
      sent.emplace_back(position(d.pid), std::move(*signalled));
    }
  };
  // What this sweep still owes each process its cheap facts were looked at.
  enum class Owed : std::uint8_t { Unseen, Nothing, LongReads, Walk };
  std::vector<Owed> owed(pids.size(), Owed::Unseen);
  // Looks at a process's cheap facts, deciding it at once where they show
  // it may be blocked, or it is remembered as started under a blocked
  // program.
  auto look = [&](std::size_t at) {
    const std::uint32_t pid = pids[at];
    const auto uid = snap->owner(pid);
    if (!uid) return Owed::Nothing;
    const auto apps_at = rules.apps_at(*uid);
    if (!apps_at && !rules.site_at(*uid)) return Owed::Nothing;
    if (!apps_at) {
      // Only a browser runtime can be ended for a child's learning sites.
      if (table.runtime(pid)) judge(at, *uid);
      return Owed::Nothing;
    }
    if (const auto* remembered = origins_of(*uid); remembered && remembered->contains(pid)) {
      // Ended, not reaped yet: remembered for what it forked, never signalled.
      if (reaped_only(root, pid)) return Owed::Nothing;
      judge(at, *uid);
      if (decided.contains(pid)) return Owed::Nothing;
      // Another process under the pid now: what was remembered was not its,
      // but stays while a fork record names the pid, for what the earlier
      // one forked.
      auto& mine = env.history->origins.at(*uid);
      if (const auto& self = table.get(pid);
          (!self || self->start_time != mine.at(pid).start_time) && !forked_children.contains(pid)) {
        mine.erase(pid);
        if (mine.empty()) env.history->origins.erase(*uid);
      }
    }
    const auto told = table.cheap(pid);
    switch (told.cheap) {
      case SeenTable::Cheap::Gone:
        return Owed::Nothing;
      case SeenTable::Cheap::Long:
        return Owed::LongReads;
      case SeenTable::Cheap::Met:
      case SeenTable::Cheap::None:
        break;
    }
    if (told.runtime || rules.meets_app_of(*uid, told.meets)) {
      judge(at, *uid);
      return Owed::Nothing;
    }
    // Not blocked itself: only an ancestor can make it so.
    return Owed::Walk;
  };

  // First the cheap facts, from where the last sweep left them and on half
  // the time: a process they show blocked is ended at the end of this
  // round, with its descendants, before any long read of another.
  const auto cheap_deadline = std::chrono::steady_clock::now() + env.budget / 2;
  const std::size_t cheap_first = env.cursor ? index_of(env.cursor->cheap) : first;
  for (std::size_t n = 0; n < pids.size(); ++n) {
    const std::size_t at = (cheap_first + n) % pids.size();
    if (n > 0 && std::chrono::steady_clock::now() >= cheap_deadline) {
      if (env.cursor) env.cursor->cheap = pids[at];
      break;
    }
    owed[at] = look(at);
  }
  finish_round();
  // Then what each process still needs, in order from the cursor: its long
  // reads, or the walk up from one its own facts cleared, which matters only
  // while some process meets one of its child's ids or the child has
  // processes that started under a blocked program.
  std::size_t reached = 0;
  for (std::size_t n = 0; n < pids.size(); ++n) {
    const std::size_t at = (first + n) % pids.size();
    if (n > 0 && std::chrono::steady_clock::now() >= deadline) {
      if (env.cursor) env.cursor->next = pids[at];
      break;
    }
    reached = n + 1;
    if (owed[at] == Owed::Unseen) owed[at] = look(at);
    const auto uid = snap->owner(pids[at]);
    if (owed[at] == Owed::LongReads ||
        (owed[at] == Owed::Walk && (origins_of(*uid) || table.any_meets_app_of(*uid, deadline))))
      judge(at, *uid);
  }
  finish_round();
  std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, record] : sent) out.push_back(std::move(record));
  if (env.history) forget_unsignalled(*env.history, pids, first, reached);
  return out;
}

std::vector<std::string> blocked_apps_for_child(std::optional<std::string_view> app_rules_body,
                                                std::optional<std::string_view> apps_body,
                                                std::span<const std::string> inventory_ids,
                                                const tavrin::schedule::GrantBuckets* buckets,
                                                const tavrin::schedule::BucketContext& ctx) {
  auto out = policy::app_rules::blocked_pkgs_now(app_rules_body, ctx.now);
  for (auto& pkg : policy::apps_policy::blocked_pkgs_from_apps(apps_body, inventory_ids, ctx.now)) out.push_back(std::move(pkg));
  if (buckets)
    for (auto& pkg : tavrin::schedule::buckets::spent_bucket_apps(*buckets, ctx)) out.push_back(std::move(pkg));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavrind::runtime
