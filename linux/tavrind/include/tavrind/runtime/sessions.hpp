#pragma once
// Who is at the computer and where their screen is: the owner of the seat's
// active login session (asked of logind through `loginctl`), the active
// virtual terminal, and the X servers found by their command lines in the
// proc file system.
//
// Every probe blocks (each `loginctl` run is cut at 2 seconds by
// `timeout`), keeps no state between calls and may run on any thread. Bad
// input of any kind (a program that cannot start, noise in its output, a
// file that cannot be read, processes vanishing during a scan) is an absent
// answer; nothing is printed except the two lines of `active_session_x`.
//
// An X server counts only when its executable is root's file and its path
// names an X server the way the command line must ("Xorg", "/X" at the
// end), that path leading to that very file here, and its process is in
// the daemon's own user namespace: any user can start a process whose
// command line reads like a display manager's Xorg (a root interpreter
// under a forged first word, any root program shown under an X server's
// path from a mount namespace of the user's own, or any program that sets
// its executable link and command line from a user namespace of its own),
// and it must not steer where the lock panel, warnings or window probes go.
// A server whose file was replaced by an upgrade while it runs still counts.
//
// Even such a server shows only what its starter wrote: root's server file
// runs for any user, under any arguments, stopped before it fails. So a
// server counts only while it is root's process (its uids as the kernel
// keeps them, not its file's owner) and neither stopped nor traced; the
// session's display is logind's record of it, which the display manager
// made; and a server lends that display its authority file only while it
// listens on the display's socket.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/helpers/managed_guard.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;

// An X display and, when its server was started with one, the X authority
// file.
struct SessionDisplay {
  std::string display;              // ":0"
  std::optional<std::string> auth;  // the argument after "-auth"
  friend bool operator==(const SessionDisplay&, const SessionDisplay&) = default;
};

// The X servers of one pass: the proc file system is scanned on the first
// probe that needs them and the list serves every probe after it until
// forget(), which the main loop calls as each pass begins, so a pass reads
// each process's command line once however many probes it makes. Used by
// one thread at a time.
class XServerScan {
 public:
  const std::vector<std::vector<std::string>>& servers(const fs::path& proc);
  // Their pids, in the same order.
  const std::vector<std::uint32_t>& server_pids(const fs::path& proc);
  // The pass's snapshot of the proc file system, which the X servers are
  // found in and the sweep reads too, so that each process's command line
  // is opened once a pass.
  proc::ProcSnapshot& snapshot(const fs::path& proc);
  void forget() {
    servers_.reset();
    pids_.clear();
    snapshot_.reset();
  }

 private:
  std::optional<std::vector<std::vector<std::string>>> servers_;
  std::vector<std::uint32_t> pids_;
  std::optional<proc::ProcSnapshot> snapshot_;
};

// What active_session_x has said since it last found the active display:
// a caller that asks every pass hears each line once per run of failures,
// not once per pass. Used by one thread at a time.
class DisplayFailureNotes {
 public:
  // Whether `line` is to be printed: it is not the line last told since the
  // run began.
  bool news(std::string_view line);
  // A display was found: the run of failures is over.
  void found() { told_.clear(); }

 private:
  std::string told_;
};

// The fixed places the probes read.
struct SessionPaths {
  fs::path proc = proc::kProcRoot;
  // The active terminal, which the display repair reads.
  fs::path tty_active = "/sys/class/tty/tty0/active";
  // The pass's scan; none: every probe scans afresh.
  XServerScan* scan = nullptr;
  // What has been said about failures; none: every failure is told.
  DisplayFailureNotes* notes = nullptr;
};

// xorg_processes, or the pass's list when `paths` has a scan.
std::vector<std::vector<std::string>> x_servers(const SessionPaths& paths);

// `TAVRIN_SEAT` when set and valid UTF-8, else "seat0"; read on every call.
std::string seat();

// `timeout 2 loginctl a b c --value`: its standard output, decoded lossily
// and trimmed; none when that is empty or the program could not start. The
// exit status is not looked at.
std::optional<std::string> loginctl_value(const process::ProcessRunner& runner, std::string_view a, std::string_view b,
                                          std::string_view c);

// The uid owning the seat's active session.
std::optional<std::uint32_t> active_session_uid(const process::ProcessRunner& runner = process::system_runner());

// The active session's X display: the `Display` logind records for the
// seat's active session (":" and digits), when an X server counts for it:
// one whose first display argument it is, preferring one on the session's
// `VTNr`, else one that names no display on that terminal; of these the
// first that listens on the display, which lends its authority file.
// Without one (no active session, no such record, no server serving it),
// prints the Wayland line (for a Wayland session) or the fall-back line
// unless `paths.notes` says it was told already, and answers none: the
// caller then has no window it may read.
std::optional<SessionDisplay> active_session_x(const process::ProcessRunner& runner = process::system_runner(),
                                               const SessionPaths& paths = {});

// The argument lists (program first) of the X servers, in directory order:
// processes whose first word ends with "Xorg" or "/X", running an X
// server's file in the daemon's user namespace as root's, unstopped and
// untraced, as above. A process costs one open and read of its command
// line unless its first word names an X server.
std::vector<std::vector<std::string>> xorg_processes(const fs::path& proc = proc::kProcRoot);
// With `pids`, each one's pid there, in the same order.
std::vector<std::vector<std::string>> xorg_processes(proc::ProcSnapshot& snapshot,
                                                     std::vector<std::uint32_t>* pids = nullptr);

// The first "vtN" argument's N.
std::optional<std::uint32_t> vt_from_xorg_args(const std::vector<std::string>& args);

// The authority file of the server of `display` as active_session_x judges
// one, on any terminal: the first whose first display argument it is and
// that listens on it. None without such a server, or when it has no
// "-auth".
std::optional<std::string> xorg_auth_for_display(std::string_view display,
                                                 const fs::path& proc = proc::kProcRoot);
std::optional<std::string> xorg_auth_for_display(std::string_view display, const SessionPaths& paths);

// The display rule: the session's display when there is one, else
// `TAVRIN_DISPLAY` when set and valid UTF-8, else ":0", without an
// authority file.
SessionDisplay display_rule(const std::optional<SessionDisplay>& found);

// The children's home directories, uids ascending; uids without one are
// left out.
std::vector<fs::path> managed_home_dirs(std::string_view passwd, const ManagedRoster& roster);

}  // namespace tavrind::runtime
