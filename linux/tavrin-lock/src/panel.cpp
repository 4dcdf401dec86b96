/*
 * Holds the lock panel's state: which text and buttons are on screen, what a key or click does,
 * and the commands a click starts. Panel keeps a main view built from the startup text. A chord
 * key opens either the recovery notice or, when an offline unlock is set up, the code-entry view.
 * Clicks go through perform, which builds an argv, refuses any action for uid 0, logs it and
 * spawns it through Host. The ask command runs in the background, and its end callback stores its
 * status in a shared atomic that poll reads later. Effects of an accepted code or a notice change
 * wait in pending_ until after_draw.
 */
#include "tavrin/lock/panel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <fmt/format.h>

#include "tavrin/lock/text.hpp"

namespace tavrin::lock {

using lock_ui::Action;

// Logout needs a uid and AskMoreTime a user name, and without them no argv is built. Logout first
// writes 0 to the user's cgroup.freeze to thaw the slice, with errors hidden, then execs loginctl;
// the uid is a number, so only digits enter the shell string.
std::optional<std::vector<std::string>> action_argv(Action action, std::optional<std::uint32_t> uid,
                                                    const std::optional<std::string>& user) {
  switch (action) {
    case Action::Logout: {
      if (!uid) return std::nullopt;
      return std::vector<std::string>{
          "/bin/sh", "-c",
          fmt::format("echo 0 > /sys/fs/cgroup/user.slice/user-{0}.slice/cgroup.freeze 2>/dev/null; "
                      "exec loginctl terminate-user {0}",
                      *uid)};
    }
    case Action::Shutdown: return std::vector<std::string>{"systemctl", "poweroff"};
    case Action::Suspend: return std::vector<std::string>{"systemctl", "suspend"};
    case Action::AskMoreTime: {
      if (!user) return std::nullopt;
      return std::vector<std::string>{"runuser", "-u", *user, "--", "tavrin", "ask-for-more", "30"};
    }
  }
  return std::nullopt;
}

// Only these three variables are passed on, each only when it is set.
std::vector<std::string> child_environment(Host& host) {
  std::vector<std::string> out;
  for (const char* name : {"PATH", "LANG", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    if (auto v = host.env(name)) out.push_back(std::string(name) + "=" + *v);
  }
  return out;
}

Performed perform(Host& host, Action action, std::optional<std::uint32_t> uid, bool dry_run, Ended ended) {
  std::optional<std::string> user;
  // The user name is looked up only for the ask; other actions get nullopt.
  if (action == Action::AskMoreTime) user = host.env("TAVRIN_LOCK_USER");
  const auto argv = action_argv(action, uid, user);
  if (!argv) return Performed::Nothing;
  const std::string list = debug_list(*argv);
  // The child's commands never run for the superuser.
  const bool for_root = (action == Action::Logout && uid == 0u) ||
                        (action == Action::AskMoreTime && host.uid_of(*user) == 0u);
  if (for_root) {
    host.log(fmt::format("tavrin-lock: click -> {} ({}) refused: it would act for uid 0",
                         lock_ui::action_name(action), list));
    return Performed::Nothing;
  }
  host.log(fmt::format("tavrin-lock: click -> {} ({}){}", lock_ui::action_name(action), list,
                       dry_run ? " [dry-run]" : ""));
  // A dry run stops after the log line, so nothing is spawned.
  if (dry_run) return Performed::DryRun;
  std::vector<std::string> minimal;
  const std::vector<std::string>* envp = nullptr;
  // Only the ask gets the reduced environment; every other action passes a null environment
  // pointer to Host::spawn.
  if (action == Action::AskMoreTime) {
    minimal = child_environment(host);
    envp = &minimal;
  }
  if (auto r = host.spawn(*argv, envp, std::move(ended)); !r) {
    host.log(fmt::format("tavrin-lock: action {} failed to spawn: {}", list, os_error(r.error())));
    return Performed::SpawnFailed;
  }
  return Performed::Started;
}

// Status 0 means sent, and 3 and 5 each have their own line. Any other status, or nullopt for a
// child ended by a signal, gives the failed line.
std::string_view ask_outcome_line(std::optional<int> exit_status) {
  if (exit_status == 0) return kAskedLine;
  if (exit_status == 3) return kAskNoPhoneLine;
  if (exit_status == 5) return kAskNotRunningLine;
  return kAskFailedLine;
}

// The path comes from TAVRIN_PAUSE_FLAG or the default. Parent directories are created with errors
// ignored, since open reports any real problem. O_NOFOLLOW refuses a symlink as the final
// component. The first write error is kept, a close error counts only if none came before, and the
// result is logged, not returned.
void pause_enforcement(Host& host) {
  const std::string path = host.env("TAVRIN_PAUSE_FLAG").value_or(std::string(kDefaultPauseFlag));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  int err = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
  } else {
    static constexpr char kBody[] = "paused\n";
    std::size_t done = 0;
    while (done < sizeof kBody - 1) {
      const ssize_t n = ::write(fd, kBody + done, sizeof kBody - 1 - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0) {
    host.log(fmt::format("tavrin-lock: enforcement paused ({})", path));
  } else {
    host.log(fmt::format("tavrin-lock: failed to write pause flag {}: {}", path, os_error(err)));
  }
}

// The entry shows eight slots separated by spaces, with underscores for unfilled ones: "123"
// becomes "1 2 3 _ _ _ _ _". A lockout message takes priority over status, where 1 means mismatch
// and 2 means accepted.
LockText unlock_panel_text(const UnlockState& state, Instant now) {
  LockText t;
  t.title = "Unlock code: " + state.challenge;
  t.detail = "Show this code to your guardian.";
  t.lines.emplace_back("In MyTavrin, open ‘Unlock a device’, enter this code,");
  t.lines.emplace_back("then type the 8-digit code it shows here:");
  std::string entry;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) entry += ' ';
    entry += i < state.entered.size() ? state.entered[i] : '_';
  }
  t.lines.push_back(std::move(entry));
  if (state.rate.locked(now)) {
    const auto left = *state.rate.locked_until - now;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Rounds the time left up to whole seconds, so 1.2 seconds left shows as 2s and the count
    // never shows 0 while still locked.
    const long long secs = (ns + 999'999'999) / 1'000'000'000;
    t.lines.push_back(fmt::format("Too many tries — wait {}s", secs));
  } else if (state.status == 1) {
    t.lines.emplace_back("That code didn't match — check MyTavrin.");
  } else if (state.status == 2) {
    t.lines.emplace_back("Unlocking…");
  }
  return t;
}

LockText recovery_notice_text() {
  return LockText{
      "For the administrator",
      "Tavrin is still enforcing limits. To pause it, sign in as the administrator.",
      {"1. Press Log out below to end this session.", "2. Sign in to the administrator account.",
       "3. In a terminal, run sudo tavrin-recovery and choose Pause.", "Press Esc to go back."}};
}

// Gives false unless both are exactly eight bytes long. It ORs the XOR of every byte pair, so the
// loop runs all eight steps wherever the first difference lies.
bool ct_eq(std::string_view expected, std::string_view entered) {
  if (expected.size() != 8 || entered.size() != 8) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^
                                  static_cast<unsigned char>(entered[i]));
  }
  // Keep the compiler from turning the loop back into an early exit.
  volatile unsigned sink = diff;
  return sink == 0;
}

// ---- Panel ------------------------------------------------------------------

Panel::Panel(Host& host, const LockText& startup, std::optional<UnlockState> unlock, bool can_ask,
             std::optional<std::uint32_t> uid, bool dry_run, std::uint16_t width, std::uint16_t height)
    : host_(host),
      main_(startup),
      unlock_(std::move(unlock)),
      can_ask_(can_ask),
      uid_(uid),
      dry_run_(dry_run),
      width_(width),
      height_(height) {
  // The hint is added once to main_, so it stays on the main view for the panel's whole life.
  main_.lines.emplace_back(unlock_ ? kHintUnlock : kHintNotice);
  show_main();
}

// Rebuilds from main_ every time, so ask_line_ is added once and never piles up.
void Panel::show_main() {
  notice_ = false;
  text_ = main_;
  if (ask_line_) text_.lines.push_back(*ask_line_);
  // No second ask while one is on its way.
  buttons_ = lock_ui::button_layout(width_, height_, text_.lines.size(), can_ask_ && !asking_);
}

void Panel::show_unlock(Instant now) {
  text_ = unlock_panel_text(*unlock_, now);
  // The unlock view has no buttons, so a click there matches nothing.
  buttons_.clear();
}

void Panel::show_notice() {
  notice_ = true;
  text_ = recovery_notice_text();
  buttons_ = lock_ui::button_layout(width_, height_, text_.lines.size(), false);
}

// Returns true when the key was used and the panel changed. Without an offline unlock, the chord
// toggles the notice and Escape only leaves the notice.
bool Panel::on_key(const Key& key, Instant now) {
  using K = Key::Kind;
  if (!unlock_) {
    if (key.kind == K::Chord) {
      if (!notice_) {
        show_notice();
        pending_ = Pending::NoticeShown;
      } else {
        show_main();
        pending_ = Pending::NoticeDismissed;
      }
      return true;
    }
    if (key.kind == K::Escape && notice_) {
      show_main();
      pending_ = Pending::NoticeDismissed;
      return true;
    }
    return false;
  }
  UnlockState& st = *unlock_;
  // The chord toggles the entry view and always clears the typed digits and the status line.
  if (key.kind == K::Chord) {
    st.showing = !st.showing;
    st.entered.clear();
    st.status = 0;
    if (st.showing) {
      show_unlock(now);
    } else {
      show_main();
    }
    return true;
  }
  if (!st.showing) return false;
  if (key.kind == K::Escape) {
    st.showing = false;
    st.status = 0;
    st.entered.clear();
    show_main();
    return true;
  }
  // While locked out, any key only refreshes the countdown; digits and Enter are thrown away.
  if (st.rate.locked(now)) {
    show_unlock(now);
    return true;
  }
  switch (key.kind) {
    case K::BackSpace:
      if (!st.entered.empty()) st.entered.pop_back();
      show_unlock(now);
      return true;
    case K::Enter: {
      // Enter with fewer than eight digits is ignored and keeps what was typed.
      if (st.entered.size() != 8) return false;
      if (ct_eq(std::string_view(st.expect.data(), st.expect.size()), st.entered)) {
        st.status = 2;
        // A match resets the whole limiter, including its level.
        st.rate = RateLimit{};
        pending_ = Pending::Accepted;
      } else {
        st.rate.on_fail(now);
        st.status = 1;
      }
      // The typed digits are zeroed before the clear, as from_env does with its copy of the
      // expected code.
      std::fill(st.entered.begin(), st.entered.end(), '\0');
      st.entered.clear();
      show_unlock(now);
      return true;
    }
    case K::Digit:
      // A ninth digit is ignored.
      if (st.entered.size() >= 8) return false;
      st.entered.push_back(key.digit);
      show_unlock(now);
      return true;
    default: return false;
  }
}

// Actions other than the ask start at once and return false, since the view does not change. The
// ask is refused while one is in flight, or after can_ask_ has been turned off by a success.
bool Panel::on_click(Action action) {
  if (action == Action::AskMoreTime && (!can_ask_ || asking_)) return false;
  if (action != Action::AskMoreTime) {
    (void)perform(host_, action, uid_, dry_run_);
    return false;
  }
  // The ask is only said to be sent once the client says it was; the
  // panel goes on drawing and taking keys meanwhile.
  auto result = std::make_shared<AskResult>();
  const Performed done = perform(host_, action, uid_, dry_run_, [result](std::optional<int> status) {
    result->status.store(status ? *status : AskResult::kSignalled, std::memory_order_release);
  });
  switch (done) {
    case Performed::Started:
      asking_ = std::move(result);
      // Clearing asking_since_ makes poll start the wait on its next call rather than at spawn.
      asking_since_.reset();
      ask_line_ = std::string(kAskingLine);
      break;
    // A dry run stands for a client that answered yes, so that the whole
    // way through the panel can be walked without one.
    case Performed::DryRun: ask_ended(0, true); return true;
    case Performed::Nothing:
    case Performed::SpawnFailed: ask_ended(std::nullopt); return true;
  }
  show_main();
  return true;
}

// A success turns the ask button off for good. The main view is rebuilt only if it is the one on
// screen, so the notice and the entry view are not replaced.
void Panel::ask_ended(std::optional<int> exit_status, bool dry_run) {
  asking_.reset();
  ask_line_ = std::string(ask_outcome_line(exit_status));
  if (exit_status == 0) can_ask_ = false;
  if (!dry_run) {
    if (exit_status == 0)
      host_.log("tavrin-lock: ask sent");
    else if (exit_status)
      host_.log(fmt::format("tavrin-lock: ask not sent (exit status {})", *exit_status));
    else
      host_.log("tavrin-lock: ask not sent");
  }
  if (!notice_ && !(unlock_ && unlock_->showing)) show_main();
}

// Returns true when the main view is showing and may have changed, so the caller should redraw.
bool Panel::poll(Instant now) {
  const bool on_main = !notice_ && !(unlock_ && unlock_->showing);
  // An ask given up on that was sent after all: say so, and ask no more.
  if (unanswered_ && !asking_) {
    const int late = unanswered_->status.load(std::memory_order_acquire);
    if (late != AskResult::kRunning) {
      unanswered_.reset();
      if (late == 0) {
        ask_ended(0);
        return on_main;
      }
    }
  }
  if (!asking_) return false;
  const int status = asking_->status.load(std::memory_order_acquire);
  if (status == AskResult::kRunning) {
    if (!asking_since_) asking_since_ = now;
    // kAskWait is counted from the first poll after the ask started.
    if (now - *asking_since_ < kAskWait) return false;
    // A client that hangs must not hold the button for good.
    unanswered_ = std::exchange(asking_, nullptr);
    ask_line_ = std::string(kAskNoAnswerLine);
    host_.log("tavrin-lock: ask got no answer; the button is back");
    if (on_main) show_main();
    return on_main;
  }
  ask_ended(status == AskResult::kSignalled ? std::nullopt : std::optional<int>(status));
  return on_main;
}

void Panel::after_draw() {
  // pending_ is cleared first, so each effect runs once. An accepted code writes the pause flag
  // only outside a dry run, and notice changes are only logged in a dry run.
  const Pending p = std::exchange(pending_, Pending::None);
  switch (p) {
    case Pending::None: break;
    case Pending::Accepted:
      if (dry_run_) {
        host_.log("tavrin-lock: offline unlock accepted [dry-run]");
      } else {
        pause_enforcement(host_);
      }
      break;
    case Pending::NoticeShown:
    case Pending::NoticeDismissed:
      if (dry_run_) {
        host_.log(fmt::format("tavrin-lock: device-only recovery notice {} [dry-run]",
                              p == Pending::NoticeShown ? "shown" : "dismissed"));
      }
      break;
  }
}

// Lets the caller refresh the lockout countdown while the entry view is shown; true means redraw.
bool Panel::refresh(Instant now) {
  if (!unlock_ || !unlock_->showing) return false;
  show_unlock(now);
  return true;
}

}  // namespace tavrin::lock
