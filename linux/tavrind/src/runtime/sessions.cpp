#include "tavrind/runtime/sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrind/runtime/log.hpp"

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;

namespace {

constexpr std::string_view kWaylandLine =
    "tavrind: the active session is WAYLAND — tavrin-lock is an X11 client, so no lock panel can be shown. Apps "
    "are still frozen when time is up, but the ward sees no explanation and cannot ask for more time. Use an X11 "
    "(Xorg) session until a Wayland lock ships.";
constexpr std::string_view kFallbackLine =
    "tavrind: active display resolution failed (no Xorg on the active VT) — falling back to TAVRIN_DISPLAY";

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> active_session(const process::ProcessRunner& runner) {
  return loginctl_value(runner, "show-seat", seat(), "--property=ActiveSession");
}

// ":" followed by one or more ASCII digits and nothing else.
bool is_display_arg(std::string_view a) {
  if (a.size() < 2 || a[0] != ':') return false;
  for (char c : a.substr(1))
    if (!text::is_ascii_digit(c)) return false;
  return true;
}

std::optional<std::string> auth_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-auth") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

bool names_x_server(const std::string& program) { return program.ends_with("Xorg") || program.ends_with("/X"); }

// Root's file, named as an X server, and the file at that name here; or,
// for a server whose file an upgrade has replaced since, the name it had.
bool runs_x_server_file(std::uint32_t pid, const fs::path& proc) {
  const auto exe = proc::read_exe_file(pid, proc);
  return exe && exe->owner == 0 && names_x_server(exe->path) && (exe->at_path || exe->deleted);
}

// Root's process by the uids the kernel keeps for it (the server's file is
// root's whoever runs it), and running: not stopped, not held by a tracer,
// not ending. Any account may exec root's server file under the line it
// likes and keep it stopped at the exec, so that it shows that line for as
// long as it likes without ever failing.
bool runs_as_root_unheld(const proc::ProcRoot& root, std::uint32_t pid) {
  const auto st = proc::read_status(root, pid);
  return st && st->real_uid == 0 && st->effective_uid == 0 && st->tracer == 0 &&
         std::string_view("TtZX").find(st->state) == std::string_view::npos;
}

// The first display argument of a server's list.
std::optional<std::string_view> display_of(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (is_display_arg(a)) return a;
  return std::nullopt;
}

// The X server of `display` and its authority file: a server whose first
// display argument is `display`, one on the session's terminal (`vt`)
// before others; else, for a server that names no display (one that
// reports the display it chose, "-displayfd"), one on the session's
// terminal. Of these, the first that listens on the display, however many
// there are: a process that shows a server's line without serving it is
// none, whoever can leave one behind. The display itself is the caller's
// (logind's) whatever the server shows: a server lends only its authority
// file.
std::optional<SessionDisplay> server_of_display(std::string_view display, std::optional<std::uint32_t> vt,
                                                const SessionPaths& paths) {
  if (!is_display_arg(display)) return std::nullopt;
  std::optional<proc::ProcSnapshot> own;
  const std::vector<std::vector<std::string>>* servers = nullptr;
  const std::vector<std::uint32_t>* pids = nullptr;
  std::vector<std::vector<std::string>> own_servers;
  std::vector<std::uint32_t> own_pids;
  if (paths.scan) {
    servers = &paths.scan->servers(paths.proc);
    pids = &paths.scan->server_pids(paths.proc);
  } else {
    own.emplace(paths.proc);
    own_servers = xorg_processes(*own, &own_pids);
    servers = &own_servers;
    pids = &own_pids;
  }
  if (pids->size() != servers->size()) return std::nullopt;
  // Candidates in the order of preference, each a server's index.
  std::vector<std::size_t> on_session_vt, named, displayless;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const auto& args = (*servers)[i];
    const auto shown = display_of(args);
    const auto server_vt = vt_from_xorg_args(args);
    if (shown == display) {
      (!vt || !server_vt || server_vt == vt ? on_session_vt : named).push_back(i);
    } else if (!shown && vt && server_vt == vt) {
      displayless.push_back(i);
    }
  }
  std::vector<std::size_t> candidates = std::move(on_session_vt);
  candidates.insert(candidates.end(), named.begin(), named.end());
  candidates.insert(candidates.end(), displayless.begin(), displayless.end());
  if (candidates.empty()) return std::nullopt;
  const proc::ProcRoot root(paths.proc);
  const std::string socket = "/tmp/.X11-unix/X" + std::string(display.substr(1));
  for (const auto i : candidates)
    if (proc::listens_at(root, (*pids)[i], socket)) return SessionDisplay{std::string(display), auth_arg((*servers)[i])};
  return std::nullopt;
}

// Whether the first non-empty word of a command line names an X server,
// judged on its raw bytes (the names are ASCII, which lossy decoding keeps);
// none when `bytes`, the start of the file, end inside that word while more
// may follow.
std::optional<bool> first_word_names_x(std::string_view bytes, bool whole) {
  const auto start = bytes.find_first_not_of('\0');
  if (start == std::string_view::npos) return whole ? std::optional(false) : std::nullopt;
  auto end = bytes.find('\0', start);
  if (end == std::string_view::npos) {
    if (!whole) return std::nullopt;
    end = bytes.size();
  }
  const auto word = bytes.substr(start, end - start);
  return word.ends_with("Xorg") || word.ends_with("/X");
}

}  // namespace

std::string seat() { return utf8_env("TAVRIN_SEAT").value_or("seat0"); }

std::optional<std::string> loginctl_value(const process::ProcessRunner& runner, std::string_view a, std::string_view b,
                                          std::string_view c) {
  process::Command cmd;
  cmd.program = "timeout";
  cmd.args = {"2", "loginctl", std::string(a), std::string(b), std::string(c), "--value"};
  cmd.err = process::Stdio::Null;  // only the value is read
  auto out = runner.run(cmd);
  if (!out) return std::nullopt;
  std::string value(text::trim(text::from_utf8_lossy(out->out)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> active_session_uid(const process::ProcessRunner& runner) {
  auto session = active_session(runner);
  if (!session) return std::nullopt;
  auto user = loginctl_value(runner, "show-session", *session, "--property=User");
  if (!user) return std::nullopt;
  return text::parse_u32(*user);
}

bool DisplayFailureNotes::news(std::string_view line) {
  if (told_ == line) return false;
  told_ = line;
  return true;
}

std::optional<SessionDisplay> active_session_x(const process::ProcessRunner& runner, const SessionPaths& paths) {
  // The display is logind's record of the seat's active session, which the
  // display manager made; never one a process shows of itself, since any
  // user may run root's server file under any arguments and stop it before
  // it fails, or pass for it from a user namespace of its own. Without such
  // a record, or with no server of the daemon's own namespace serving it,
  // there is no display whose windows are the session's.
  if (auto session = active_session(runner)) {
    if (auto display = loginctl_value(runner, "show-session", *session, "--property=Display");
        display && is_display_arg(*display)) {
      std::optional<std::uint32_t> vt;
      if (auto n = loginctl_value(runner, "show-session", *session, "--property=VTNr")) vt = text::parse_u32(*n);
      if (auto x = server_of_display(*display, vt, paths)) {
        if (paths.notes) paths.notes->found();
        return x;
      }
    }
  }
  auto type = loginctl_value(runner, "show-session", "--property=Type", "self");
  if (!type) {
    if (auto session = active_session(runner)) type = loginctl_value(runner, "show-session", *session, "--property=Type");
  }
  const std::string_view line = type && text::ascii_lower(*type) == "wayland" ? kWaylandLine : kFallbackLine;
  if (!paths.notes || paths.notes->news(line)) log_line(line);
  return std::nullopt;
}

const std::vector<std::vector<std::string>>& XServerScan::servers(const fs::path& proc) {
  if (!servers_) servers_ = xorg_processes(snapshot(proc), &pids_);
  return *servers_;
}

const std::vector<std::uint32_t>& XServerScan::server_pids(const fs::path& proc) {
  servers(proc);
  return pids_;
}

proc::ProcSnapshot& XServerScan::snapshot(const fs::path& proc) {
  if (!snapshot_ || snapshot_->root().path() != proc) snapshot_.emplace(proc);
  return *snapshot_;
}

std::vector<std::vector<std::string>> x_servers(const SessionPaths& paths) {
  return paths.scan ? paths.scan->servers(paths.proc) : xorg_processes(paths.proc);
}

std::vector<std::vector<std::string>> xorg_processes(const fs::path& proc) {
  proc::ProcSnapshot snapshot(proc);
  return xorg_processes(snapshot);
}

std::vector<std::vector<std::string>> xorg_processes(proc::ProcSnapshot& snapshot, std::vector<std::uint32_t>* pids) {
  std::vector<std::vector<std::string>> out;
  if (pids) pids->clear();
  const auto& root = snapshot.root();
  if (root.fd() < 0) return out;
  for (const auto pid : snapshot.pids()) {
    // The first word alone, from the snapshot's read of the file's start:
    // most processes are no X server, and that is all they cost. A head
    // not kept holds that word, or its end, alone.
    const auto& head = snapshot.head(pid);
    if (!head || first_word_names_x(head->bytes, head->kept ? !head->cut() : true) == false) continue;
    auto cmd = proc::read_cmdline(root, pid, std::nullopt, nullptr, &*head);
    if (!cmd || cmd->argv.empty() || !names_x_server(cmd->argv.front())) continue;
    if (!runs_x_server_file(pid, root.path()) || !proc::in_own_user_namespace(root, pid) ||
        !runs_as_root_unheld(root, pid))
      continue;
    out.push_back(std::move(cmd->argv));
    if (pids) pids->push_back(pid);
  }
  return out;
}

std::optional<std::uint32_t> vt_from_xorg_args(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!a.starts_with("vt") || a.size() < 3) continue;
    if (auto n = text::parse_u32(std::string_view(a).substr(2))) return n;
  }
  return std::nullopt;
}

std::optional<std::string> xorg_auth_for_display(std::string_view display, const fs::path& proc) {
  SessionPaths paths;
  paths.proc = proc;
  return xorg_auth_for_display(display, paths);
}

std::optional<std::string> xorg_auth_for_display(std::string_view display, const SessionPaths& paths) {
  const auto server = server_of_display(display, std::nullopt, paths);
  return server ? server->auth : std::nullopt;
}

SessionDisplay display_rule(const std::optional<SessionDisplay>& found) {
  if (found) return *found;
  return SessionDisplay{utf8_env("TAVRIN_DISPLAY").value_or(":0"), std::nullopt};
}

std::vector<fs::path> managed_home_dirs(std::string_view passwd, const ManagedRoster& roster) {
  std::vector<fs::path> out;
  for (auto uid : roster.uids())
    if (auto home = tavrin::spine::local_limits::home_for_uid(passwd, uid)) out.emplace_back(*home);
  return out;
}

}  // namespace tavrind::runtime
