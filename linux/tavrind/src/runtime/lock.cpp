/*
 * Enforces each pass's lock decisions: it freezes the cgroups of locked, lockable children, thaws
 * the ones this process froze once they are released, and in Enforce mode keeps one lock panel
 * process up for the active locked child with VT switching turned off. apply_child_decisions is
 * the per-pass entry point. It writes the freezes, calls thaw_released, then keeps the running
 * panel or replaces it through start_panel, which builds the panel's environment from lock_texts,
 * build_lock_infos, random_challenge and with_vars. LockState carries the frozen set, the panel
 * child and the repair counters from pass to pass. When a panel shown on a found display comes
 * down, heal_stranded_vt runs on each later pass, calling restart_display_manager when no X server
 * appears, until end_repair clears the repair.
 */
#include "tavrind/runtime/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include "tavrin/crypto/unlock_code.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrind/policy/enforcer_runtime.hpp"
#include "tavrind/runtime/log.hpp"
#include "tavrind/runtime/notify.hpp"

namespace tavrind::runtime {

namespace process = tavrin::sys::process;
namespace schedule = tavrin::schedule;
namespace spine = tavrin::spine;
namespace text = tavrin::primitives::text;
using spine::ChildDecision;

namespace {

// Saturating increment: 7 becomes 8, but 255 stays 255, so the pass and try counters never wrap
// back to 0 and re-trigger their "== 1" checks.
std::uint8_t bump(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

// Clears all three repair fields together, so the next panel teardown starts a fresh heal with
// both counters at zero.
void end_repair(LockState& state) {
  state.heal_pending = false;
  state.no_x_passes = 0;
  state.restart_tries = 0;
}

// The child's cgroup when it may be frozen at all.
std::optional<std::string> freeze_target(std::uint32_t uid) {
  std::string target = policy::enforcer_runtime::managed_freeze_target(uid);
  // An invalid target yields nullopt, and every caller then skips that uid, so no freezer write
  // ever goes to a rejected path.
  if (!schedule::is_valid_freeze_target(target)) return std::nullopt;
  return target;
}

// Thaws the cgroups this process froze that no locked decision of this
// pass keeps frozen.
void thaw_released(tavrin::sys::SystemLayer& system, const std::set<std::uint32_t>& locked, LockState& state) {
  // Erase-while-iterating loop: each branch either advances `it` or takes the iterator that erase
  // returns, so no element is skipped.
  for (auto it = state.frozen.begin(); it != state.frozen.end();) {
    if (locked.contains(*it)) {
      ++it;
      continue;
    }
    auto target = freeze_target(*it);
    // With no valid target or no cgroup left, the uid is dropped from `frozen` without a write,
    // because there is nothing left to thaw.
    if (!target || !system.freezer().exists(*target)) {
      it = state.frozen.erase(it);
      continue;
    }
    // A failed thaw keeps the uid in `frozen`, so the thaw is tried again on the next pass.
    if (auto r = system.freezer().thaw(*target); !r) {
      log_line("tavrind: thaw " + *target + " failed: " + r.error().to_string());
      ++it;
    } else {
      it = state.frozen.erase(it);
    }
  }
}

// The decision's own reason wins; otherwise the reason of the first Lock action, in action order;
// nullopt when there is neither, which lock_texts shows as the generic "Time's up" text.
std::optional<schedule::LockReason> reason_of(const ChildDecision& d) {
  if (d.reason) return d.reason;
  for (const auto& a : d.actions)
    if (const auto* lock = std::get_if<schedule::action::Lock>(&a)) return lock->reason;
  return std::nullopt;
}

// Newline-separated with no trailing newline: {"a","b"} gives "a\nb", and an empty vector gives
// "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Whether the client the panel's ask runs is found along the PATH of `env`
// ("/usr/bin:/bin" without one), as the console looks for it.
bool ask_client_on_path(const std::vector<std::string>& env) {
  std::string_view path = "/usr/bin:/bin";
  for (const auto& v : env)
    if (v.starts_with("PATH=")) {
      // substr(5) drops the "PATH=" prefix, so "PATH=/opt/bin:/usr/bin" searches
      // "/opt/bin:/usr/bin"; an empty PATH value searches an empty path rather than the default.
      path = std::string_view(v).substr(5);
      break;  // the one a program's getenv finds
    }
  return process::find_program(std::string(kAskClient), path).has_value();
}

void start_panel(const ActingSetup& setup, const DecisionPass& pass, const ChildDecision& d,
                 const std::map<std::uint32_t, spine::LockInfo>& infos, LockState& state) {
  // The reason's stock texts come first; a LockInfo for the uid then replaces the title and detail
  // field by field, only where it sets them.
  auto [title, detail] = lock_texts(reason_of(d));
  std::string lines;
  if (auto it = infos.find(d.uid); it != infos.end()) {
    if (it->second.title) title = *it->second.title;
    if (it->second.detail) detail = *it->second.detail;
    lines = join_lines(it->second.lines);
  }

  // `found` is the session's own X display when one is known; display_rule turns it into the
  // target display, which is also used when `found` is empty.
  const auto found = active_session_x(setup.runner, setup.sessions);
  const SessionDisplay target = display_rule(found);
  const std::optional<std::string> remembered = found ? found->auth : std::nullopt;

  std::vector<std::string> base;
  // The panel inherits setup.base_env when one is given, otherwise the daemon's own environment;
  // with_vars later overrides the names listed below.
  if (setup.base_env) {
    base = *setup.base_env;
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }

  std::vector<std::pair<std::string, std::string>> vars = {
      {"DISPLAY", target.display},
      {"TAVRIN_LOCK_UID", std::to_string(d.uid)},
      {"TAVRIN_LOCK_TITLE", title},
      {"TAVRIN_LOCK_DETAIL", detail},
      {"TAVRIN_LOCK_LINES", lines},
  };
  // No time lifts a lock for limits that cannot be read: nothing to ask.
  // The panel's ask runs the `tavrin` client along the PATH it inherits:
  // where none is installed, no button is offered that cannot send.
  if (pass.has_broker && reason_of(d) != schedule::LockReason::Malformed && ask_client_on_path(base)) {
    // The ask is offered only when passwd names the uid, because TAVRIN_LOCK_USER must carry that
    // account name.
    if (auto user = spine::local_limits::user_for_uid(pass.passwd, d.uid)) {
      vars.emplace_back("TAVRIN_LOCK_CAN_ASK", "1");
      vars.emplace_back("TAVRIN_LOCK_USER", *user);
    }
  }
  if (pass.conversation_key) {
    // The expected unlock code is computed here from the conversation key and passed with the
    // challenge; when the random read fails, neither variable is set and the panel gets no
    // challenge.
    if (auto challenge = random_challenge(setup.random_source)) {
      vars.emplace_back("TAVRIN_LOCK_CHALLENGE", *challenge);
      vars.emplace_back("TAVRIN_LOCK_UNLOCK_EXPECT",
                        tavrin::crypto::unlock::unlock_code(*pass.conversation_key, *challenge));
    }
  }
  // The session's own server's file when the session's display was found;
  // otherwise that of the server of the fall-back display, judged as the
  // session's is (root's, running, listening on it): a process that only
  // shows a server's line for it lends none.
  std::optional<std::string> xauth = found ? remembered : xorg_auth_for_display(target.display, setup.sessions);
  if (!xauth) {
    // Last resort: the child's home file, e.g. "/home/kid/.Xauthority", used only when no server
    // file was found and passwd gives a home.
    if (auto home = spine::local_limits::home_for_uid(pass.passwd, d.uid)) xauth = *home + "/.Xauthority";
  }
  if (xauth) vars.emplace_back("XAUTHORITY", *xauth);

  process::Command cmd;
  cmd.program = setup.lock_bin;
  cmd.out = process::Stdio::Inherit;
  cmd.err = process::Stdio::Inherit;
  cmd.env = with_vars(std::move(base), vars);
  auto child = setup.runner.spawn(cmd);
  // On failure the state is left without a child, so the keep check on the next pass fails and the
  // spawn is tried again; the log line is written once until a spawn succeeds.
  if (!child) {
    if (!state.start_failure_told)
      log_line("tavrind: cannot start the lock panel " + setup.lock_bin + ": " + child.error().to_string() +
               " — the locked child gets no panel; tried again every pass");
    state.start_failure_told = true;
    return;
  }
  // The uid and reason recorded here are what the keep check in apply_child_decisions compares
  // against on later passes.
  state.child = std::move(*child);
  state.uid = d.uid;
  state.reason = reason_of(d);
  // Decides whether tearing this panel down later starts a display heal.
  state.on_found_display = found.has_value();
  state.start_failure_told = false;
}

}  // namespace

// Returns true only when a panel existed and was killed. It clears on_found_display either way, so
// callers that need that flag must read it first, as apply_child_decisions does.
bool LockState::kill() {
  auto panel = std::move(child);
  child.reset();
  on_found_display = false;
  if (!panel) return false;
  panel->kill();
  return true;
}

std::string lock_bin_from_env() {
  const char* v = std::getenv("TAVRIN_LOCK_BIN");
  // The override is used only when it is valid UTF-8; an invalid value falls back to
  // kDefaultLockBin, just as an unset one does.
  if (v && text::is_valid_utf8(v)) return v;
  return std::string(kDefaultLockBin);
}

std::pair<std::string, std::string> lock_texts(std::optional<schedule::LockReason> reason) {
  if (!reason) return {"Time's up", "Access is paused."};
  switch (*reason) {
    case schedule::LockReason::Schedule:
      return {"Outside allowed hours", "Access resumes during your scheduled time."};
    case schedule::LockReason::Budget:
      return {"Time's up for today", "Your daily time limit has been reached."};
    case schedule::LockReason::Malformed:
      return {"Locked", "Setup needs attention — ask your guardian."};
    case schedule::LockReason::StandDown:
      return {"That's it for today", "Your guardian asked you to finish up. Talk to them to come back on."};
  }
  // Reached only for a value outside the listed enumerators; it gives the same text as having no
  // reason.
  return {"Time's up", "Access is paused."};
}

std::map<std::uint32_t, spine::LockInfo> build_lock_infos(const DecisionPass& pass) {
  std::map<std::uint32_t, spine::LockInfo> out;
  // Returns empty unless decisions, children and enforcers are all present. Only locked decisions
  // get an entry, and a locked uid with no matching child policy gets none.
  if (!pass.decisions || !pass.children || !pass.enforcers) return out;
  for (const auto& d : *pass.decisions) {
    if (!d.locked) continue;
    // Limits that cannot be read lock the whole day: their hours and daily
    // time are not what is in force, and the panel says what is.
    if (reason_of(d) == schedule::LockReason::Malformed) {
      // Only the lines are set, so title and detail stay unset and start_panel keeps the Malformed
      // stock texts.
      out[d.uid].lines = {std::string(kUnreadableLimitsLine), std::string(kUnreadableLimitsFixLine)};
      continue;
    }
    for (const auto& [uid, policy] : *pass.children) {
      if (uid != d.uid) continue;
      const auto remaining = pass.enforcers->remaining(uid, pass.now);
      out[uid] = spine::lock_info::lock_info(policy.schedule ? &*policy.schedule : nullptr,
                                             policy.budget ? &*policy.budget : nullptr,
                                             remaining ? remaining->opens_in_secs : std::nullopt,
                                             pass.enforcers->used_today(uid, pass.now).value_or(0), pass.now);
      break;
    }
  }
  return out;
}

void thaw_all(tavrin::sys::SystemLayer& system, const ManagedRoster& roster, LockState& state) {
  // Thaws the union of what this process froze and every rostered uid, ignoring thaw errors, then
  // forgets the frozen set, kills any panel and re-enables VT switching.
  std::set<std::uint32_t> uids = state.frozen;
  for (auto uid : roster.uids()) uids.insert(uid);
  for (auto uid : uids) {
    if (auto target = freeze_target(uid)) (void)system.freezer().thaw(*target);
  }
  state.frozen.clear();
  (void)state.kill();
  (void)system.vt_control().set_vt_switching(true);
}

void thaw_unmanaged_slices(tavrin::sys::SystemLayer& system, const fs::path& cgroup_root,
                           const ManagedRoster& roster) {
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop quietly, leaving the remaining slices
  // as they are.
  fs::directory_iterator it(cgroup_root / "user.slice", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string_view name = it->path().filename().native();
    if (!name.starts_with("user-") || !name.ends_with(".slice")) continue;
    // "user-1001.slice" has 15 characters; substr(5, 15 - 11) gives "1001".
    auto uid = text::parse_u32(name.substr(5, name.size() - 5 - 6));
    // Lockable uids are left to the per-pass freeze and thaw logic; only slices of other accounts
    // are thawed, and only when their cgroup.freeze reads "1".
    if (!uid || roster.is_lockable(*uid)) continue;
    auto target = freeze_target(*uid);
    if (!target) continue;
    auto state = tavrin::sys::effects::read_bytes(it->path() / "cgroup.freeze");
    if (!state || text::trim(*state) != "1") continue;
    (void)system.freezer().thaw(*target);
  }
}

void apply_child_decisions(tavrin::sys::SystemLayer& system, const ActingSetup& setup, const DecisionPass& pass,
                           LockState& state) {
  static const std::vector<ChildDecision> kNone;
  static const ManagedRoster kEmpty;
  const auto& decisions = pass.decisions ? *pass.decisions : kNone;
  const auto& roster = pass.roster ? *pass.roster : kEmpty;
  const auto infos = build_lock_infos(pass);

  const ChildDecision* candidate = nullptr;
  std::set<std::uint32_t> locked;
  for (const auto& d : decisions) {
    if (!roster.is_lockable(d.uid)) continue;
    // A locked child's freeze is written on every pass: a thaw written by
    // anyone else lasts until the next pass. The children this process
    // froze are thawed by thaw_released below; every other unlocked
    // child's thaw is written only on the passes that re-assert thaws, so
    // a freeze written by anyone else lasts until the next of those.
    auto target = freeze_target(d.uid);
    if (d.locked) {
      locked.insert(d.uid);
      // Frozen (and so no longer charged) only once the write took: a
      // child whose freeze failed goes on running and being counted.
      if (target && system.freezer().exists(*target)) {
        if (auto r = system.freezer().freeze(*target); !r)
          log_line("tavrind: freeze " + *target + " failed: " + r.error().to_string());
        else
          state.frozen.insert(d.uid);
      }
    } else if (pass.thaw_every_unlocked && !state.frozen.contains(d.uid) && target &&
               system.freezer().exists(*target)) {
      if (auto r = system.freezer().thaw(*target); !r)
        log_line("tavrind: thaw " + *target + " failed: " + r.error().to_string());
    }
    for (const auto& a : d.actions) {
      const auto* warn = std::get_if<schedule::action::Warn>(&a);
      if (!warn) continue;
      // The display is worked out again for each Warn action, so a decision with two warnings
      // looks up the session twice.
      const auto display = display_rule(active_session_x(setup.runner, setup.sessions));
      notify_child(pass.passwd, d.uid, display.display, kWarnTitle,
                   warn->level == schedule::WarnLevel::OneMinute ? kWarnOneBody : kWarnTenBody, setup.runner);
    }
    // If several decisions are both active and locked, the last one in order becomes the panel's
    // candidate.
    if (d.active && d.locked) candidate = &d;
  }
  // The freeze and thaw writes above run whatever pass.mode is; only the panel and VT switching
  // below depend on Enforce.
  thaw_released(system, locked, state);

  if (pass.mode != spine::EnforceMode::Enforce) return;

  if (candidate) {
    // A lock that has become another (limits that can no longer be read, or
    // can again) is put up afresh: the running panel says the old one.
    const auto reason = reason_of(*candidate);
    // Example: the same uid is locked for Budget on both passes and its panel is still running, so
    // the panel is kept. If the reason turns to Malformed, the panel is restarted. A candidate
    // with no reason keeps any running panel for its uid.
    const bool keep = state.child && state.uid == candidate->uid && (!reason || reason == state.reason) &&
                      state.child->try_wait() == process::Child::State::Running;
    if (!keep) {
      (void)state.kill();
      start_panel(setup, pass, *candidate, infos, state);
    }
    (void)system.vt_control().set_vt_switching(false);
    return;
  }

  // Cleared so the next spawn failure, after the lock returns, is logged again.
  state.start_failure_told = false;
  // Read before kill(), because kill() clears on_found_display.
  const bool repairable = state.on_found_display;
  // A heal starts only when a panel was actually running and had been shown on the session's found
  // display.
  if (state.kill() && repairable) {
    state.heal_pending = true;
    state.no_x_passes = 0;
    state.restart_tries = 0;
  }
  (void)system.vt_control().set_vt_switching(true);
  // Runs on every later pass while heal_pending stays set, so one heal can span many passes.
  if (state.heal_pending) heal_stranded_vt(system, setup, state);
}

// An unreadable active tty abandons the heal. With no X server found, passes are counted and a
// display-manager restart follows after kNoXPassesBeforeRestart of them. An active tty that
// matches an X server's VT ends the repair; otherwise the first server's VT is activated.
void heal_stranded_vt(tavrin::sys::SystemLayer& system, const ActingSetup& setup, LockState& state) {
  std::optional<std::string> tty;
  if (auto bytes = tavrin::sys::effects::read_bytes(setup.sessions.tty_active))
    tty = std::string(text::trim(text::from_utf8_lossy(*bytes)));
  std::vector<std::uint32_t> vts;
  for (const auto& args : x_servers(setup.sessions))
    if (auto vt = vt_from_xorg_args(args)) vts.push_back(*vt);

  if (!tty) {
    state.heal_pending = false;
    state.no_x_passes = 0;
    return;
  }
  if (vts.empty()) {
    state.no_x_passes = bump(state.no_x_passes);
    // Logged only on the first pass of a waiting stretch, since the counter equals 1 just once
    // until it is reset.
    if (state.no_x_passes == 1) log_line("tavrind: lock came down but no live X yet — waiting for a greeter");
    if (state.no_x_passes >= kNoXPassesBeforeRestart) restart_display_manager(setup, state);
    return;
  }
  if (tty->starts_with("tty")) {
    // "tty7" parses to 7; a name without the "tty" prefix, or with no number after it, goes
    // straight to the switch below.
    if (auto n = text::parse_u32(std::string_view(*tty).substr(3))) {
      for (auto vt : vts) {
        if (vt == *n) {
          end_repair(state);
          return;
        }
      }
    }
  }
  // Example: the active tty is "tty3" while X runs on vt 7, so vt 7 is activated and the repair
  // ends whatever activate_vt returns.
  log_line("tavrind: display stranded on dead " + *tty + " — switching to vt" + std::to_string(vts.front()));
  (void)system.vt_control().activate_vt(vts.front());
  end_repair(state);
}

void restart_display_manager(const ActingSetup& setup, LockState& state) {
  // Bumped before the attempt, so the count includes this try.
  state.restart_tries = bump(state.restart_tries);
  log_line("tavrind: no X anywhere after the lock came down — restarting the display manager");

  process::Command cmd;
  cmd.program = "systemctl";
  cmd.args = {"restart", std::string(kDisplayManagerUnit)};
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Inherit;

  using Outcome = process::RunResult<process::Output>;
  // The promise is shared with the detached thread, so it stays alive if this function returns
  // after a timeout.
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = done->get_future();
  std::optional<std::string> failure;
  // The waiter below may give up; the thread then finishes on its own and
  // its result is dropped with the promise.
  if (!tavrin::primitives::threads::start_detached("display-manager restart", [done, cmd, &runner = setup.runner] {
        try {
          done->set_value(runner.run(cmd));
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      })) {
    // Not a try: the restart is made once a thread can wait for it.
    state.restart_tries -= 1;
    state.no_x_passes = 0;
    return;
  }
  try {
    // A timeout counts as a failed try even though the restart may still finish later on its
    // thread.
    if (outcome.wait_for(setup.restart_limit) != std::future_status::ready) {
      failure = "tavrind: display-manager restart timed out";
    } else {
      try {
        auto result = outcome.get();
        if (!result) {
          failure = "tavrind: display-manager restart failed: " + result.error().to_string();
        } else if (!result->status.success()) {
          failure = "tavrind: display-manager restart exited " + result->status.to_string();
        }
      } catch (const std::exception& e) {
        failure = std::string("tavrind: display-manager restart task failed: ") + e.what();
      }
    }
  } catch (const std::exception& e) {
    failure = std::string("tavrind: display-manager restart task failed: ") + e.what();
  }

  // Success ends the repair without checking that an X server has come up.
  if (!failure) {
    end_repair(state);
    return;
  }
  log_line(*failure);
  // Once the tries reach kMaxRestartTries the heal is dropped; below that, no_x_passes restarts at
  // 0 so a full wait precedes the next try.
  if (state.restart_tries >= kMaxRestartTries) {
    log_line("tavrind: display manager would not restart after " + std::to_string(state.restart_tries) +
             " tries — giving up on this heal");
    end_repair(state);
  } else {
    state.no_x_passes = 0;
  }
}

// Needs exactly four bytes: a failed open, EOF or read error before four gives nullopt. EINTR is
// retried.
std::optional<std::string> random_challenge(const fs::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[4];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return std::nullopt;
  std::string out;
  // Each byte's low five bits (b & 31, so 0–31) index kChallengeAlphabet, giving one character per
  // byte and a four-character challenge.
  for (unsigned char b : bytes) out.push_back(kChallengeAlphabet[b & 31]);
  return out;
}

// Drops base entries whose name matches a listed name exactly, then appends the vars in order.
// Example: base {"DISPLAY=:0","DISPLAYX=1","DISPLAY"} with DISPLAY=":1" gives
// {"DISPLAYX=1","DISPLAY","DISPLAY=:1"}.
std::vector<std::string> with_vars(std::vector<std::string> base,
                                   const std::vector<std::pair<std::string, std::string>>& vars) {
  std::erase_if(base, [&](const std::string& entry) {
    for (const auto& [name, value] : vars)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    return false;
  });
  for (const auto& [name, value] : vars) base.push_back(name + "=" + value);
  return base;
}

}  // namespace tavrind::runtime
