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

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;
namespace fs = std::filesystem;

namespace {

class PidFd final : public PinnedProcess {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() override { ::close(fd_); }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  // EPERM: the process exists but may not be signalled by us.
  bool alive() const override { return send(0) || errno == EPERM; }
  bool signal(int sig) override { return send(sig); }

 private:
  bool send(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0u) == 0; }
  int fd_;
};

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
bool full_match(std::string_view pkg, const proc::ProcId& p) {
  return policy::app_rules::matches_pkg(pkg, p.exe, p.program, p.argv, "", p.cgroup, false);
}

// A path or a command name that names one of the files the process has
// mapped executable: the program the dynamic loader loaded, however its
// command line reads.
bool names_mapped(std::string_view pkg, const proc::ProcId& p) {
  return std::any_of(p.mapped.files.begin(), p.mapped.files.end(), [&](const proc::MappedFile& m) {
    return policy::app_rules::matches_pkg(pkg, m.path, std::nullopt, {}, "", std::nullopt, false);
  });
}

bool is_runtime(const proc::ProcId& p) {
  if (policy::site_app::is_runtime_process(p.argv, p.exe)) return true;
  // Started through the dynamic loader: the program it was given runs.
  if (!p.exe || !p.program || !proc::is_dynamic_loader(*p.exe)) return false;
  const std::vector<std::string> program{*p.program};
  return policy::site_app::is_runtime_process(program, *p.program);
}

// The file a rule's absolute path leads to, by PathLookups: while its
// look-up is out, the file known from before. `out`: none is known yet;
// `held`: besides, the look-up is held past any disk's time.
std::optional<proc::FileId> rule_file(std::uint32_t uid, const std::string& pkg, bool* out, bool* held) {
  const auto answer = proc::PathLookups::shared().find(uid, AT_FDCWD, pkg);
  *out = !answer.known && !answer.file;
  *held = answer.held && !answer.file;
  return answer.file ? std::optional(answer.file->id) : std::nullopt;
}

// Whether the file a rule's path leads to may be run as a script: any but
// an ELF program, which no interpreter runs (and which a program may well
// hold open to read it), as its header tells (ExeHeaders, off this
// thread). A path the kernel cannot follow from its cache alone, or a
// header not read in time, counts as one that may.
bool may_be_script(std::uint32_t uid, const std::string& pkg, const proc::FileId& file) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  tavrin::sys::Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, pkg.c_str(), &how, sizeof how)));
  if (!fd.open()) return true;
  const auto stamp = proc::cached_stamp(fd.get(), "");
  if (!stamp || proc::FileId::of(*stamp) != file) return true;
  return proc::ExeHeaders::shared().may_load_programs(uid, *stamp, std::move(fd));
}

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
  SeenTable(const Rules& rules, proc::ProcSnapshot& snap, proc::DescriptorMarks* marks = nullptr,
            const proc::ScriptOpens* opens = nullptr)
      : rules_(rules), snap_(snap), proc_(snap.root()), allowance_(kSweepCmdlineBytes), descriptors_(marks),
        opens_(opens) {
    snap.root().set_allowance(&allowance_);
  }
  ~SeenTable() {
    snap_.root().set_allowance(nullptr);
    descriptors_.settle(snap_.pids());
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
    needles.set_allowance(&payer(pid, *head));
    auto p = proc::read_proc(snap_, pid, needles.empty() ? nullptr : &needles, rules_.needs_cgroup(),
                                 rules_.needs_maps());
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
    if (!head.went_on) return allowance_.of(head.owner);
    return allowance_.of(proc::head_payer(proc_, pid, head));
  }

  const Rules& rules_;
  proc::ProcSnapshot& snap_;
  const proc::ProcRoot& proc_;
  // What this sweep's long reads may still take, per owner.
  proc::ReadAllowance allowance_;
  // What it may still check of the descriptors its interpreters hold.
  proc::DescriptorReads descriptors_;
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
std::vector<const Seen*> lineage(std::uint32_t pid, const Seen& self, SeenTable& table) {
  std::vector<const Seen*> chain{&self};
  proc::walk_up(pid, [&](std::uint32_t step) -> std::optional<std::uint32_t> {
    if (step == pid) return self.ppid;
    const auto& seen = table.get(step);
    if (!seen) return std::nullopt;
    chain.push_back(&*seen);
    return seen->ppid;
  });
  return chain;
}

bool any_meets(const std::vector<const Seen*>& chain, std::size_t test) {
  return std::any_of(chain.begin(), chain.end(), [&](const Seen* s) { return s->meets[test]; });
}

// Whether one of the chain meets the test by what was read of it.
bool surely_meets(const std::vector<const Seen*>& chain, std::size_t test) {
  return std::any_of(chain.begin(), chain.end(),
                     [&](const Seen* s) { return s->meets[test] && (s->surely.empty() || s->surely[test]); });
}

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
// forks may be missing, as where the news is not whole.
std::vector<Decided> follow_forks(SignalHistory& history, const ForkNews* news, const std::vector<std::uint32_t>& pids,
                                  const proc::ProcRoot& root, std::size_t per_child, const Rules& rules,
                                  bool overrun) {
  std::vector<Decided> unremembered;
  auto& forked_by = history.forked_by;
  // Where a fork may be missing, a pid told of may have been given again
  // since: none is taken.
  const bool whole = news && news->whole && !overrun;
  if (!whole) forked_by.clear();
  if (whole)
    for (const auto& fork : news->forks) forked_by[fork.child] = {fork.parent, history.sweeps};
  if (forked_by.empty()) return unremembered;
  const auto listed = [&](std::uint32_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
  // Born since the last sweep: an origin remembered under its pid was
  // another process's.
  const auto fresh = [&](std::uint32_t pid) {
    const auto it = forked_by.find(pid);
    return it != forked_by.end() && it->second.sweep == history.sweeps;
  };
  // A fork told of in this news may have come after the listing.
  const auto alive = [&](std::uint32_t pid) { return listed(pid) || (fresh(pid) && owner_of(root, pid)); };
  // `child`, forked by `pid` in a fork told by the sweep `told` (none: 0),
  // is asked for a reaped exec's origin.
  const auto origin_of = [&](std::uint32_t pid, std::uint32_t child = 0,
                             std::uint64_t told = 0) -> std::optional<std::pair<std::uint32_t, std::string>> {
    for (const auto& [uid, mine] : history.origins)
      if (const auto it = mine.find(pid); it != mine.end()) {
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
    std::uint32_t below = child;  // what `parent` forked, told by the sweep `told`
    std::uint64_t told = forked.sweep;
    bool inherited = false;
    for (std::size_t step = 0; step < kMaxSteps && parent != 0 && ended(parent); ++step) {
      if (!inherited)
        if (auto origin = origin_of(parent, below, told)) {
          inherited = true;
          const auto stat = proc::read_stat(root, child);
          if (stat && stat->start_time && owner_of(root, child) == origin->first) {
            auto& mine = history.origins[origin->first];
            if (mine.size() < per_child || mine.contains(child))
              mine[child] = {*stat->start_time, origin->second, 0};
            else
              unremembered.push_back({child, origin->first, origin->second, origin->second, stat->start_time});
          }
        }
      const auto up = forked_by.find(parent);
      below = parent;
      told = up == forked_by.end() ? 0 : up->second.sweep;
      parent = up == forked_by.end() ? 0 : up->second.parent;
    }
    if (parent != forked.parent) moved.emplace_back(child, parent != 0 && !ended(parent) ? parent : 0);
  }
  for (const auto& [child, parent] : moved) {
    if (parent == 0)
      forked_by.erase(child);
    else
      forked_by[child].parent = parent;
  }
  return unremembered;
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

std::expected<std::unique_ptr<PinnedProcess>, PinFailure> RealProcessSignaller::pin(std::uint32_t pid) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::unexpected(PinFailure::NoProcess);
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) return std::make_unique<PidFd>(static_cast<int>(fd));
  // ESRCH: no such process. EINVAL: a pid that names no thread-group leader
  // (a thread's id) or a flag this kernel does not know. The rest (ENOSYS
  // from an old kernel or valgrind, EMFILE, ENFILE, ENOMEM, a filter's
  // EPERM) say nothing of the process.
  if (errno == ESRCH || errno == EINVAL) return std::unexpected(PinFailure::NoProcess);
  return std::unexpected(PinFailure::Unavailable);
}

bool RealProcessSignaller::signal_unpinned(std::uint32_t pid, int sig) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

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
  snap->remember();
  const proc::ProcRoot& root = snap->root();
  std::vector<proc::Opened> execs;
  if (env.opens && env.open_watch) execs = env.opens->pass(*env.open_watch, rules.marked(), root);
  SeenTable table(rules, *snap, env.cursor ? &env.cursor->descriptors : nullptr, env.opens);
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
        taken = {std::move(forks.forks), forks.whole};
        news = &taken;
      }
    auto [told, overrun] = take_execs(*env.history, execs, rules, env.origins_per_child);
    round = follow_forks(*env.history, news, pids, root, env.origins_per_child, rules, overrun);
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
  std::unordered_set<std::uint32_t> decided, walked;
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
  std::unordered_multimap<std::uint32_t, std::uint32_t> forked_children;
  if (env.history)
    for (const auto& [child, forked] : env.history->forked_by) forked_children.emplace(forked.parent, child);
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
      std::vector<std::uint32_t> queue{top.pid};
      const std::optional<std::string> pkg = top.pkg;
      const std::uint32_t uid = top.uid;
      for (std::size_t next = 0; next < queue.size(); ++next) {
        auto children = proc::read_children(root, queue[next]);
        for (auto [it, end] = forked_children.equal_range(queue[next]); it != end; ++it) children.push_back(it->second);
        for (const auto child : children) {
          if (decided.contains(child) || !walked.insert(child).second) continue;
          if (proc::owner_of(root, child) != uid) {
            queue.push_back(child);  // another account's: not ended, but what it started may be the child's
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
          queue.push_back(child);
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
      if (!signalled) continue;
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
      // Another process under the pid now: what was remembered was not its.
      auto& mine = env.history->origins.at(*uid);
      if (const auto& self = table.get(pid); !self || self->start_time != mine.at(pid).start_time) {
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

std::vector<std::string> running_bucket_ids(std::uint32_t uid, const tavrin::schedule::GrantBuckets& buckets,
                                            const RunningScanEnv& env) {
  if (buckets.is_paused() || !buckets.is_valid() || buckets.buckets.empty()) return {};
  // One test per app, bucket by bucket in clause order: the first a process
  // meets names its bucket.
  std::vector<std::string> apps;
  for (const auto& bucket : buckets.buckets) apps.insert(apps.end(), bucket.apps.begin(), bucket.apps.end());
  const BlockedMap tests{{uid, apps}};
  const SiteLearningMap no_sites;
  const policy::site_app::BrowserBinaries no_browsers({});
  const Rules rules(tests, no_sites, no_browsers);
  PassSnapshot snap(env.snapshot, env.proc);
  snap->remember();
  SeenTable table(rules, *snap);

  std::set<std::string> ids;
  const auto deadline = env.steady.now() + env.budget;
  const auto& pids = snap->pids();
  for (std::size_t n = 0; n < pids.size() && ids.size() < buckets.buckets.size(); ++n) {
    if (n > 0 && env.steady.now() >= deadline) {
      for (const auto& bucket : buckets.buckets) ids.insert(bucket.id);
      break;
    }
    if (snap->owner(pids[n]) != uid) continue;
    const auto& self = table.get(pids[n]);
    if (!self) continue;
    const auto chain = lineage(pids[n], *self, table);
    // What was left unread of a process or its ancestors (a command line
    // that holds every needle, a maps file that maps every file) may count
    // for every bucket it may name, never choose among them: the first
    // bucket that what was read names is charged whatever the others may
    // be, as a window of the process is (policy::focus::buckets_for).
    bool named = false;
    for (std::size_t k = 0, b = 0; b < buckets.buckets.size(); ++b) {
      bool surely = false, perhaps = false;
      for (const std::size_t end = k + buckets.buckets[b].apps.size(); k < end; ++k) {
        if (surely || !any_meets(chain, k)) continue;
        perhaps = true;
        surely = surely_meets(chain, k);
      }
      if ((surely && !named) || (perhaps && !surely)) ids.insert(buckets.buckets[b].id);
      named = named || surely;
    }
  }
  return {ids.begin(), ids.end()};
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

std::string terminated_line(const TerminatedProcess& r) {
  if (r.refused)
    return fmt::format("tavrind: per-app rule — could not signal blocked {} (pid {}) for uid {}: the {} was refused; "
                       "it still runs",
                       r.reason, r.pid, r.uid, r.signal == SIGKILL ? "SIGKILL" : "SIGTERM");
  if (r.signal == SIGKILL) switch (r.killed_for) {
      case KilledFor::Itself:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: still running {} s after SIGTERM", r.reason,
            r.pid, r.uid, kKillAfter.count());
      case KilledFor::Child:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: the child's blocked programs still run {} s "
            "after the first SIGTERM to one of them",
            r.reason, r.pid, r.uid, kKillAfter.count());
      case KilledFor::Unremembered:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: started under a blocked program, past the {} "
            "such processes remembered of the child",
            r.reason, r.pid, r.uid, kOriginsPerChild);
    }
  return fmt::format("tavrind: per-app rule — terminated blocked {} (pid {}) for uid {}", r.reason, r.pid, r.uid);
}

std::vector<std::string> sweep_lines(const std::vector<TerminatedProcess>& records, SignalHistory& history) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (r.unpinned && !history.told_unpinned) {
      lines.emplace_back("tavrind: processes cannot be pinned here (no pidfd_open, or no descriptor left); "
                         "blocked processes are signalled by pid once their start time is checked");
      history.told_unpinned = true;
    }
    lines.push_back(terminated_line(r));
  }
  return lines;
}

std::vector<std::string> observe_lines(const BlockedMap& blocked) {
  std::vector<std::string> lines;
  for (const auto& [uid, pkgs] : blocked)
    for (const auto& pkg : pkgs) lines.push_back(fmt::format("tavrind: observe — would terminate blocked app {} for uid {}", pkg, uid));
  return lines;
}

}  // namespace tavrind::runtime
