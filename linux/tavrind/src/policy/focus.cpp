#include "tavrind/policy/focus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <iterator>
#include <set>
#include <utility>

#include "tavrin/primitives/text.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrind/policy/app_rules.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/proc/tree.hpp"

namespace tavrind::policy::focus {

namespace text = tavrin::primitives::text;
namespace process = tavrin::sys::process;
namespace fs = std::filesystem;
using tavrin::proto::LearningApp;
using tavrin::proto::LearningAppKind;
using tavrin::schedule::GrantBuckets;

namespace {

// This process's environment with DISPLAY and, when given, XAUTHORITY set.
std::vector<std::string> x_env(std::string_view display, const std::optional<std::string>& authority) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || (authority && v.starts_with("XAUTHORITY="))) continue;
    env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + std::string(display));
  if (authority) env.push_back("XAUTHORITY=" + *authority);
  return env;
}

// The text between the first `mark` and the next one (or the end); none
// without a first one.
std::optional<std::string_view> after_mark(std::string_view out, char mark) {
  const auto first = out.find(mark);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = out.substr(first + 1);
  const auto next = rest.find(mark);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

bool is_window_id(std::string_view w) { return w.size() >= 2 && w.starts_with("0x") && w != "0x0"; }

template <class Proc>
bool full_match(std::string_view pkg, const Proc& p) {
  return policy::app_rules::matches_pkg(pkg, p.exe, p.program, p.argv, policy::app_rules::command_line(p.argv), p.cgroup, false);
}

// A "cmdline:" rule's needle may sit past the words kept of the line:
// what the scan found over the whole line counts too. A line cut before
// its end holds every needle, so a bound on reading never takes a
// process out of a bucket; learning time is the child's gain and, with
// `seen_only`, only needles actually seen give it.
template <class Proc>
bool names(std::string_view pkg, const Proc& p, std::span<const std::string> needles, bool cut, bool seen_only) {
  if (full_match(pkg, p)) return true;
  const auto needle = tavrin::schedule::clause::cmdline_needle(pkg);
  if (!needle || (cut && seen_only)) return false;
  return std::find(needles.begin(), needles.end(), *needle) != needles.end();
}

// The command-line bytes the running probe may still scan (ProbeEnv's
// cmdline_scan_bytes), on this thread; none outside a probe.
thread_local std::size_t* probe_scan_left = nullptr;

// Sets the allowance for one probe: every process the probe reads, its
// ancestors included, draws on it.
class ProbeScanAllowance {
 public:
  explicit ProbeScanAllowance(std::size_t bytes) : left_(bytes), outer_(std::exchange(probe_scan_left, &left_)) {}
  ~ProbeScanAllowance() { probe_scan_left = outer_; }
  ProbeScanAllowance(const ProbeScanAllowance&) = delete;
  ProbeScanAllowance& operator=(const ProbeScanAllowance&) = delete;

 private:
  std::size_t left_;
  std::size_t* outer_;
};

// Reads processes while one scan looks for every needle of their rules,
// within the probe's allowance: a line whose scan the allowance ended is a
// cut line.
class NeedleReader final : public proc::CmdlineScan {
 public:
  explicit NeedleReader(std::span<const std::string> needles)
      : texts_(needles.begin(), needles.end()), scan_(texts_) {}
  proc::CmdlineScan* start() {
    if (scan_.empty()) return nullptr;
    scan_.reset();
    spent_ = false;
    return this;
  }
  bool take(std::string_view bytes) override {
    if (probe_scan_left && *probe_scan_left < bytes.size()) {
      scan_.take(bytes.substr(0, std::exchange(*probe_scan_left, 0)));
      spent_ = true;
      return false;
    }
    if (probe_scan_left) *probe_scan_left -= bytes.size();
    return scan_.take(bytes);
  }
  void end(bool rest_unread) override { scan_.end(rest_unread || spent_); }
  // The needles the last scan found, and whether its line was cut.
  std::vector<std::string> found() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (scan_.found()[i]) out.push_back(texts_[i]);
    return out;
  }
  bool cut() const { return scan_.cut(); }

 private:
  std::vector<std::string> texts_;
  policy::app_rules::CmdlineNeedles scan_;
  bool spent_ = false;
};

bool exe_match(std::string_view pkg, const std::optional<std::string>& exe) {
  return policy::app_rules::matches_pkg(pkg, exe, std::nullopt, {}, "", std::nullopt, true);
}

// The file an absolute path leads to, looked up once per probe: a process
// whose executable is that file, or that has it mapped executable (as the
// dynamic loader maps its program), runs that program under any other name
// (a link, a bind mount). Looked up by PathLookups for the owner of the
// process the probe judges, whose own file server may hold the path; while
// the look-up is out, the file known from before.
std::optional<proc::FileId> path_file(std::string_view pkg, const std::optional<std::uint32_t>& owner) {
  if (!pkg.starts_with('/')) return std::nullopt;
  const auto answer = proc::PathLookups::shared().find(owner.value_or(0), AT_FDCWD, pkg);
  return answer.file ? std::optional(answer.file->id) : std::nullopt;
}

using proc::runs_file;

bool any_word_is(const std::vector<std::string>& argv, std::string_view w) {
  return std::find(argv.begin(), argv.end(), w) != argv.end();
}

bool flatpak_launcher(const std::optional<std::string>& exe) {
  return exe && (exe->ends_with("bwrap") || exe->ends_with("flatpak"));
}

// The time one probe's xprop runs may still take (ProbeEnv::lookups_until).
class LookupTime {
 public:
  explicit LookupTime(const ProbeEnv& env)
      : steady_(env.steady), until_(env.lookups_until.value_or(env.steady.now() + kPassLookupTime)) {}
  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until_ - steady_.now());
  }
  bool spent() const { return left() <= std::chrono::milliseconds::zero(); }

 private:
  const tavrin::sys::SteadyClock& steady_;
  std::chrono::steady_clock::time_point until_;
};

// `timeout 2 xprop <args>` with DISPLAY (and XAUTHORITY when known) set over
// this process's environment, ended once `time` is spent: its standard
// output, lossily decoded, or why there is none (it did not run, did not
// exit with status 0 or was ended).
std::expected<std::string, std::string> run_xprop(const process::ProcessRunner& runner, std::string_view display,
                                                  const std::optional<std::string>& authority,
                                                  std::span<const std::string> args, const LookupTime& time) {
  process::Command cmd;
  cmd.program = "timeout";
  cmd.args = {"2", "xprop"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = x_env(display, authority);
  cmd.deadline = time.left();
  const auto done = runner.run(cmd);
  const auto why = [&](const std::string& what) {
    return std::unexpected("xprop on " + std::string(display) + ": " + what);
  };
  if (!done) return why("cannot run timeout: " + done.error().to_string());
  if (done->timed_out) return why("no answer within " + std::to_string(cmd.deadline->count()) + " ms");
  if (!done->status.success()) return why(done->status.to_string());
  return text::from_utf8_lossy(done->out);
}

// A window's "_NET_WM_PID": none when the window has none that parses, or
// why the lookup failed.
std::expected<std::optional<std::uint32_t>, std::string> window_pid(const process::ProcessRunner& runner,
                                                                    std::string_view display,
                                                                    const std::optional<std::string>& authority,
                                                                    const std::string& window, const LookupTime& time) {
  const std::vector<std::string> args{"-id", window, "-notype", "_NET_WM_PID"};
  auto out = run_xprop(runner, display, authority, args, time);
  if (!out) return std::unexpected(std::move(out.error()));
  return parse_wm_pid(*out);
}

// The process a pid names now, as a window's cached answer records it;
// none when no process has that pid.
std::optional<WindowOwner> owner_now(const proc::ProcRoot& root, std::uint32_t pid) {
  const auto stat = proc::read_stat(root, pid);
  if (!stat) return std::nullopt;
  return WindowOwner{pid, stat->start_time};
}

// How an app names a process: by what was read of it, or only perhaps, by
// what was left unread (its maps file or its command line cut short).
enum class Naming { None, Perhaps, Yes };

template <class Proc>
Naming naming(std::string_view pkg, const std::optional<proc::FileId>& file, const Proc& q,
              std::span<const std::string> found, bool cut) {
  if (full_match(pkg, q)) return Naming::Yes;
  if (file && (q.exe_id == file || std::any_of(q.mapped.files.begin(), q.mapped.files.end(),
                                                [&](const proc::MappedFile& m) { return m.id == *file; })))
    return Naming::Yes;
  const auto needle = tavrin::schedule::clause::cmdline_needle(pkg);
  const bool held = needle && std::find(found.begin(), found.end(), *needle) != found.end();
  if (held && !cut) return Naming::Yes;
  if (held || runs_file(file, q)) return Naming::Perhaps;
  return Naming::None;
}

// Hands `why` to the caller unless a failure was told already.
void tell_once(bool& told, std::optional<std::string>& out, std::string why) {
  if (!std::exchange(told, true)) out = std::move(why);
}

}  // namespace

std::optional<std::string> parse_active_window(std::string_view out) {
  const auto ids = after_mark(out, '#');
  if (!ids) return std::nullopt;
  const std::string_view w = text::trim(ids->substr(0, ids->find(',')));
  if (!is_window_id(w)) return std::nullopt;
  return std::string(w);
}

std::optional<std::uint32_t> parse_wm_pid(std::string_view out) {
  const auto value = after_mark(out, '=');
  if (!value) return std::nullopt;
  return text::parse_u32(text::trim(*value));
}

std::vector<std::string> parse_client_list(std::string_view out) {
  std::vector<std::string> ids;
  const auto list = after_mark(out, '#');
  if (!list) return ids;
  std::size_t pos = 0;
  while (pos <= list->size()) {
    const auto comma = list->find(',', pos);
    const auto piece = text::trim(list->substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (is_window_id(piece)) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return ids;
}

std::optional<ProcId> focused_process(std::uint32_t pid, const fs::path& proc,
                                              std::span<const std::string> needles) {
  NeedleReader reader(needles);
  auto p = proc::read_focused(pid, proc, reader.start(), probe_scan_left);
  if (p && !needles.empty()) {
    p->needles = reader.found();
    p->needles_cut = reader.cut();
  }
  return p;
}

std::vector<std::string> cmdline_needles(std::span<const LearningApp> apps, const GrantBuckets& buckets) {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    if (auto needle = tavrin::schedule::clause::cmdline_needle(id))
      if (std::find(out.begin(), out.end(), *needle) == out.end()) out.push_back(std::move(*needle));
  };
  for (const auto& app : apps)
    if (app.kind == LearningAppKind::Native && app.exec) add(*app.exec);
  for (const auto& bucket : buckets.buckets)
    for (const auto& pkg : bucket.apps) add(pkg);
  return out;
}

bool classify(const ProcId& p, std::span<const LearningApp> apps, const UserInstalled& user_installed,
              const policy::site_app::BrowserBinaries& binaries) {
  if (const auto id = policy::site_app::sanctioned_app_id({p.argv, p.exe, p.exe_uid, p.argv_cut}, apps, binaries)) {
    const auto app = std::find_if(apps.begin(), apps.end(), [&](const LearningApp& a) { return a.id == *id; });
    return app != apps.end() && app->free.value_or(true);
  }
  const bool root_owned = p.exe_uid == 0u;
  for (const auto& app : apps) {
    if (app.kind == LearningAppKind::Site || !app.exec) continue;
    const std::string& exec = *app.exec;
    bool matches = false;
    bool counts = app.trusted || root_owned;
    if (exec.starts_with('/')) {
      // Its executable only: a file mapped beside it makes no time free.
      const auto file = path_file(exec, p.owner);
      matches = p.exe == exec || (file && p.exe_id == file) || (app.trusted && any_word_is(p.argv, exec));
    } else if (tavrin::schedule::clause::is_cmdline_id(exec)) {
      matches = tavrin::schedule::clause::cmdline_needle(exec) && names(exec, p, p.needles, p.needles_cut, true);
    } else {
      matches = flatpak_launcher(p.exe) && any_word_is(p.argv, exec);
      counts = app.trusted || (user_installed && !user_installed->contains(exec) && root_owned);
    }
    if (matches && counts) return true;
  }
  return false;
}

ProcessBuckets buckets_for(const ProcId& p, const GrantBuckets& buckets, const fs::path& proc) {
  if (buckets.is_paused() || !buckets.is_valid() || buckets.buckets.empty()) return {};
  // Its ancestors, each read once, with the needles each whole command
  // line holds; of the process itself only its parent.
  struct Link {
    proc::ProcId id;
    std::vector<std::string> needles;
    bool cut = false;
  };
  std::vector<Link> chain;
  const auto needles = cmdline_needles({}, buckets);
  NeedleReader reader(needles);
  const proc::ProcRoot root(proc);
  proc::walk_up(p.pid, [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    if (pid == p.pid) {
      const auto stat = proc::read_stat(root, pid);
      return stat ? std::optional(stat->ppid) : std::nullopt;
    }
    auto id = proc::read_proc(root, pid, reader.start(), true, true, probe_scan_left);
    if (!id) return std::nullopt;
    const auto ppid = id->ppid;
    chain.push_back({std::move(*id), reader.found(), reader.cut()});
    return ppid;
  });
  // A fact left unread may count against the child, never choose among the
  // buckets: the first in clause order that what was read names, and with
  // it every bucket the unread facts may name.
  ProcessBuckets out;
  for (const auto& bucket : buckets.buckets) {
    Naming most = Naming::None;
    for (const auto& pkg : bucket.apps) {
      const auto file = path_file(pkg, p.owner);
      most = std::max(most, naming(pkg, file, p, p.needles, p.needles_cut));
      for (const auto& q : chain) most = std::max(most, naming(pkg, file, q.id, q.needles, q.cut));
      if (most == Naming::Yes) break;
    }
    if (most == Naming::Yes && !out.named)
      out.named = bucket.id;
    else if (most == Naming::Perhaps)
      out.possible.push_back(bucket.id);
  }
  return out;
}

std::optional<std::string> bucket_id_for_with(const ProcId& p, const GrantBuckets& buckets,
                                              const fs::path& proc) {
  auto found = buckets_for(p, buckets, proc);
  if (found.named || found.possible.empty()) return std::move(found.named);
  return std::move(found.possible.front());
}

std::vector<std::string> governed_pkgs(std::span<const LearningApp> apps, const GrantBuckets& buckets,
                                       std::span<const std::string> app_rule_apps,
                                       std::span<const std::string> apps_clause_apps) {
  std::vector<std::string> out;
  for (const auto& app : apps)
    if (app.kind == LearningAppKind::Native && app.exec) out.push_back(*app.exec);
  if (!buckets.is_paused())
    for (const auto& bucket : buckets.buckets) out.insert(out.end(), bucket.apps.begin(), bucket.apps.end());
  out.insert(out.end(), app_rule_apps.begin(), app_rule_apps.end());
  out.insert(out.end(), apps_clause_apps.begin(), apps_clause_apps.end());
  return out;
}

Attribution attribute(const ProcId& p, std::span<const LearningApp> apps, const UserInstalled& user_installed,
                      const GrantBuckets& buckets, std::span<const std::string> governed, const ProbeEnv& env) {
  Attribution a;
  a.learning = classify(p, apps, user_installed, env.binaries);
  auto found = buckets_for(p, buckets, env.proc);
  a.also = std::move(found.possible);
  a.bucket = std::move(found.named);
  if (!a.bucket && !a.also.empty()) {
    a.bucket = std::move(a.also.front());
    a.also.erase(a.also.begin());
  }
  if (a.learning || a.bucket || !p.exe_uid || *p.exe_uid == 0) return a;
  for (const auto& pkg : governed) {
    const auto file = path_file(pkg, p.owner);
    if (exe_match(pkg, p.exe) || runs_file(file, p) ||
        proc::has_ancestor_matching(
            p.pid, [&](const proc::ProcId& q) { return exe_match(pkg, q.exe) || runs_file(file, q); }, env.proc))
      return a;
  }
  a.unrecognised = true;
  return a;
}

FocusedTick attribute_tick(std::string_view display, const std::optional<std::string>& authority,
                           std::span<const LearningApp> apps, const GrantBuckets& buckets,
                           const UserInstalled& user_installed, std::span<const std::string> governed,
                           const ProbeEnv& env, const UnreachedBuckets& unreached, bool& failure_told) {
  const ProbeScanAllowance allowance(env.cmdline_scan_bytes);
  FocusedTick tick;
  auto unread = [&](std::optional<std::string> why) {
    if (why) tell_once(failure_told, tick.lookup_failure, std::move(*why));
    if (unreached) tick.unread = unreached();
    return std::move(tick);
  };
  const LookupTime time(env);
  if (time.spent()) return unread(std::nullopt);
  const std::vector<std::string> args{"-root", "-notype", "_NET_ACTIVE_WINDOW"};
  auto out = run_xprop(env.runner, display, authority, args, time);
  if (!out) return unread(std::move(out.error()));
  // "0x0", no property or no window id: any client of the display may set
  // the root's property so, and keep setting it, while a game plays.
  const auto window = parse_active_window(*out);
  if (!window || time.spent()) return unread(std::nullopt);
  auto pid = window_pid(env.runner, display, authority, *window, time);
  if (!pid) return unread(std::move(pid.error()));
  if (!*pid) return unread(std::nullopt);
  const auto p = focused_process(**pid, env.proc, cmdline_needles(apps, buckets));
  if (!p) return unread(std::nullopt);
  tick.attribution = attribute(*p, apps, user_installed, buckets, governed, env);
  return tick;
}

std::vector<std::string> charged_buckets(const FocusedTick& tick) {
  std::vector<std::string> ids = tick.unread;
  if (tick.attribution.bucket) ids.push_back(*tick.attribution.bucket);
  ids.insert(ids.end(), tick.attribution.also.begin(), tick.attribution.also.end());
  return ids;
}

Attribution attribute_tick(std::string_view display, const std::optional<std::string>& authority,
                           std::span<const LearningApp> apps, const GrantBuckets& buckets,
                           const UserInstalled& user_installed, std::span<const std::string> governed,
                           const ProbeEnv& env) {
  bool told = false;
  return attribute_tick(display, authority, apps, buckets, user_installed, governed, env, {}, told).attribution;
}

OpenBuckets open_bucket_ids_tick(std::string_view display, const std::optional<std::string>& authority,
                                 const GrantBuckets& buckets, WindowPidCache cache, const ProbeEnv& env,
                                 const UnreachedBuckets& unreached) {
  const ProbeScanAllowance allowance(env.cmdline_scan_bytes);
  OpenBuckets result;
  result.cache = std::move(cache);
  if (buckets.is_paused() || !buckets.is_valid() || buckets.buckets.empty()) return result;
  std::set<std::string> ids;
  auto answer = [&](bool complete) {
    result.complete = complete;
    if (!complete && unreached)
      for (auto& id : unreached()) ids.insert(std::move(id));
    result.bucket_ids.assign(ids.begin(), ids.end());
    return std::move(result);
  };
  auto failed = [&](std::string why) { tell_once(result.cache.failure_told, result.lookup_failure, std::move(why)); };
  const LookupTime time(env);
  if (time.spent()) return answer(false);
  const std::vector<std::string> args{"-root", "-notype", "_NET_CLIENT_LIST"};
  auto out = run_xprop(env.runner, display, authority, args, time);
  if (!out) {
    failed(std::move(out.error()));
    return answer(false);
  }
  const auto windows = parse_client_list(*out);
  auto& known = result.cache.pids;
  auto& waiting = result.cache.waiting;
  const proc::ProcRoot root(env.proc);
  // A cached answer whose process ended, or whose pid now names a later
  // process, may be another window's under a recycled id: asked again, and
  // until then this pass is not complete.
  bool out_of_date = false;
  {
    const std::set<std::string_view> listed(windows.begin(), windows.end());
    std::erase_if(known, [&](const auto& entry) { return !listed.contains(entry.first); });
    std::erase_if(waiting, [&](const std::string& w) { return !listed.contains(w); });
    std::map<std::uint32_t, std::optional<WindowOwner>> now;
    for (auto it = known.begin(); it != known.end();) {
      const auto pid = it->second.pid;
      auto [at, fresh] = now.try_emplace(pid);
      if (fresh) at->second = owner_now(root, pid);
      if (at->second == it->second) {
        ++it;
        continue;
      }
      out_of_date = true;
      it = known.erase(it);
    }
    std::set<std::string_view> queued(waiting.begin(), waiting.end());
    for (const auto& w : windows)
      if (!known.contains(w) && queued.insert(w).second) waiting.push_back(w);
  }

  // One xprop run per waiting window: the child can open windows without
  // end. A window left without a pid, or with one that names no process,
  // goes to the back, after every window that waited with it, and is not
  // asked twice in one pass.
  const auto new_until = env.steady.now() + env.window_lookup_budget;
  std::vector<std::string> again;
  for (std::size_t asked = 0, turn = waiting.size();
       asked < turn && !time.spent() && (asked == 0 || env.steady.now() < new_until); ++asked) {
    std::string w = std::move(waiting.front());
    waiting.pop_front();
    auto pid = window_pid(env.runner, display, authority, w, time);
    if (!pid) failed(std::move(pid.error()));
    std::optional<WindowOwner> owner;
    if (pid && *pid) owner = owner_now(root, **pid);
    if (owner) {
      known.emplace(std::move(w), *owner);
    } else {
      again.push_back(std::move(w));
    }
  }
  waiting.insert(waiting.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));

  // A window whose process is gone by now, or shows no executable (it has
  // ended and waits to be reaped), has another owner or none: it waits to
  // be asked again.
  std::set<std::uint32_t> seen;
  std::vector<std::string> unowned;
  const auto needles = cmdline_needles({}, buckets);
  for (const auto& w : windows) {
    const auto cached = known.find(w);
    if (cached == known.end()) continue;
    const auto pid = cached->second.pid;
    if (!seen.insert(pid).second) continue;
    auto p = focused_process(pid, env.proc, needles);
    if (!p || !p->exe) {
      for (auto it = known.begin(); it != known.end();) {
        if (it->second.pid != pid) {
          ++it;
          continue;
        }
        unowned.push_back(it->first);
        it = known.erase(it);
      }
      continue;
    }
    auto found = buckets_for(*p, buckets, env.proc);
    if (found.named) ids.insert(std::move(*found.named));
    for (auto& id : found.possible) ids.insert(std::move(id));
  }
  out_of_date = out_of_date || !unowned.empty();
  waiting.insert(waiting.end(), std::make_move_iterator(unowned.begin()), std::make_move_iterator(unowned.end()));
  return answer(waiting.empty() && !out_of_date);
}

}  // namespace tavrind::policy::focus
