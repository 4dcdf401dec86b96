/*
 * Runs the recovery helper: once it has checked that it runs as root and that the caller named by
 * PKEXEC_UID is not a managed child, it shows a menu to pause enforcement, resume it, or turn the
 * service off. Pausing writes a flag file and thaws every managed child, and resuming removes that
 * flag. Turning off disables the systemd unit and thaws only once no daemon holds the instance
 * lock. Each message describes the state afterwards, judging daemon presence by
 * InstanceLock::holder. Processes, freezing and dialogs all go through Ports, and run adds any
 * dialog failure to what steps returned.
 */
#include "tavrind/helpers/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/enforcer_runtime.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/managed_guard.hpp"
#include "tavrind/helpers/instance_lock.hpp"

namespace tavrind::helpers::recovery {

namespace text = tavrin::primitives::text;
namespace fsutil = tavrin::sys::fsutil;
namespace process = tavrin::sys::process;

namespace {

// Passed to every dialog this helper opens, so all of them share one window title.
constexpr std::string_view kTitle = "--title=Tavrin — Recovery";

// A missing or unreadable file reads the same as an empty one.
std::string read_or_empty(const fs::path& p) { return fsutil::read_file(p).value_or(std::string()); }

// The effective uid from the "Uid:" line of a status file.
std::optional<std::uint32_t> effective_uid(const fs::path& status) {
  auto body = fsutil::read_file(status);
  if (!body) return std::nullopt;
  std::string_view rest = *body;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("Uid:")) continue;
    std::vector<std::string_view> fields;
    // A line such as "Uid:\t1000\t0\t0\t0" splits into "Uid:" followed by the real, effective,
    // saved and filesystem uids, so fields[2] is the effective uid, 0 in this example.
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      auto start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Only the first "Uid:" line counts: if it has fewer than three fields, there is no answer and
    // no later line is tried.
    if (fields.size() < 3) return std::nullopt;
    return text::parse_u32(fields[2]);
  }
  return std::nullopt;
}

// Without PKEXEC_UID, or with a value parse_uid rejects, there is no caller, and
// caller_is_managed_child then refuses no one, as when the helper is started with sudo.
std::optional<std::uint32_t> caller_uid(const EnvLookup& env) {
  auto raw = env("PKEXEC_UID");
  return raw ? helpers::helper_io::parse_uid(*raw) : std::nullopt;
}

std::optional<std::string> zenity(const Ports& ports, std::vector<std::string> args) {
  return helpers::helper_io::zenity(ports.dialogs, std::move(args));
}

// The dialog's answer is discarded; `kind` is the zenity mode, such as --error or --info.
void notify(const Ports& ports, std::string_view kind, std::string_view message) {
  (void)zenity(ports, {std::string(kind), std::string(kTitle), fmt::format("--text={}", message)});
}

// Both output streams are discarded and the run result is ignored.
void run_quietly(const Ports& ports, std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  (void)ports.runner.run(cmd);
}

// "paused\n" into the flag, mode 0644, never through a symbolic link.
std::optional<std::string> write_pause_flag(const fs::path& flag) {
  // A failure to create the directory is ignored here; the open below then reports it.
  if (flag.has_parent_path()) (void)fsutil::create_dirs(flag.parent_path());
  tavrin::sys::Fd fd(::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fsutil::error_text(std::error_code(errno, std::generic_category()));
  (void)::fchmod(fd.get(), 0644);
  if (int e = tavrin::sys::write_all(fd.get(), "paused\n"); e != 0)
    return fsutil::error_text(std::error_code(e, std::generic_category()));
  return std::nullopt;
}

// What systemctl's failure to disable the service means, in one short
// clause.
std::string systemctl_failure(const tavrin::sys::process::RunResult<process::Output>& r) {
  // No result at all means systemctl could not be started.
  if (!r) return "systemctl couldn't be run";
  const std::string said = text::from_utf8_lossy(r->err);
  std::string_view line = text::trim(said);
  // Only the first line of systemctl's standard error is judged and quoted.
  line = text::trim(line.substr(0, line.find('\n')));
  if (line.find("does not exist") != std::string_view::npos || line.find("not found") != std::string_view::npos)
    return "no tavrind service is installed on this computer, so systemctl has nothing to stop";
  if (line.empty()) return fmt::format("systemctl failed ({})", r->status.to_string());
  // The quote is capped at 200 characters and escaped before it goes into a dialog.
  return fmt::format("systemctl said: {}", text::escaped_for_terminal(line.substr(0, 200)));
}

// Stops and disables the service, then says what is true afterwards: off
// only once no daemon holds its one-daemon lock; while one still runs,
// nothing is thawed (it would freeze the children again on its next pass).
void turn_off(const Paths& paths, const Ports& ports) {
  process::Command cmd;
  cmd.program = "systemctl";
  cmd.args = {"disable", "--now", "tavrind"};
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Capture;
  const auto r = ports.runner.run(cmd);
  const bool disabled = r && r->status.success();
  // The lock is checked after systemctl returns, so it shows whether the stop really ended the
  // daemon.
  const auto holder = InstanceLock::holder(paths.run_dir);
  if (const auto* held = std::get_if<InstanceLock::Held>(&holder)) {
    const std::string who = held->pid ? fmt::format("tavrind (pid {})", *held->pid) : std::string("tavrind");
    notify(ports, "--error",
           fmt::format("Tavrin is still on: {}. {} is still running and keeps enforcing limits. To unfreeze the "
                       "computer now, choose Pause.",
                       disabled ? "the service was disabled, but the daemon didn't stop" : systemctl_failure(r), who));
    return;
  }
  // A Broken lock after a successful disable falls through and thaws, because the service was at
  // least stopped.
  if (!disabled && std::holds_alternative<InstanceLock::Broken>(holder)) {
    notify(ports, "--error",
           fmt::format("Tavrin may still be on: {}, and whether tavrind is still running can't be told. To "
                       "unfreeze the computer now, choose Pause.",
                       systemctl_failure(r)));
    return;
  }
  thaw_everything(paths, ports);
  if (disabled)
    notify(ports, "--info",
           "Tavrin is turned off: tavrind has stopped and won't start with the computer, so no limits are kept. To "
           "turn it on again, as root: systemctl enable --now tavrind");
  else
    notify(ports, "--info",
           fmt::format("Tavrin is off: tavrind isn't running, so no limits are kept ({}). Whatever started tavrind "
                       "before may start it again.",
                       systemctl_failure(r)));
}

// Whether a daemon holds its one-daemon lock now: what the menu and Resume
// may say of limits being enforced.
enum class Daemon { Running, Stopped, Unknown };

// Held means Running and Broken means Unknown; any other holder state counts as Stopped.
Daemon daemon_now(const Paths& paths) {
  const auto holder = InstanceLock::holder(paths.run_dir);
  if (std::holds_alternative<InstanceLock::Held>(holder)) return Daemon::Running;
  if (std::holds_alternative<InstanceLock::Broken>(holder)) return Daemon::Unknown;
  return Daemon::Stopped;
}

std::string_view menu_text(bool paused, Daemon daemon) {
  // A pause outranks the daemon's state: the menu says "paused" even while a daemon runs.
  if (paused) return "--text=Tavrin is paused on this computer. What would you like to do?";
  switch (daemon) {
    case Daemon::Running: return "--text=Tavrin is enforcing limits on this computer. What would you like to do?";
    case Daemon::Stopped:
      return "--text=Tavrin isn't running on this computer, so no limits are enforced now. What would you like to "
             "do?";
    case Daemon::Unknown:
      return "--text=Whether Tavrin is running on this computer can't be told, so it may not be enforcing limits "
             "now. What would you like to do?";
  }
  // Reached only with a value outside the enum, which gives empty text.
  return {};
}

// Lifts the pause, then says what is true afterwards: limits are enforced
// again only while the daemon runs, and nothing changed when nothing was
// paused.
void resume(const fs::path& flag, const Paths& paths, const Ports& ports) {
  std::error_code ec;
  // fs::remove returns false with no error when the flag is absent, so was_paused tells a lifted
  // pause from no pause at all. Any other failure sets ec and leaves the flag in place.
  const bool was_paused = fs::remove(flag, ec);
  if (ec) {
    notify(ports, "--error",
           fmt::format("Could not resume: {} couldn't be removed ({}), so Tavrin stays paused.", flag.string(),
                       ec.message()));
    return;
  }
  // Used only by the Stopped and Unknown messages; the Running case words both outcomes in full.
  const std::string_view lead = was_paused ? "The pause is lifted" : "Tavrin wasn't paused";
  switch (daemon_now(paths)) {
    case Daemon::Running:
      notify(ports, "--info",
             was_paused ? std::string("Tavrin is enforcing limits again.")
                        : std::string("Tavrin wasn't paused, so nothing changed: it is enforcing limits on this "
                                      "computer."));
      return;
    case Daemon::Stopped:
      notify(ports, "--info",
             fmt::format("{}, but Tavrin isn't running, so no limits are enforced now. They apply once tavrind "
                         "runs.",
                         lead));
      return;
    case Daemon::Unknown:
      notify(ports, "--info",
             fmt::format("{}. Whether tavrind is running can't be told, so limits may not be enforced now; they "
                         "apply while it runs.",
                         lead));
      return;
  }
}

}  // namespace

// Each call reads the environment again, and steps calls this once per use.
fs::path pause_flag(const EnvLookup& env) { return env("TAVRIN_PAUSE_FLAG").value_or("/run/tavrin/paused"); }

void thaw_everything(const Paths& paths, const Ports& ports) {
  // An unreadable passwd or group file is read as an empty table.
  auto roster = ManagedRoster::from_system(read_or_empty(paths.passwd), read_or_empty(paths.group));
  for (auto uid : roster.uids()) {
    auto target = policy::enforcer_runtime::managed_freeze_target(uid);
    // Only targets that pass is_valid_freeze_target are thawed, and thaw failures are ignored, so
    // one failing child never stops the rest.
    if (tavrin::schedule::is_valid_freeze_target(target)) (void)ports.freezer.thaw(target);
  }
  (void)ports.vt.set_vt_switching(true);
  run_quietly(ports, "pkill", {"-x", "tavrin-lock"});
}

namespace {

Outcome steps(std::span<const std::string> args, const Paths& paths, const EnvLookup& env, const Ports& ports) {
  // The comparison is on an optional, so a status file with no readable effective uid is refused
  // just like a non-root one.
  if (effective_uid(paths.proc_status) != 0u)
    return {1, "tavrin-recovery: must run as root: sudo tavrin-recovery, or Recovery in Tavrin's console.\n"};
  // --thaw-all thaws at once, without the caller check or any dialog.
  if (std::find(args.begin(), args.end(), "--thaw-all") != args.end()) {
    thaw_everything(paths, ports);
    return {};
  }
  auto caller = caller_uid(env);
  if (helpers::managed_guard::caller_is_managed_child(read_or_empty(paths.passwd), read_or_empty(paths.group), caller)) {
    (void)zenity(ports, {"--error", std::string(kTitle), "--text=Recovery is for the computer's administrator only."});
    // Dereferencing caller is valid here, since caller_is_managed_child returns true only when a
    // caller is present.
    return {1, fmt::format("tavrin-recovery: refused — caller is a managed child (uid Some({}))\n", *caller)};
  }
  if (!ports.dialogs.available()) return {1, helpers::helper_io::no_dialog_line("tavrin-recovery")};
  // The status line says what is true now: a pause left in place by an
  // earlier run is still in force until Resume, and limits are enforced
  // only while a daemon runs.
  std::error_code paused_ec;
  // An error from exists gives false, so the menu then describes the computer as not paused.
  const bool paused = fs::exists(pause_flag(env), paused_ec);
  auto choice = zenity(ports, {"--list", std::string(kTitle), std::string(menu_text(paused, daemon_now(paths))),
                               "--column=Action", "--hide-header", "Pause — unfreeze now, keep the settings",
                               "Resume — start enforcing limits again", "Turn Tavrin off completely"});
  // A cancelled menu changes nothing and still returns status 0.
  if (!choice) return {};
  if (choice->starts_with("Pause")) {
    // If the flag cannot be written, nothing is thawed and only the error is shown.
    if (auto failed = write_pause_flag(pause_flag(env))) {
      notify(ports, "--error", "Could not pause: " + *failed);
      return {};
    }
    thaw_everything(paths, ports);
    notify(ports, "--info", "Tavrin is paused — the computer is usable now. Open Recovery again to resume.");
  } else if (choice->starts_with("Resume")) {
    resume(pause_flag(env), paths, ports);
  } else if (choice->starts_with("Turn Tavrin off")) {
    // If the question gets no answer, nothing is stopped or thawed.
    if (!zenity(ports, {"--question", std::string(kTitle),
                        "--text=Turn Tavrin off completely? Its service stops, and no limits are kept until it is "
                        "started again."}))
      return {};
    turn_off(paths, ports);
  }
  return {};
}

}  // namespace

Outcome run(std::span<const std::string> args, const Paths& paths, const EnvLookup& env, const Ports& ports) {
  Outcome out = steps(args, paths, env, ports);
  // A dialog failure turns even a successful run into status 1 and is appended to any error text
  // steps returned.
  if (const auto& why = ports.dialogs.failure())
    return {1, out.err + helpers::helper_io::failed_dialog_line("tavrin-recovery", *why)};
  return out;
}

}  // namespace tavrind::helpers::recovery
