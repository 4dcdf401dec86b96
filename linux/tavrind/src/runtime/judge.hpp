#pragma once
// How one scan of the sweep judges processes against its tests: the rules
// of every child, numbered (Rules), and each process read once with what
// its own facts answer to every test (SeenTable), with its ancestors'
// answers (lineage). Shared by the sweep that ends blocked programs and
// the scan of the buckets a child's running programs name. Internal to
// the daemon's runtime.

#include "tavrind/runtime/sweep.hpp"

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

namespace tavrind::runtime::judge {

namespace text = tavrin::primitives::text;
namespace fs = std::filesystem;

using proc::owner_of;

// The pass's snapshot when the caller has one, else one of this scan's own.
class PassSnapshot {
 public:
  PassSnapshot(proc::ProcSnapshot* given, const fs::path& proc)
      : snap_(given ? *given : own_.emplace(proc)) {}
  proc::ProcSnapshot& operator*() { return snap_; }
  proc::ProcSnapshot* operator->() { return &snap_; }

 private:
  std::optional<proc::ProcSnapshot> own_;
  proc::ProcSnapshot& snap_;
};

// Never asked of a "cmdline:" id, which the needle scan answers over the
// whole line: no joined command line is needed.
bool full_match(std::string_view pkg, const proc::ProcId& p);
// A path or a command name that names one of the files the process has
// mapped executable: the program the dynamic loader loaded, however its
// command line reads.
bool names_mapped(std::string_view pkg, const proc::ProcId& p);
bool is_runtime(const proc::ProcId& p);
// The file a rule's absolute path leads to, by PathLookups: while its
// look-up is out, the file known from before. `out`: none is known yet;
// `held`: besides, the look-up is held past any disk's time.
std::optional<proc::FileId> rule_file(std::uint32_t uid, const std::string& pkg, bool* out, bool* held);
// Whether the file a rule's path leads to may be run as a script: any but
// an ELF program, which no interpreter runs (and which a program may well
// hold open to read it), as its header tells (ExeHeaders, off this
// thread). A path the kernel cannot follow from its cache alone, or a
// header not read in time, counts as one that may.
bool may_be_script(std::uint32_t uid, const std::string& pkg, const proc::FileId& file);

// Every test a walk may ask of a process, numbered: for each uid of the
// blocked map one per app id (in list order), for each uid of the
// site-learning map one for "a sanctioned launch of one of its sites".
//
// Beside the matching rule's texts, an absolute path names its file: a
// process whose executable is that file, or that has it mapped executable
// (proc::runs_file), is that program under any other name (a link, a
// descriptor, a bind mount, a loader's long path); so is an interpreter
// given that file as its script (script_file). The paths are looked up
// once, as the sweep starts.
class Rules {
 public:
  Rules(const BlockedMap& blocked, const SiteLearningMap& sites, const policy::site_app::BrowserBinaries& binaries)
      : sites_(sites), binaries_(binaries), needle_texts_(needles_of(blocked)), needles_(needle_texts_) {
    for (const auto& [uid, list] : blocked) {
      apps_at_[uid] = count_;
      apps_count_[uid] = list.size();
      count_ += list.size();
      for (const auto& pkg : list) {
        Pkg p{pkg, std::nullopt, std::nullopt, std::nullopt, false, false};
        if (tavrin::schedule::clause::is_cmdline_id(pkg)) {
          if (auto needle = tavrin::schedule::clause::cmdline_needle(pkg))
            p.needle = static_cast<std::size_t>(
                std::find(needle_texts_.begin(), needle_texts_.end(), *needle) - needle_texts_.begin());
        } else if (pkg.starts_with('/')) {
          // Looked up for the child whose rule it is: a path under its home
          // may be on a file system it serves.
          bool out = false;
          p.file = rule_file(uid, pkg, &out, &p.held);
          if (p.file) {
            // Every such file is marked: its exec names the process that
            // ran it, whatever that process runs by the time it is looked
            // at; a script's other opens name its interpreters.
            const bool script = may_be_script(uid, pkg, *p.file);
            if (script) p.script = script_index(*p.file);
            const proc::Marked m{pkg, *p.file, !script};
            if (std::find(marked_.begin(), marked_.end(), m) == marked_.end()) marked_.push_back(m);
          }
          p.by_file = needs_maps_ = true;
          // While a path is not known yet, the interpreters' own look-ups
          // start too, so that both are known, or held, together.
          any_unknown_ = any_unknown_ || out || p.held;
        } else if (!tavrin::schedule::clause::is_site_id(pkg) && pkg.find('.') != std::string::npos &&
                   pkg.find('/') == std::string::npos) {
          needs_cgroup_ = true;  // a flatpak id, matched by the cgroup
        } else if (!tavrin::schedule::clause::is_site_id(pkg)) {
          p.by_file = needs_maps_ = true;  // a command name, or a path with a "/" elsewhere
        }
        if (tavrin::schedule::clause::is_site_id(pkg)) needs_words_ = true;
        pkgs_.push_back(std::move(p));
      }
    }
    for (const auto& [uid, apps] : sites) site_at_[uid] = count_++;
  }

  // Whether any id is matched by a process's cgroup, by the files it maps.
  bool needs_cgroup() const { return needs_cgroup_; }
  bool needs_maps() const { return needs_maps_; }
  // Whether an id looks past a command line's first word (a site's
  // launch flag); a sanctioned launch is told by its first word first
  // (policy::site_app::may_be_launch).
  bool needs_words() const { return needs_words_; }
  // The scan that looks for every "cmdline:" needle while a process is read.
  policy::app_rules::CmdlineNeedles& needles() const { return needles_; }
  const std::vector<std::string>& needle_texts() const { return needle_texts_; }

  // The files the absolute paths name, each once: what an interpreter may
  // run as a script.
  const std::vector<proc::FileId>& script_files() const { return script_files_; }
  // The files the absolute paths name, by the paths that named them, for
  // the kernel to tell who runs them and who opens a script.
  const std::vector<proc::Marked>& marked() const { return marked_; }
  // The first of the app ids blocked for `uid` whose absolute path led to
  // `file`; none when no rule of the child's names it.
  const std::string* pkg_of_file(std::uint32_t uid, const proc::FileId& file) const {
    const auto at = apps_at_.find(uid);
    if (at == apps_at_.end()) return nullptr;
    const std::size_t last = at->second + apps_count_.at(uid);
    for (std::size_t i = at->second; i < last; ++i)
      if (pkgs_[i].file == file && pkgs_[i].pkg.starts_with('/')) return &pkgs_[i].pkg;
    return nullptr;
  }
  // Whether what an interpreter runs may matter: some path names a file
  // that may be a script, or one not known yet.
  bool needs_scripts() const { return !script_files_.empty() || any_unknown_; }

  // The answer to every test, from one process's facts, what the needle
  // scan found in its whole command line and what it runs as a script.
  // With `read_only`, by what was read of them alone: a command line, maps
  // file or script look-up left unread then meets nothing.
  std::vector<bool> judge(const proc::ProcId& p, const proc::Scripts& scripts,
                          bool read_only = false) const {
    std::vector<bool> out;
    out.reserve(count_);
    const auto& found = read_only ? needles_.found_in_read() : needles_.found();
    // A process whose maps were left unread (only one whose executable
    // cannot tell what it runs) may run the program of any id that names
    // a file.
    const bool maps_cut = p.mapped.cut && !read_only;
    auto runs = [&](const std::optional<proc::FileId>& file) {
      return file && (p.exe_id == file || maps_cut ||
                      std::any_of(p.mapped.files.begin(), p.mapped.files.end(),
                                  [&](const proc::MappedFile& m) { return m.id == *file; }));
    };
    auto script_runs = [&](std::size_t i, const proc::FileId& file) {
      if (!read_only || !scripts.unknown) return scripts.runs(i, file);
      auto known = scripts;
      known.unknown = false;
      return known.runs(i, file);
    };
    for (const auto& pkg : pkgs_) {
      if (tavrin::schedule::clause::is_cmdline_id(pkg.pkg)) {
        out.push_back(pkg.needle && found[*pkg.needle]);
        continue;
      }
      out.push_back(full_match(pkg.pkg, p) || runs(pkg.file) || (pkg.script && script_runs(*pkg.script, *pkg.file)) ||
                    (!read_only && pkg.held && scripts.interpreter && scripts.unknown) ||
                    (pkg.by_file && (maps_cut || names_mapped(pkg.pkg, p))));
    }
    // Most processes are no launch at all, which their first word tells.
    const bool launch = !p.argv.empty() && policy::site_app::may_be_launch(p.argv.front());
    for (const auto& [uid, apps] : sites_)
      out.push_back(launch && policy::site_app::is_sanctioned({p.argv, p.exe, p.exe_uid, p.argv_cut}, apps, binaries_));
    return out;
  }
  std::optional<std::size_t> apps_at(std::uint32_t uid) const {
    auto it = apps_at_.find(uid);
    return it == apps_at_.end() ? std::nullopt : std::optional(it->second);
  }
  // Whether `meets` holds one of the app ids blocked for `uid`.
  bool meets_app_of(std::uint32_t uid, const std::vector<bool>& meets) const {
    const auto at = apps_count_.find(uid);
    if (at == apps_count_.end()) return false;
    const auto first = meets.begin() + static_cast<std::ptrdiff_t>(apps_at_.at(uid));
    const auto last = first + static_cast<std::ptrdiff_t>(at->second);
    return std::find(first, last, true) != last;
  }
  std::size_t count() const { return count_; }
  std::optional<std::size_t> site_at(std::uint32_t uid) const {
    auto it = site_at_.find(uid);
    return it == site_at_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  struct Pkg {
    std::string pkg;
    std::optional<std::size_t> needle;   // a "cmdline:" id: its needle's index
    std::optional<proc::FileId> file;  // an absolute path: the file there
    std::optional<std::size_t> script;     // its index in script_files_
    bool by_file;  // a path or a command name, which the files a process runs answer
    // An absolute path whose file is kept from the daemon: an interpreter
    // whose own script is kept from it too may be running it.
    bool held;
  };
  std::size_t script_index(const proc::FileId& file) {
    const auto at = std::find(script_files_.begin(), script_files_.end(), file);
    if (at != script_files_.end()) return static_cast<std::size_t>(at - script_files_.begin());
    script_files_.push_back(file);
    return script_files_.size() - 1;
  }
  // Each needle once, in the order the ids first name it.
  static std::vector<std::string> needles_of(const BlockedMap& blocked) {
    std::vector<std::string> out;
    for (const auto& [uid, list] : blocked)
      for (const auto& pkg : list)
        if (auto needle = tavrin::schedule::clause::cmdline_needle(pkg))
          if (std::find(out.begin(), out.end(), *needle) == out.end()) out.push_back(std::move(*needle));
    return out;
  }

  const SiteLearningMap& sites_;
  const policy::site_app::BrowserBinaries& binaries_;
  std::vector<std::string> needle_texts_;
  mutable policy::app_rules::CmdlineNeedles needles_;
  std::vector<Pkg> pkgs_;
  std::vector<proc::FileId> script_files_;
  std::vector<proc::Marked> marked_;
  std::map<std::uint32_t, std::size_t> apps_at_, apps_count_, site_at_;
  std::size_t count_ = 0;
  bool needs_cgroup_ = false;
  bool needs_maps_ = false;
  bool needs_words_ = false;
  bool any_unknown_ = false;
};

// One process as this sweep saw it: where it sits in the tree and what its
// own facts answer to every test. The facts themselves are dropped once
// judged, so a process costs the sweep a few bytes however long its
// command line.
struct Seen {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::optional<std::uint64_t> start_time;
  bool runtime = false;
  std::vector<bool> meets;
  // Some of the files it runs were left unread: `meets` holds every id
  // that names a file, as far as anyone can tell.
  bool unknown = false;
  // Where something was left unread of it (its command line, maps file or
  // a script's look-up), the tests it meets by what was read alone; empty
  // when every test it meets, it meets so.
  std::vector<bool> surely = {};
};

// Every process the sweep has read, by pid; absent: it could not be read.
class SeenTable {
 public:
  // Every long read of a process (its command line's scan and loader
  // word, its maps) draws on the allowance of the process's owner.
  // `marks`: where the owners' descriptors were left unchecked, kept from
  // one sweep to the next (none: each sweep starts afresh).
  // `opens`: which processes the kernel told opened a script's file.
  // `lines`: where the owners' long command lines were left unread, kept
  // from one sweep to the next; none: a line the allowance cuts holds
  // every needle.
  SeenTable(const Rules& rules, proc::ProcSnapshot& snap, proc::DescriptorMarks* marks = nullptr,
            const proc::ScriptOpens* opens = nullptr, policy::app_rules::LineMarks* lines = nullptr)
      : rules_(rules), snap_(snap), proc_(snap.root()), allowance_(kSweepCmdlineBytes), descriptors_(marks),
        lines_(lines, rules.needle_texts(), kSweepCmdlineBytes), opens_(opens) {
    snap.root().set_allowance(&allowance_);
  }
  ~SeenTable() {
    snap_.root().set_allowance(nullptr);
    descriptors_.settle(snap_.pids());
    lines_.settle(snap_.pids());
  }
  SeenTable(const SeenTable&) = delete;
  SeenTable& operator=(const SeenTable&) = delete;

  // Whether the process is a browser runtime, from its cheap facts alone
  // (its command line's head and its executable's name): for a child whose
  // only tests are its learning sites, all the sweep needs of any other.
  bool runtime(std::uint32_t pid) {
    if (auto it = seen_.find(pid); it != seen_.end()) return it->second && it->second->runtime;
    const auto& head = snap_.head(pid);
    if (!head) return false;
    proc::ProcId p;
    p.exe = proc::read_exe_link(proc_, pid, 0, head->owner);
    if (p.exe && proc::is_dynamic_loader(*p.exe)) {
      if (auto cmd = proc::read_cmdline(proc_, pid, p.exe, nullptr, &*head, 0, &payer(pid, *head))) {
        p.argv = std::move(cmd->argv);
        p.program = std::move(cmd->program);
      }
    } else if (head->kept) {
      // Its first word is all a runtime's name is looked for in.
      const std::string_view bytes(head->bytes);
      if (auto first = proc::program_word(bytes.substr(0, proc::kCmdlineCap), head->cut(), p.exe))
        p.argv.push_back(std::move(*first));
    } else if (auto cmd = proc::read_cmdline(proc_, pid, p.exe)) {
      p.argv = std::move(cmd->argv);
    }
    return is_runtime(p);
  }

  // What a process's cheap facts tell of it: its owner and command line's
  // head (the snapshot's), its executable's link and file, its cgroup where
  // an id looks at one. Long: they cannot tell everything, and some long
  // read is needed (its maps, its command line past the head, the script
  // of an interpreter, another thread's files where the main thread has
  // ended, which leaves the link unreadable). Met: it is a browser
  // runtime or meets some test. None: it meets no test; what it is told by
  // is kept, and its stat line alone makes it Seen (get) when a walk
  // reaches it.
  enum class Cheap { Gone, Long, Met, None };
  struct Told {
    Cheap cheap = Cheap::Gone;
    bool runtime = false;
    std::vector<bool> meets;  // Met and None: its answer to every test
  };
  Told cheap(std::uint32_t pid) {
    Told out;
    if (auto it = seen_.find(pid); it != seen_.end()) {
      if (!it->second) return out;
      out.cheap = Cheap::Met;
      out.runtime = it->second->runtime;
      out.meets = it->second->meets;
      return out;
    }
    if (told(pid) == Cheap::None) {
      out.cheap = Cheap::None;
      out.meets.assign(rules_.count(), false);
      return out;
    }
    const auto& head = snap_.head(pid);
    if (!head) return out;
    // A kernel thread shows no command line and no executable, as a
    // process whose main thread has ended does: its stat line tells the
    // two apart, and it meets no test.
    if (head->kept && head->bytes.empty())
      if (const auto stat = proc::read_parent(proc_, pid, head->owner); stat && stat->kernel_thread) {
        out.cheap = Cheap::None;
        out.meets.assign(rules_.count(), false);
        tell(pid, out.cheap);
        return out;
      }
    proc::ProcId p;
    p.owner = head->owner;
    proc::read_exe_facts(proc_, pid, p);
    auto& needles = rules_.needles();
    const bool loader = p.exe && proc::is_dynamic_loader(*p.exe);
    const bool head_whole = head->kept && !(head->cut() && !needles.empty());
    const bool long_reads = !p.exe || !p.exe_id || loader || !head_whole ||
                            (rules_.needs_maps() && p.exe_uid != 0u) ||
                            (rules_.needs_scripts() && interpreter(*p.exe));
    // The words only where the head holds them all: nothing more is read.
    // Where no test looks past the first word, that word alone is taken.
    needles.reset();
    if (!loader && head_whole) {
      auto first = needles.empty() && !rules_.needs_words()
                       ? proc::program_word(std::string_view(head->bytes).substr(0, proc::kCmdlineCap),
                                                head->cut(), p.exe)
                       : std::nullopt;
      if (first && !policy::site_app::may_be_launch(*first)) {
        p.argv.push_back(*first);
        p.program = std::move(first);
        p.argv_cut = head->cut();
      } else if (auto cmd = proc::read_cmdline(proc_, pid, p.exe, needles.empty() ? nullptr : &needles, &*head)) {
        p.argv = std::move(cmd->argv);
        p.argv_cut = cmd->cut;
        p.program = std::move(cmd->program);
      }
    }
    out.runtime = is_runtime(p);
    out.meets = rules_.judge(p, {});
    auto met = [&] { return out.runtime || std::find(out.meets.begin(), out.meets.end(), true) != out.meets.end(); };
    // The cgroup last, and only for a process it may clear: any other is
    // read in full, the cgroup with the rest.
    if (rules_.needs_cgroup() && !long_reads && !met()) {
      p.cgroup = proc::read_cgroup(proc_, pid);
      out.meets = rules_.judge(p, {});
    }
    note_met(out.meets);
    // Where long reads are still needed, what the rest shows is enough to
    // know it meets a test, never that it meets none.
    out.cheap = met() ? Cheap::Met : long_reads ? Cheap::Long : Cheap::None;
    // A process that meets a test is read again, stat line first, before
    // anything is signalled for it: its facts then belong to the process
    // the start time names. One that meets none can only be cleared late.
    tell(pid, out.cheap);
    return out;
  }

  // Whether a walk up from a process of `uid` may find a process that
  // meets one of the ids blocked for it: one of the snapshot's processes
  // looked at meets one, or one that needs long reads has not been read
  // yet. Every process is looked at for it, its cheap facts first; root's
  // are read in full where those cannot tell, those of the users are left
  // to their own turn, so what a user runs never makes this long. Past
  // `deadline` any process may.
  bool any_meets_app_of(std::uint32_t uid, std::chrono::steady_clock::time_point deadline) {
    if (!census_) {
      census_ = true;
      for (const auto pid : snap_.pids()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          census_cut_ = true;
          break;
        }
        if (seen_.contains(pid)) continue;
        const auto was = told(pid);
        if (was == Cheap::None || (was != Cheap::Gone ? was : cheap(pid).cheap) != Cheap::Long) continue;
        if (snap_.owner(pid) == 0u)
          (void)get(pid);
        else
          unread_.insert(pid);
      }
    }
    return census_cut_ || !unread_.empty() || rules_.meets_app_of(uid, met_);
  }

  // The process as first read, reading it now when it has not been.
  const std::optional<Seen>& get(std::uint32_t pid) {
    auto it = seen_.find(pid);
    if (it == seen_.end()) {
      unread_.erase(pid);
      it = seen_.emplace(pid, told(pid) == Cheap::None ? complete(pid) : read(pid)).first;
    }
    return it->second;
  }

 private:
  // A process that met no test by its cheap facts, with its place in the
  // tree.
  std::optional<Seen> complete(std::uint32_t pid) {
    const auto owner = snap_.owner(pid);
    const auto stat = owner ? proc::read_parent(proc_, pid, *owner) : proc::read_stat(proc_, pid);
    if (!stat) return std::nullopt;
    return Seen{pid, stat->ppid, stat->start_time, false, std::vector<bool>(rules_.count(), false), false};
  }
  // proc::is_interpreter, kept for the last executable asked of:
  // a child's processes mostly run a few programs, one after another.
  bool interpreter(const std::string& exe) {
    if (!interpreter_of_ || *interpreter_of_ != exe) {
      interpreter_of_ = exe;
      interpreter_ = proc::is_interpreter(exe);
    }
    return interpreter_;
  }
  Cheap* told_slot(std::uint32_t pid) {
    const auto& pids = snap_.pids();
    const auto at = std::lower_bound(pids.begin(), pids.end(), pid);
    if (at != pids.end() && *at == pid) {
      if (told_.empty()) told_.assign(pids.size(), Cheap::Gone);
      return &told_[static_cast<std::size_t>(at - pids.begin())];
    }
    return nullptr;
  }
  Cheap told(std::uint32_t pid) {
    if (Cheap* slot = told_slot(pid)) return *slot;
    const auto it = told_unlisted_.find(pid);
    return it == told_unlisted_.end() ? Cheap::Gone : it->second;
  }
  void tell(std::uint32_t pid, Cheap cheap) {
    if (Cheap* slot = told_slot(pid))
      *slot = cheap;
    else
      told_unlisted_[pid] = cheap;
  }
  void note_met(const std::vector<bool>& meets) {
    if (met_.empty()) met_.assign(rules_.count(), false);
    for (std::size_t i = 0; i < meets.size(); ++i)
      if (meets[i]) met_[i] = true;
  }

  std::optional<Seen> read(std::uint32_t pid) {
    auto& needles = rules_.needles();
    needles.reset();
    const auto& head = snap_.head(pid);
    if (!head) return std::nullopt;
    // A long line goes on from where an earlier sweep left it, by the
    // process its start time names.
    std::optional<std::uint64_t> start_time;
    if (!needles.empty() && head->went_on && lines_.keeps())
      if (const auto stat = proc::read_parent(proc_, pid, head->owner)) start_time = stat->start_time;
    lines_.begin(needles, payer(pid, *head), payer_uid(pid, *head), pid, start_time, head->went_on);
    auto p = proc::read_proc(snap_, pid, needles.empty() ? nullptr : &needles, rules_.needs_cgroup(),
                                 rules_.needs_maps());
    lines_.end(needles, p && (!head->went_on || p->start_time == start_time));
    if (!p) return std::nullopt;
    auto scripts = !rules_.needs_scripts()
                       ? proc::Scripts{}
                       : proc::read_scripts(proc_, pid, *p, rules_.script_files(),
                                                   {&*head, &payer(pid, *head), &descriptors_});
    // An interpreter that opened a script's file, as the kernel told,
    // holds it as surely as one holding it open now: where it has gone
    // since, or what it closed, changes nothing.
    if (opens_ && scripts.interpreter) {
      const auto& files = rules_.script_files();
      scripts.held.resize(files.size(), false);
      for (std::size_t i = 0; i < files.size(); ++i)
        if (opens_->opened(head->owner, pid, p->start_time, files[i])) scripts.held[i] = true;
    }
    const bool unknown = p->mapped.cut || scripts.unknown;
    Seen seen{pid, p->ppid, p->start_time, is_runtime(*p), rules_.judge(*p, scripts), unknown};
    if (unknown || needles.cut()) seen.surely = rules_.judge(*p, scripts, true);
    note_met(seen.meets);
    return seen;
  }

  // The allowance a process's long reads of its command line draw on: the
  // account's that ran it, looked up only for a line that goes on past its
  // head.
  std::size_t& payer(std::uint32_t pid, const proc::CmdlineHead& head) {
    return allowance_.of(payer_uid(pid, head));
  }
  std::uint32_t payer_uid(std::uint32_t pid, const proc::CmdlineHead& head) {
    return head.went_on ? proc::head_payer(proc_, pid, head) : head.owner;
  }

  const Rules& rules_;
  proc::ProcSnapshot& snap_;
  const proc::ProcRoot& proc_;
  // What this sweep's long reads may still take, per owner.
  proc::ReadAllowance allowance_;
  // What it may still check of the descriptors its interpreters hold.
  proc::DescriptorReads descriptors_;
  // Where its needle scans of long lines go on from, and what they rest on.
  policy::app_rules::LineReads lines_;
  const proc::ScriptOpens* opens_;
  // Node-based: a reference handed out stays valid while others are added.
  std::unordered_map<std::uint32_t, std::optional<Seen>> seen_;
  // The processes whose cheap facts met no test (Cheap::None), not Seen yet.
  // What the cheap facts told of each process not Seen yet (Gone: not
  // looked at), by its place in the snapshot's list: every process is
  // looked at, and a pid found by bisection costs no node. A pid not
  // listed (a parent started after the listing) is kept by pid.
  std::vector<Cheap> told_;
  std::unordered_map<std::uint32_t, Cheap> told_unlisted_;
  std::optional<std::string> interpreter_of_;
  bool interpreter_ = false;
  // met_[i]: some process looked at meets test i.
  std::vector<bool> met_;
  // The users' processes that need long reads not read yet.
  std::unordered_set<std::uint32_t> unread_;
  bool census_ = false;
  bool census_cut_ = false;
};

// The process and the ancestors the walk reaches, each judged once for
// every test of this sweep.
std::vector<const Seen*> lineage(std::uint32_t pid, const Seen& self, SeenTable& table);
bool any_meets(const std::vector<const Seen*>& chain, std::size_t test);
// Whether one of the chain meets the test by what was read of it.
bool surely_meets(const std::vector<const Seen*>& chain, std::size_t test);

}  // namespace tavrind::runtime::judge
