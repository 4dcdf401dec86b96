#pragma once
// What the panel does: its buttons, the key chord, the offline unlock and
// the screens it shows. No X here; the event loop feeds keys and clicks.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/lock/inputs.hpp"
#include "tavrin/lock/lock_ui.hpp"

namespace tavrin::lock {

// How a started program ended: its exit status, or none when a signal
// ended it or it could not be waited for.
using Ended = std::function<void(std::optional<int> exit_status)>;

// The outside world of the panel's actions.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<std::string> env(const char* name) = 0;
  virtual void log(const std::string& line) = 0;
  // Starts argv[0] (found on the search path unless it holds a '/') with the
  // given environment, or the panel's own when `envp` is null. The child is
  // reaped in the background. It leads a session of its own with its
  // standard streams on /dev/null: an action may become the child's account
  // (runuser), and nothing it runs may reach a terminal of ours. The error
  // is an errno value. `ended`, when given, is called on the reaping thread
  // once the program has ended.
  virtual std::expected<void, int> spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>* envp, Ended ended) = 0;
  // The uid of a login name, when it exists.
  virtual std::optional<std::uint32_t> uid_of(const std::string& user) = 0;
};

// The real one: process environment, standard error, posix_spawn, the
// password database.
class RealHost final : public Host {
 public:
  std::optional<std::string> env(const char* name) override;
  void log(const std::string& line) override;
  std::expected<void, int> spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>* envp, Ended ended) override;
  std::optional<std::uint32_t> uid_of(const std::string& user) override;
};

inline constexpr std::string_view kDefaultPauseFlag = "/run/tavrin/paused";
inline constexpr std::string_view kAskedLine = "Asked! Your guardian will see it shortly.";
inline constexpr std::string_view kAskingLine = "Sending your ask…";
inline constexpr std::string_view kAskNoPhoneLine = "Couldn't send the ask: no phone is connected to this computer.";
inline constexpr std::string_view kAskNotRunningLine =
    "Couldn't send the ask: Tavrin isn't running on this computer right now.";
inline constexpr std::string_view kAskFailedLine = "Couldn't send the ask — talk to your guardian instead.";
inline constexpr std::string_view kAskNoAnswerLine =
    "The ask got no answer, so it may not have been sent. You can try again.";
// How long an ask may go unanswered before the panel gives the button back.
inline constexpr std::chrono::seconds kAskWait{20};
inline constexpr std::string_view kHintUnlock = "Parent: press Ctrl+Alt+Shift+Q to unlock with MyTavrin.";
inline constexpr std::string_view kHintNotice =
    "Parent: press Ctrl+Alt+Shift+Q for administrator options.";

// The argument list of an action; nullopt when it has nothing to run (no
// uid for Logout, no user for AskMoreTime).
std::optional<std::vector<std::string>> action_argv(lock_ui::Action action,
                                                    std::optional<std::uint32_t> uid,
                                                    const std::optional<std::string>& user);

// The environment that a program run as the child gets: only PATH, LANG and
// DBUS_SYSTEM_BUS_ADDRESS, when set.
std::vector<std::string> child_environment(Host& host);

// What became of an action: nothing to run (or refused), only logged (dry
// run), started, or not started.
enum class Performed { Nothing, DryRun, Started, SpawnFailed };
Performed perform(Host& host, lock_ui::Action action, std::optional<std::uint32_t> uid, bool dry_run,
                  Ended ended = {});

// The line the panel shows for an ask that ended with this status (none:
// ended by a signal): the ask client's 0 is sent, 3 no phone paired, 5 no
// daemon running.
std::string_view ask_outcome_line(std::optional<int> exit_status);
void pause_enforcement(Host& host);

LockText unlock_panel_text(const UnlockState& state, Instant now);
LockText recovery_notice_text();

// Equal 8-byte codes, compared without an early exit.
bool ct_eq(std::string_view expected, std::string_view entered);

// A key press, already classified from the keycode and modifiers.
struct Key {
  enum class Kind { Chord, Digit, Enter, BackSpace, Escape, Other };
  Kind kind = Kind::Other;
  char digit = 0;
};

// The panel's screens and their changes.
class Panel {
 public:
  Panel(Host& host, const LockText& startup, std::optional<UnlockState> unlock, bool can_ask,
        std::optional<std::uint32_t> uid, bool dry_run, std::uint16_t width, std::uint16_t height);

  // What is on screen now.
  const LockText& text() const { return text_; }
  const std::vector<lock_ui::Button>& buttons() const { return buttons_; }

  // True when the screen changed: draw it, then call after_draw().
  bool on_key(const Key& key, Instant now);
  bool on_click(lock_ui::Action action);
  void after_draw();
  // Takes in how a running ask ended, or that it has gone unanswered for
  // kAskWait (counted from the first poll after it started); true when that
  // changed the screen. Called from the event loop while it waits for events.
  bool poll(Instant now);
  // The idle refresh: the unlock panel again for `now`; true when it is showing.
  bool refresh(Instant now);

  const std::optional<UnlockState>& unlock() const { return unlock_; }
  const LockText& main_text() const { return main_; }
  bool can_ask() const { return can_ask_; }
  bool notice_up() const { return notice_; }

 private:
  enum class Pending { None, Accepted, NoticeShown, NoticeDismissed };
  // A running ask's exit status, written by the reaping thread.
  struct AskResult {
    static constexpr int kRunning = -2;
    static constexpr int kSignalled = -1;
    std::atomic<int> status{kRunning};
  };
  void show_main();
  void ask_ended(std::optional<int> exit_status, bool dry_run = false);
  void show_unlock(Instant now);
  void show_notice();

  Host& host_;
  LockText main_;
  std::optional<UnlockState> unlock_;
  bool can_ask_;
  std::optional<std::uint32_t> uid_;
  bool dry_run_;
  std::uint16_t width_;
  std::uint16_t height_;
  bool notice_ = false;
  Pending pending_ = Pending::None;
  std::shared_ptr<AskResult> asking_;   // while an ask runs
  std::optional<Instant> asking_since_;  // the first poll that saw it running
  std::shared_ptr<AskResult> unanswered_;  // an ask given up on, which may yet end well
  std::optional<std::string> ask_line_;  // the ask's state, under the main panel's lines
  LockText text_;
  std::vector<lock_ui::Button> buttons_;
};

}  // namespace tavrin::lock
