/*
 * Exercises the lock panel's behaviour through FakeHost, and through RealHost for what a started
 * program really sees. FakeHost answers environment and user lookups from maps and records every
 * log line and spawn. perform turns a button action into a logged argument list and a spawn, and
 * refuses anything that would act for uid 0. pause_enforcement writes the pause flag, while
 * RateLimit and ct_eq guard the unlock code. Panel tests drive on_key, on_click, poll, refresh and
 * after_draw with explicit instants, so timeouts and lockouts are checked without sleeping. An
 * ask's result returns through the Ended callback FakeHost keeps until a test calls it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "tavrin/lock/panel.hpp"
#include "tavrin/primitives/threads.hpp"
#include "test_util.hpp"

namespace tavrin::lock {
namespace {

using lock_ui::Action;
using namespace std::chrono_literals;

// On spawn, either fails with spawn_error, recording nothing and never calling ended, or records
// the call with its callback so the test decides when and how the program ends.
class FakeHost : public Host {
 public:
  std::map<std::string, std::string> vars;
  // root maps to uid 0, so tests can reach the refusal for uid 0; kid is the ordinary account.
  std::map<std::string, std::uint32_t> users = {{"root", 0}, {"kid", 1000}};
  std::vector<std::string> logs;
  struct Spawned {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;  // nullopt: inherited
    Ended ended;                                  // the test ends the program
  };
  std::vector<Spawned> spawned;
  // A nonzero value makes every spawn fail with this errno.
  int spawn_error = 0;

  std::optional<std::string> env(const char* name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void log(const std::string& line) override { logs.push_back(line); }
  std::expected<void, int> spawn(const std::vector<std::string>& argv, const std::vector<std::string>* envp,
                                 Ended ended) override {
    if (spawn_error) return std::unexpected(spawn_error);
    // A null envp is recorded as nullopt, meaning the child inherits the environment; otherwise
    // the list is copied.
    spawned.push_back({argv, envp ? std::optional(*envp) : std::nullopt, std::move(ended)});
    return {};
  }
  std::optional<std::uint32_t> uid_of(const std::string& user) override {
    auto it = users.find(user);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
};

// The logout command as logged: it writes 0 to the user's cgroup.freeze file with errors
// discarded, then execs loginctl terminate-user for the uid.
const std::string kLogoutList =
    "[\"/bin/sh\", \"-c\", \"echo 0 > /sys/fs/cgroup/user.slice/user-1000.slice/cgroup.freeze 2>/dev/null; "
    "exec loginctl terminate-user 1000\"]";
const std::string kAskList = "[\"runuser\", \"-u\", \"kid\", \"--\", \"tavrin\", \"ask-for-more\", \"30\"]";

TEST(Perform, LogsAndStartsEachAction) {
  // uid is what perform gets for a logout, and user is what TAVRIN_LOCK_USER holds for an ask; an
  // argv of nullopt means nothing may be spawned.
  struct Case {
    const char* what;
    Action action;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> user;
    bool dry_run;
    std::vector<std::string> logs;
    std::optional<std::vector<std::string>> argv;  // nullopt: nothing started
  };
  // A logout needs a uid and an ask needs a user, or nothing is logged or started. root resolves
  // to uid 0 through uid_of and is refused with the reason appended. The uid 0 refusal applies
  // before the dry-run branch, so its line carries no [dry-run].
  const std::vector<Case> cases = {
      {"shut down, dry run", Action::Shutdown, std::nullopt, std::nullopt, true,
       {"tavrin-lock: click -> Shutdown ([\"systemctl\", \"poweroff\"]) [dry-run]"}, std::nullopt},
      {"suspend", Action::Suspend, std::nullopt, std::nullopt, false,
       {"tavrin-lock: click -> Suspend ([\"systemctl\", \"suspend\"])"},
       std::vector<std::string>{"systemctl", "suspend"}},
      {"log out", Action::Logout, 1000u, std::nullopt, false, {"tavrin-lock: click -> Logout (" + kLogoutList + ")"},
       std::vector<std::string>{"/bin/sh", "-c",
                                "echo 0 > /sys/fs/cgroup/user.slice/user-1000.slice/cgroup.freeze 2>/dev/null; "
                                "exec loginctl terminate-user 1000"}},
      {"log out without a uid does nothing", Action::Logout, std::nullopt, std::nullopt, false, {}, std::nullopt},
      {"ask", Action::AskMoreTime, std::nullopt, "kid", false, {"tavrin-lock: click -> AskMoreTime (" + kAskList + ")"},
       std::vector<std::string>{"runuser", "-u", "kid", "--", "tavrin", "ask-for-more", "30"}},
      {"ask without a user does nothing", Action::AskMoreTime, std::nullopt, std::nullopt, false, {}, std::nullopt},
      {"ask for root is refused", Action::AskMoreTime, std::nullopt, "root", false,
       {"tavrin-lock: click -> AskMoreTime ([\"runuser\", \"-u\", \"root\", \"--\", \"tavrin\", \"ask-for-more\", "
        "\"30\"]) refused: it would act for uid 0"},
       std::nullopt},
      {"log out of uid 0 is refused, also in a dry run", Action::Logout, 0u, std::nullopt, true,
       {"tavrin-lock: click -> Logout ([\"/bin/sh\", \"-c\", \"echo 0 > "
        "/sys/fs/cgroup/user.slice/user-0.slice/cgroup.freeze 2>/dev/null; exec loginctl terminate-user 0\"]) "
        "refused: it would act for uid 0"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh host per case, so logs and spawns do not carry over.
    FakeHost host;
    if (c.user) host.vars["TAVRIN_LOCK_USER"] = *c.user;
    perform(host, c.action, c.uid, c.dry_run);
    EXPECT_EQ(host.logs, c.logs) << c.what;
    if (c.argv) {
      ASSERT_EQ(host.spawned.size(), 1u) << c.what;
      EXPECT_EQ(host.spawned[0].argv, *c.argv) << c.what;
    } else {
      EXPECT_TRUE(host.spawned.empty()) << c.what;
    }
  }
}

TEST(Perform, ChildGetsAMinimalEnvironmentOthersInherit) {
  FakeHost host;
  // Holds the two variables the ask's child should get, plus secret and display variables it must
  // not get.
  host.vars = {{"TAVRIN_LOCK_USER", "kid"},        {"PATH", "/fake/bin:/usr/bin"},
               {"LANG", "C.UTF-8"},                {"TAVRIN_LOCK_CHALLENGE", "K7QX"},
               {"XAUTHORITY", "/root/.Xauthority"}, {"DISPLAY", ":0"}};
  perform(host, Action::AskMoreTime, std::nullopt, false);
  perform(host, Action::Shutdown, std::nullopt, false);
  ASSERT_EQ(host.spawned.size(), 2u);
  // The ask's child gets only PATH and LANG, in that order. Shutdown passes no list and inherits
  // everything.
  EXPECT_EQ(host.spawned[0].env, (std::vector<std::string>{"PATH=/fake/bin:/usr/bin", "LANG=C.UTF-8"}));
  EXPECT_EQ(host.spawned[1].env, std::nullopt);
}

TEST(Perform, SpawnFailureIsReportedAndTheRestGoesOn) {
  FakeHost host;
  // With ENOENT from spawn, the click line is logged first, then the failure with its strerror
  // text and errno, and perform returns normally.
  host.spawn_error = ENOENT;
  perform(host, Action::Shutdown, std::nullopt, false);
  ASSERT_EQ(host.logs.size(), 2u);
  EXPECT_EQ(host.logs[1],
            "tavrin-lock: action [\"systemctl\", \"poweroff\"] failed to spawn: No such file or directory (os error 2)");
}

TEST(PauseFlag, WritesThroughMissingDirectoriesButNeverThroughALink) {
  testing::TempDir dir;
  FakeHost host;
  host.vars["TAVRIN_PAUSE_FLAG"] = dir / "run/tavrin/paused";
  // The missing run/tavrin directories under the flag's path are created before the flag is
  // written.
  pause_enforcement(host);
  EXPECT_EQ(testing::read_file(dir / "run/tavrin/paused"), "paused\n");
  EXPECT_EQ(host.logs, (std::vector<std::string>{"tavrin-lock: enforcement paused (" + (dir / "run/tavrin/paused") + ")"}));

  // An existing flag is truncated.
  testing::write_file(dir / "run/tavrin/paused", "something much longer than paused\n");
  pause_enforcement(host);
  EXPECT_EQ(testing::read_file(dir / "run/tavrin/paused"), "paused\n");

  // A symbolic link at the flag's path is not followed.
  testing::write_file(dir / "target", "keep\n");
  // The link's target exists, so a write that followed the link would change target. The expected
  // errno 40 is ELOOP.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  host.logs.clear();
  host.vars["TAVRIN_PAUSE_FLAG"] = dir / "link";
  pause_enforcement(host);
  EXPECT_EQ(testing::read_file(dir / "target"), "keep\n");
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0], "tavrin-lock: failed to write pause flag " + (dir / "link") +
                              ": Too many levels of symbolic links (os error 40)");

  // An empty value is taken as it stands.
  host.logs.clear();
  // An empty path gets no default: opening fails with ENOENT and the log shows the empty path.
  host.vars["TAVRIN_PAUSE_FLAG"] = "";
  pause_enforcement(host);
  EXPECT_EQ(host.logs, (std::vector<std::string>{
                           "tavrin-lock: failed to write pause flag : No such file or directory (os error 2)"}));
}

TEST(RateLimitTest, EveryFifthWrongCodeLocksLonger) {
  // Every fifth failure starts a lockout and resets failures to 0. Lockouts double from 30 s and
  // stop at 300 s: 30, 60, 120, 240, then 480 capped to 300. level counts lockouts and is not
  // reset when one ends.
  RateLimit r;
  Instant t{};
  std::vector<long long> lockouts;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 4; ++i) {
      r.on_fail(t);
      EXPECT_FALSE(r.locked(t));
    }
    r.on_fail(t);
    ASSERT_TRUE(r.locked(t));
    lockouts.push_back(std::chrono::duration_cast<std::chrono::seconds>(*r.locked_until - t).count());
    EXPECT_EQ(r.failures, 0u);
    // locked is false at exactly locked_until, so a lockout covers [start, locked_until).
    t = *r.locked_until;  // the lockout has just ended
    EXPECT_FALSE(r.locked(t));
  }
  EXPECT_EQ(lockouts, (std::vector<long long>{30, 60, 120, 240, 300, 300}));
  EXPECT_EQ(r.level, 6u);
  // A wrong code after a lockout starts a new run of five.
  r.on_fail(t);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_FALSE(r.locked_until);
}

TEST(CtEq, OnlyTwoEqualEightByteCodes) {
  // Only two matching eight-byte strings give true; equal strings of length 7, 9 or 0 are rejected
  // as well.
  EXPECT_TRUE(ct_eq("12345678", "12345678"));
  EXPECT_FALSE(ct_eq("12345678", "12345679"));
  EXPECT_FALSE(ct_eq("12345678", "02345678"));
  EXPECT_FALSE(ct_eq("1234567", "1234567"));
  EXPECT_FALSE(ct_eq("123456789", "123456789"));
  EXPECT_FALSE(ct_eq("", ""));
}

// ---- the panel's screens ------------------------------------------------------

Key digit(char d) { return {Key::Kind::Digit, d}; }
// Only digit keys carry a character; the others carry 0.
const Key kChord{Key::Kind::Chord, 0};
const Key kEnter{Key::Kind::Enter, 0};
const Key kBack{Key::Kind::BackSpace, 0};
const Key kEsc{Key::Kind::Escape, 0};
const Key kOther{Key::Kind::Other, 0};

// t0 is 1000 s after the clock's epoch. startup has a title, a detail and one line, so the main
// panel shows that line and then the hint.
struct PanelFixture : ::testing::Test {
  testing::TempDir dir;
  FakeHost host;
  Instant t0{std::chrono::seconds(1000)};
  LockText startup{"Done for today", "See you tomorrow.", {"Used 2h 0m"}};

  // Points the pause flag into the temp directory and TAVRIN_LOCK_USER at kid, then builds a Panel
  // for a 1920 × 1200 screen with uid 1000. with_code gives it challenge K7QX and expected code
  // 24681357; without it there is no unlock state.
  Panel make(bool with_code, bool can_ask = true, bool dry_run = false) {
    host.vars["TAVRIN_PAUSE_FLAG"] = dir / "paused";
    host.vars["TAVRIN_LOCK_USER"] = "kid";
    std::optional<UnlockState> st;
    if (with_code) st = UnlockState::from_values("K7QX", "24681357");
    return Panel(host, startup, std::move(st), can_ask, 1000u, dry_run, 1920, 1200);
  }
  bool type(Panel& p, std::string_view digits, Instant at) {
    bool changed = false;
    // on_key is called before the ||, so no key is skipped once changed is true; the result says
    // whether any key asked for a redraw.
    for (char d : digits) changed = p.on_key(digit(d), at) || changed;
    return changed;
  }
  static const std::string& last_line(const Panel& p) { return p.text().lines.back(); }
};

TEST_F(PanelFixture, MainPanelHasTheHintAndTheButtons) {
  Panel a = make(true);
  // The main panel's lines are the startup line plus the hint, so its buttons are the two-line
  // layout with the ask button.
  EXPECT_EQ(a.text().lines, (std::vector<std::string>{"Used 2h 0m", std::string(kHintUnlock)}));
  EXPECT_EQ(a.buttons(), lock_ui::button_layout(1920, 1200, 2, true));
  Panel b = make(false, false);
  EXPECT_EQ(b.text().lines.back(), kHintNotice);
  EXPECT_EQ(b.buttons().size(), 3u);
}

TEST_F(PanelFixture, CorrectCodeShowsUnlockingThenWritesTheFlag) {
  Panel p = make(true);
  // A digit before the chord returns false and is not kept.
  EXPECT_FALSE(p.on_key(digit('2'), t0));  // hidden unlock panel takes nothing
  ASSERT_TRUE(p.on_key(kChord, t0));
  EXPECT_EQ(p.text().title, "Unlock code: K7QX");
  EXPECT_EQ(p.text().detail, "Show this code to your guardian.");
  EXPECT_TRUE(p.buttons().empty());
  // Eight slots, one per digit, filled from the left.
  EXPECT_EQ(last_line(p), "_ _ _ _ _ _ _ _");
  EXPECT_TRUE(type(p, "2468135", t0));
  EXPECT_EQ(last_line(p), "2 4 6 8 1 3 5 _");
  EXPECT_FALSE(p.on_key(kEnter, t0));  // seven digits: nothing
  EXPECT_TRUE(p.on_key(digit('7'), t0));
  EXPECT_FALSE(p.on_key(digit('9'), t0));  // a ninth digit is ignored
  EXPECT_EQ(last_line(p), "2 4 6 8 1 3 5 7");
  ASSERT_TRUE(p.on_key(kEnter, t0));
  // Status 2 marks an accepted code; the entry line is cleared and "Unlocking…" is appended below
  // it.
  EXPECT_EQ(p.unlock()->status, 2);
  EXPECT_EQ(last_line(p), "Unlocking…");
  EXPECT_EQ(p.text().lines[2], "_ _ _ _ _ _ _ _");
  EXPECT_FALSE(testing::exists(dir / "paused"));  // only after drawing
  // The flag is written only here, once the frame showing "Unlocking…" has been drawn.
  p.after_draw();
  EXPECT_EQ(testing::read_file(dir / "paused"), "paused\n");
  EXPECT_EQ(host.logs.back(), "tavrin-lock: enforcement paused (" + (dir / "paused") + ")");
}

TEST_F(PanelFixture, WrongCodesLockOutAndTheCountdownFalls) {
  Panel p = make(true);
  p.on_key(kChord, t0);
  // Four wrong codes each show the mismatch line without locking.
  for (int i = 0; i < 4; ++i) {
    type(p, "11111111", t0);
    ASSERT_TRUE(p.on_key(kEnter, t0));
    EXPECT_EQ(last_line(p), "That code didn't match — check MyTavrin.");
  }
  type(p, "11111111", t0);
  p.on_key(kEnter, t0);
  EXPECT_EQ(last_line(p), "Too many tries — wait 30s");
  // During the lockout digits and Enter are not taken, but the screen refreshes.
  EXPECT_TRUE(p.on_key(digit('2'), t0 + 10500ms));
  EXPECT_EQ(p.text().lines[2], "_ _ _ _ _ _ _ _");
  // Remaining time rounds up: 19.5 s shows as 20s, and below, 0.001 s shows as 1s.
  EXPECT_EQ(last_line(p), "Too many tries — wait 20s");
  EXPECT_TRUE(p.refresh(t0 + 29999ms));
  EXPECT_EQ(last_line(p), "Too many tries — wait 1s");
  // The chord hides and shows it again; the countdown is still there.
  EXPECT_TRUE(p.on_key(kChord, t0 + 20s));
  EXPECT_EQ(p.text().title, "Done for today");
  // With the unlock panel hidden, refresh has nothing to redraw and returns false.
  EXPECT_FALSE(p.refresh(t0 + 20s));
  EXPECT_TRUE(p.on_key(kChord, t0 + 21s));
  // 21 s into a 30 s lockout leaves 9s.
  EXPECT_EQ(last_line(p), "Too many tries — wait 9s");
  // After it the correct code is taken and resets the limiter.
  const Instant after = t0 + 30s;
  EXPECT_TRUE(type(p, "24681357", after));
  p.on_key(kEnter, after);
  EXPECT_EQ(p.unlock()->status, 2);
  // Acceptance resets the limiter to its default state.
  EXPECT_EQ(p.unlock()->rate, RateLimit{});
  // after_draw was not called, so no flag is written yet.
  EXPECT_FALSE(testing::exists(dir / "paused"));
}

TEST_F(PanelFixture, BackSpaceEscapeAndOtherKeys) {
  Panel p = make(true);
  p.on_key(kChord, t0);
  EXPECT_TRUE(p.on_key(kBack, t0));  // nothing typed: drawn again
  EXPECT_EQ(last_line(p), "_ _ _ _ _ _ _ _");
  type(p, "123", t0);
  EXPECT_TRUE(p.on_key(kBack, t0));
  EXPECT_EQ(last_line(p), "1 2 _ _ _ _ _ _");
  // An unrecognised key changes nothing and returns false.
  EXPECT_FALSE(p.on_key(kOther, t0));
  type(p, "345678", t0);
  p.on_key(kEnter, t0);  // wrong
  // Status 1 marks a wrong code.
  EXPECT_EQ(p.unlock()->status, 1);
  ASSERT_TRUE(p.on_key(kEsc, t0));
  EXPECT_EQ(p.text().title, "Done for today");
  EXPECT_FALSE(p.unlock()->showing);
  EXPECT_EQ(p.unlock()->rate.failures, 1u);  // kept
  p.on_key(kChord, t0);
  EXPECT_EQ(p.text().lines.size(), 3u);  // status cleared on show
}

TEST_F(PanelFixture, DryRunAcceptsWithoutWriting) {
  // In a dry run, acceptance logs one line and after_draw writes no flag.
  Panel p = make(true, true, true);
  p.on_key(kChord, t0);
  type(p, "24681357", t0);
  p.on_key(kEnter, t0);
  p.after_draw();
  EXPECT_EQ(host.logs, (std::vector<std::string>{"tavrin-lock: offline unlock accepted [dry-run]"}));
  EXPECT_FALSE(testing::exists(dir / "paused"));
}

TEST_F(PanelFixture, WithoutACodeTheChordShowsTheAdministratorNotice) {
  // With no unlock state, the chord shows the recovery notice. Digits are ignored there, and Esc
  // returns to the main panel with the ask button and three row buttons. Each showing and each
  // dismissal is logged once after_draw runs.
  Panel p = make(false, true, true);
  EXPECT_FALSE(p.on_key(kEsc, t0));  // nothing to go back from
  ASSERT_TRUE(p.on_key(kChord, t0));
  p.after_draw();
  EXPECT_EQ(p.text(), recovery_notice_text());
  // The notice lays out four lines and no ask button.
  EXPECT_EQ(p.buttons(), lock_ui::button_layout(1920, 1200, 4, false));
  EXPECT_FALSE(p.on_key(digit('1'), t0));
  ASSERT_TRUE(p.on_key(kEsc, t0));
  p.after_draw();
  EXPECT_EQ(p.text().title, "Done for today");
  EXPECT_EQ(p.buttons().size(), 4u);
  ASSERT_TRUE(p.on_key(kChord, t0));
  p.after_draw();
  ASSERT_TRUE(p.on_key(kChord, t0));
  p.after_draw();
  EXPECT_EQ(host.logs, (std::vector<std::string>{"tavrin-lock: device-only recovery notice shown [dry-run]",
                                                 "tavrin-lock: device-only recovery notice dismissed [dry-run]",
                                                 "tavrin-lock: device-only recovery notice shown [dry-run]",
                                                 "tavrin-lock: device-only recovery notice dismissed [dry-run]"}));
}

// The notice names the recovery program that is installed: there is no menu
// entry to open.
TEST(RecoveryNotice, NamesTheProgramThatIsInstalled) {
  std::string all;
  for (const auto& l : recovery_notice_text().lines) all += l + "\n";
  EXPECT_NE(all.find("sudo tavrin-recovery"), std::string::npos) << all;
  EXPECT_EQ(all.find("Menu"), std::string::npos) << all;
}

// The ask is said to be sent only once the client's exit status says so;
// until then the panel shows that it is on its way and offers no second ask.
TEST_F(PanelFixture, AskingSaysAskedOnlyWhenTheClientSentIt) {
  Panel p = make(true);
  // In a live run, on_click returns true and the status line says the ask is on its way. The
  // layout then has three lines and no ask button.
  ASSERT_TRUE(p.on_click(Action::AskMoreTime));
  EXPECT_EQ(p.text().lines.back(), kAskingLine);
  EXPECT_EQ(p.buttons(), lock_ui::button_layout(1920, 1200, 3, false));
  EXPECT_FALSE(p.on_click(Action::AskMoreTime));  // no second ask while one runs
  ASSERT_EQ(host.spawned.size(), 1u);
  // poll reports nothing while the client is still running.
  EXPECT_FALSE(p.poll(t0));
  // It ends while the unlock panel is up: the main panel shows it later.
  p.on_key(kChord, t0);
  // The client ends with status 0 while the unlock panel shows, so poll has nothing to redraw yet.
  host.spawned[0].ended(0);
  EXPECT_FALSE(p.poll(t0));
  EXPECT_EQ(p.text().title, "Unlock code: K7QX");
  p.on_key(kChord, t0);
  // Showing the main panel again picks up the result: the asked line replaces the asking line.
  EXPECT_EQ(p.text().lines.back(), kAskedLine);
  EXPECT_FALSE(p.can_ask());
  EXPECT_EQ(p.buttons(), lock_ui::button_layout(1920, 1200, 3, false));
  EXPECT_FALSE(p.on_click(Action::AskMoreTime));
  EXPECT_EQ(std::count(p.text().lines.begin(), p.text().lines.end(), std::string(kAskedLine)), 1);
  EXPECT_EQ(host.logs.back(), "tavrin-lock: ask sent");
  // Shutdown still spawns, but on_click returns false for it.
  EXPECT_FALSE(p.on_click(Action::Shutdown));
  EXPECT_EQ(host.spawned.size(), 2u);
}

TEST_F(PanelFixture, AnAskThatWasNotSentSaysSoAndKeepsTheButton) {
  // A nonzero spawn_error means runuser never starts; a status of nullopt means the client ended
  // without an exit status.
  struct Case {
    const char* what;
    int spawn_error;
    std::optional<int> status;  // how the client ended
    std::string_view line;
    const char* log;
  };
  // Exit statuses 3 and 5 get their own lines. 127, a signal and a failed spawn share the generic
  // failure line, and the exit status is logged only when there is one.
  const Case cases[] = {
      {"no client installed (runuser: 127)", 0, 127, kAskFailedLine, "tavrin-lock: ask not sent (exit status 127)"},
      {"no phone paired", 0, 3, kAskNoPhoneLine, "tavrin-lock: ask not sent (exit status 3)"},
      {"no daemon", 0, 5, kAskNotRunningLine, "tavrin-lock: ask not sent (exit status 5)"},
      {"ended by a signal", 0, std::nullopt, kAskFailedLine, "tavrin-lock: ask not sent"},
      {"runuser cannot be started", ENOENT, std::nullopt, kAskFailedLine, "tavrin-lock: ask not sent"},
  };
  for (const auto& c : cases) {
    // A fresh host per case, so spawned and logs start empty.
    host = FakeHost{};
    host.spawn_error = c.spawn_error;
    Panel p = make(false);
    ASSERT_TRUE(p.on_click(Action::AskMoreTime)) << c.what;
    // A failed spawn sets the failure line inside on_click. A started one waits for ended and then
    // for exactly one poll that returns true.
    if (!c.spawn_error) {
      ASSERT_EQ(host.spawned.size(), 1u) << c.what;
      EXPECT_FALSE(p.poll(t0)) << c.what;
      host.spawned[0].ended(c.status);
      ASSERT_TRUE(p.poll(t0)) << c.what;
      EXPECT_FALSE(p.poll(t0)) << c.what;
    }
    EXPECT_EQ(p.text().lines.back(), c.line) << c.what;
    EXPECT_EQ(host.logs.back(), c.log) << c.what;
    EXPECT_TRUE(p.can_ask()) << c.what;
    EXPECT_EQ(p.buttons(), lock_ui::button_layout(1920, 1200, 3, true)) << c.what;
    // Asking again replaces the line rather than adding one.
    host.spawn_error = 0;
    ASSERT_TRUE(p.on_click(Action::AskMoreTime)) << c.what;
    // The startup line, the hint and one status line: the new ask replaces the old status line.
    EXPECT_EQ(p.text().lines.size(), 3u) << c.what;
    EXPECT_EQ(p.text().lines.back(), kAskingLine) << c.what;
    host.spawned.back().ended(0);
    ASSERT_TRUE(p.poll(t0)) << c.what;
    EXPECT_EQ(p.text().lines.back(), kAskedLine) << c.what;
    EXPECT_FALSE(p.can_ask()) << c.what;
  }
}

// A client that never answers does not hold the panel at "Sending your
// ask…": after kAskWait the panel says it got no answer and gives the
// button back; a late success still counts.
TEST_F(PanelFixture, AnAskThatHangsGivesTheButtonBack) {
  Panel p = make(false);
  ASSERT_TRUE(p.on_click(Action::AskMoreTime));
  EXPECT_FALSE(p.poll(t0));
  // One second before kAskWait the panel still shows the asking line.
  EXPECT_FALSE(p.poll(t0 + kAskWait - std::chrono::seconds(1)));
  EXPECT_EQ(p.text().lines.back(), kAskingLine);
  ASSERT_TRUE(p.poll(t0 + kAskWait));
  EXPECT_EQ(p.text().lines.back(), kAskNoAnswerLine);
  EXPECT_TRUE(p.can_ask());
  EXPECT_EQ(p.buttons(), lock_ui::button_layout(1920, 1200, 3, true));
  // poll returns true once per change; nothing is new at twice kAskWait.
  EXPECT_FALSE(p.poll(t0 + kAskWait * 2));
  // The hung one is sent after all.
  host.spawned[0].ended(0);
  // A success after the timeout still counts: the asked line replaces the no-answer line and the
  // button goes away.
  ASSERT_TRUE(p.poll(t0 + kAskWait * 3));
  EXPECT_EQ(p.text().lines.back(), kAskedLine);
  EXPECT_FALSE(p.can_ask());
  EXPECT_EQ(std::count(p.text().lines.begin(), p.text().lines.end(), std::string(kAskNoAnswerLine)), 0);
}

TEST_F(PanelFixture, ADryRunAskStandsForOneThatWasSent) {
  // A dry-run ask spawns nothing and goes straight to the asked line.
  Panel p = make(true, true, true);
  ASSERT_TRUE(p.on_click(Action::AskMoreTime));
  EXPECT_TRUE(host.spawned.empty());
  EXPECT_EQ(p.text().lines.back(), kAskedLine);
  EXPECT_FALSE(p.can_ask());
}

// The real host reports how each program ended, from its reaping thread.
TEST(RealHostSpawn, TellsHowTheProgramEnded) {
  RealHost host;
  struct Case {
    std::string script;
    std::optional<int> status;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", std::nullopt}};
  for (const auto& c : cases) {
    // -100 means the callback has not run yet; -1, stored below, means the program ended without
    // an exit status.
    auto got = std::make_shared<std::atomic<int>>(-100);
    ASSERT_TRUE(host.spawn({"/bin/sh", "-c", c.script}, nullptr, [got](std::optional<int> s) { got->store(s ? *s : -1); }));
    // Waits up to 1000 × 10 ms for the reaping thread to report.
    for (int i = 0; i < 1000 && got->load() == -100; ++i) ::usleep(10000);
    EXPECT_EQ(got->load(), c.status.value_or(-1)) << c.script;
  }
  // Nothing to call: the program is still reaped.
  EXPECT_TRUE(host.spawn({"/bin/true"}, nullptr, {}));
}

// With no thread to reap it, no program is started: the action is refused
// with EAGAIN and the panel goes on.
TEST(RealHostSpawn, NoThreadToReapStartsNothing) {
  testing::TempDir dir;
  const std::string mark = dir.path() + "/ran";
  RealHost host;
  {
    // While refuse is alive, spawn fails with EAGAIN, the callback is never called and the script
    // never runs, so ran is never created.
    const tavrin::primitives::threads::RefuseStarts refuse;
    bool told = false;
    auto r = host.spawn({"/bin/sh", "-c", "touch " + mark}, nullptr, [&told](std::optional<int>) { told = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EAGAIN);
    EXPECT_FALSE(told);
  }
  // Started once a thread can be: the same program runs and is reaped.
  auto got = std::make_shared<std::atomic<int>>(-100);
  // Once refuse is destroyed, the same kind of call starts the program and reports status 0.
  ASSERT_TRUE(host.spawn({"/bin/sh", "-c", "touch " + mark + ".after"}, nullptr,
                         [got](std::optional<int> s) { got->store(s ? *s : -1); }));
  for (int i = 0; i < 1000 && got->load() == -100; ++i) ::usleep(10000);
  EXPECT_EQ(got->load(), 0);
  EXPECT_TRUE(testing::exists(dir / "ran.after"));
  EXPECT_FALSE(testing::exists(dir / "ran"));
}

// The real host: what a started program sees of the panel's environment and
// of its terminal. Each action leads a session of its own (the sixth field of
// its stat) with its streams on /dev/null, so that the child's account, which
// runuser becomes, never holds a terminal of ours.
TEST(RealHostSpawn, TheExpectedCodeNeverReachesAStartedProgram) {
  testing::TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  // $0 expands inside each script, so each fake writes files named after itself.
  const std::string out = dir.path() + "/$(basename \"$0\")";
  // The shell's streams are read before any of its own redirections.
  const std::string dump = "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "set -- $(cat /proc/$$/stat)\n{ [ \"$6\" = $$ ] && echo leader; echo \"$fds\"; } > \"" +
                           out + ".session\"\nenv > \"" + out + ".env\"\n";
  // The script records "leader" when field 6 of /proc/$$/stat, the session id, equals the shell's
  // pid. It then records where fds 0, 1 and 2 point, and writes the whole environment.
  testing::write_file(dir / "bin/runuser", dump, 0755);
  testing::write_file(dir / "bin/systemctl", dump, 0755);

  const char* old_path = std::getenv("PATH");
  // Falls back to a plain PATH when none is set.
  const std::string saved_path = old_path ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (dir / "bin:" + saved_path).c_str(), 1);
  ::setenv("TAVRIN_LOCK_CHALLENGE", "K7QX", 1);
  ::setenv("TAVRIN_LOCK_UNLOCK_EXPECT", "24681357", 1);
  ::setenv("TAVRIN_LOCK_USER", "kid", 1);
  ::setenv("TAVRIN_LOCK_SOMETHING", "x", 1);
  // The unlock state is read from the environment before any spawn. The checks below expect the
  // code in no child's environment, even though systemctl's environment keeps
  // TAVRIN_LOCK_SOMETHING.
  auto st = UnlockState::from_env();
  ASSERT_TRUE(st);

  RealHost host;
  (void)perform(host, Action::AskMoreTime, std::nullopt, false);
  (void)perform(host, Action::Shutdown, std::nullopt, false);
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("TAVRIN_LOCK_CHALLENGE");
  ::unsetenv("TAVRIN_LOCK_USER");
  ::unsetenv("TAVRIN_LOCK_SOMETHING");

  for (const char* f : {"runuser.env", "systemctl.env"}) {
    bool present = false;
    // Children run on their own, so this waits up to 200 × 20 ms for a non-empty file.
    for (int i = 0; i < 200 && !present; ++i) {
      present = testing::exists(dir / f) && !testing::read_file(dir / f).empty();
      if (!present) ::usleep(20000);
    }
    ASSERT_TRUE(present) << f;
    EXPECT_EQ(testing::read_file(dir / f).find("24681357"), std::string::npos) << f;
  }
  for (const char* f : {"runuser.session", "systemctl.session"})
    EXPECT_EQ(testing::read_file(dir / f), "leader\n/dev/null\n/dev/null\n/dev/null\n") << f;
  const std::string child = testing::read_file(dir / "runuser.env");
  EXPECT_EQ(child.find("TAVRIN_"), std::string::npos) << child;
  // The ask's child keeps the panel's PATH with the fake bin first but no TAVRIN_ variable;
  // systemctl inherits and so still sees TAVRIN_LOCK_SOMETHING.
  EXPECT_NE(child.find("PATH=" + dir.path() + "/bin:"), std::string::npos) << child;
  EXPECT_NE(testing::read_file(dir / "systemctl.env").find("TAVRIN_LOCK_SOMETHING=x"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::lock
