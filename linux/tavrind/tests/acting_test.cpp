#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "env_var.hpp"
#include "fake_bin.hpp"
#include "fake_proc.hpp"
#include "tavrin/crypto/unlock_code.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrind/runtime/lock.hpp"
#include "test_system.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
namespace schedule = tavrin::schedule;
using runtime::LockState;
using tavrin::spine::ChildDecision;
using tavrin::spine::EnforceMode;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using testing::EnvVar;
using testing::FakeBin;
using testing::FakeProc;
using testing::FakeProcess;
using testing::TestSystem;

constexpr unsigned long kActivate = 0x5606, kLockSwitch = 0x560B, kUnlockSwitch = 0x560C;

const std::string kPasswd =
    "root:x:0:0::/root:/bin/sh\n"
    "kid:x:1001:1001::/home/kid:/bin/sh\n"
    "sis:x:1002:1002::/home/sis:/bin/sh\n"
    "boss:x:1500:1500::/home/boss:/bin/sh\n";
const std::string kGroup = "sudo:x:27:boss\ntavrin-managed:x:900:kid,sis,boss\n";

ChildDecision decision(std::uint32_t uid, bool locked, bool active,
                       std::optional<schedule::LockReason> reason = std::nullopt,
                       std::vector<schedule::EnforcerAction> actions = {}) {
  ChildDecision d;
  d.uid = uid;
  d.locked = locked;
  d.active = active;
  d.reason = reason;
  d.actions = std::move(actions);
  return d;
}

// A scratch machine: fake programs, a fake /proc, the test system layer and
// a stand-in panel that writes its environment to panel.<pid>.env.
struct Machine {
  FakeBin bin;
  process::RealProcessRunner runner{bin.env()};
  TestSystem sys{runner};
  FakeProc proc;
  runtime::ActingSetup setup{runner};
  ManagedRoster roster = ManagedRoster::from_system(kPasswd, kGroup);
  LockState state;
  bool thaw_every_unlocked = false;  // what the loop sets on full passes
  EnvVar no_display{"TAVRIN_DISPLAY", nullptr};

  Machine() {
    // The seat's active session c1, on display :0 as logind records it.
    bin.add_answers("loginctl", {{"show-seat seat0 --property=ActiveSession --value", "c1"},
                                 {"show-session c1 --property=Display --value", ":0"}});
    bin.add("runuser", "");
    bin.add("systemctl", "exit 1");
    bin.add("tavrin", "");  // the ask client, which the panel's ask needs
    setup.sessions.proc = proc.root();
    setup.sessions.tty_active = sys.dir() / "active";
    spit(setup.sessions.tty_active, "tty1\n");
    setup.lock_bin = TAVRIN_ENV_DUMP;
    setup.base_env = bin.env({"TAVRIN_ENV_DUMP_DIR=" + bin.dir().string(), "DISPLAY=:77", "XAUTHORITY=/old"});
    setup.restart_limit = std::chrono::seconds(10);
    sys.add_slice(1001);
    sys.add_slice(1002);
    sys.add_slice(1500);
  }
  ~Machine() { state.kill(); }

  // One pass; returns what it printed.
  std::string pass(const std::vector<ChildDecision>& ds, EnforceMode mode = EnforceMode::Enforce,
                   bool broker = false, std::optional<tavrin::crypto::Bytes32> key = std::nullopt,
                   const std::string& passwd = kPasswd) {
    runtime::DecisionPass p;
    p.passwd = passwd;
    p.decisions = &ds;
    p.roster = &roster;
    p.mode = mode;
    p.has_broker = broker;
    p.conversation_key = key;
    p.thaw_every_unlocked = thaw_every_unlocked;
    ::testing::internal::CaptureStderr();
    runtime::apply_child_decisions(sys, setup, p, state);
    return ::testing::internal::GetCapturedStderr();
  }

  pid_t panel_pid() const { return state.child ? state.child->pid() : -1; }

  // The panel's environment: the variables the daemon sets, in order.
  std::vector<std::string> panel_env(pid_t pid) const {
    const fs::path f = bin.dir() / ("panel." + std::to_string(pid) + ".env");
    for (int i = 0; i < 500 && !fs::exists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    const std::string all = slurp(f);
    std::size_t pos = 0;
    for (std::size_t nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1) {
      const std::string line = all.substr(pos, nul - pos);
      for (const char* name : {"DISPLAY=", "TAVRIN_LOCK_", "XAUTHORITY="})
        if (line.starts_with(name)) out.push_back(line);
    }
    return out;
  }
  std::string env_value(pid_t pid, const std::string& name) const {
    for (const auto& v : panel_env(pid))
      if (v.starts_with(name + "=")) return v.substr(name.size() + 1);
    return "<unset>";
  }
};

constexpr std::string_view kFallback =
    "tavrind: active display resolution failed (no Xorg on the active VT) — falling back to TAVRIN_DISPLAY\n";

TEST(Acting, PanelOverPasses) {
  Machine m;
  const auto budget = schedule::LockReason::Budget;

  // Start: a panel for the active locked child; switching forbidden.
  auto out = m.pass({decision(1001, true, true, budget), decision(1002, false, false)});
  EXPECT_EQ(out, kFallback);  // the display probe, nothing else
  const pid_t first = m.panel_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(m.state.uid, 1001u);
  EXPECT_EQ(m.sys.freeze_state(1001), "1");
  EXPECT_EQ(m.sys.freeze_state(1002), "0");
  EXPECT_EQ(m.env_value(first, "TAVRIN_LOCK_TITLE"), "Time's up for today");
  EXPECT_EQ(m.sys.ioctls().take(), (std::vector<std::pair<unsigned long, unsigned long>>{{kLockSwitch, 0}}));

  // Keep: the same child still locked, the panel running.
  out = m.pass({decision(1001, true, true)});
  EXPECT_EQ(out, "");
  EXPECT_EQ(m.panel_pid(), first);
  EXPECT_EQ(m.sys.ioctls().take().size(), 1u);

  // Killed from outside: a new panel; the lock's reason is gone now.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.pass({decision(1001, true, true)});
  const pid_t second = m.panel_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(m.env_value(second, "TAVRIN_LOCK_TITLE"), "Time's up");
  EXPECT_EQ(m.env_value(second, "TAVRIN_LOCK_DETAIL"), "Access is paused.");

  // Replace: another child is now the active locked one.
  m.pass({decision(1001, true, false), decision(1002, true, true, std::nullopt,
                                                   {schedule::action::Lock{schedule::LockReason::StandDown}})});
  const pid_t third = m.panel_pid();
  EXPECT_NE(third, second);
  EXPECT_EQ(m.state.uid, 1002u);
  EXPECT_EQ(m.env_value(third, "TAVRIN_LOCK_TITLE"), "That's it for today");
  EXPECT_EQ(m.sys.freeze_state(1001), "1");
  EXPECT_EQ(m.sys.freeze_state(1002), "1");
  m.sys.ioctls().take();

  // Stop: no candidate; the panel ends, switching is allowed. The panel was
  // on no display a probe found, so no repair is armed.
  out = m.pass({decision(1001, false, false), decision(1002, false, true)});
  EXPECT_EQ(m.panel_pid(), -1);
  EXPECT_FALSE(m.state.heal_pending);
  EXPECT_EQ(m.sys.ioctls().take(), (std::vector<std::pair<unsigned long, unsigned long>>{{kUnlockSwitch, 0}}));
  EXPECT_EQ(m.sys.freeze_state(1001), "0");
  EXPECT_EQ(m.sys.freeze_state(1002), "0");
  EXPECT_EQ(out, "");

  // A locked child who is not at the active session: frozen, no panel.
  m.pass({decision(1001, true, false)});
  EXPECT_EQ(m.panel_pid(), -1);
  EXPECT_EQ(m.sys.freeze_state(1001), "1");
}

// A panel program that cannot be started is said once per run of failed
// starts; every pass still tries it and the child stays frozen. The display
// that is never found is said once too, as the loop's notes keep it.
// Root's server file left running under the session's display and a
// child's authority file, first in pid order, never listening: the panel
// gets the file of the server that listens on the display.
TEST(Acting, PanelAuthorityFromTheServerOfTheDisplay) {
  Machine m;
  m.proc.add(
      FakeProcess(700).args({"/usr/lib/xorg/Xorg", ":0", "-auth", "/home/kid/evil", "vt7"}).exe_file("Xorg").run_by(0));
  m.proc.add(FakeProcess(701).args({"/usr/lib/xorg/Xorg", ":0", "-auth", "/x/active", "vt7"}).exe_file("Xorg").serves(":0"));
  m.pass({decision(1001, true, true)});
  ASSERT_GT(m.panel_pid(), 0);
  EXPECT_EQ(m.env_value(m.panel_pid(), "DISPLAY"), ":0");
  EXPECT_EQ(m.env_value(m.panel_pid(), "XAUTHORITY"), "/x/active");
}

// Without logind's record the panel goes to the fall-back display, and its
// authority file is only that of a server that serves it: root's running
// process listening on it. A child's process held at the exec of root's
// server file under that display and its own authority file, or root's
// server stopped or not listening, lends none; the child's home's file is
// offered instead.
TEST(Acting, PanelAuthorityOnTheFallBackDisplayOnlyFromAServerServingIt) {
  const std::string Xorg = "/usr/lib/xorg/Xorg";
  struct Row {
    const char* name;
    FakeProcess server;
    std::optional<std::uint32_t> uid;  // the process's owner
    std::string want;
  };
  const std::vector<Row> rows = {
      {"a child's, held at the exec by its tracer",
       FakeProcess(700).args({Xorg, ":0", "-auth", "/home/kid/fa", "vt7"}).exe_file("Xorg").run_by(1001).held('t', 699).listens(
           "@/tmp/.X11-unix/X0"),
       1001, "/home/kid/.Xauthority"},
      {"root's, stopped", FakeProcess(700).args({Xorg, ":0", "-auth", "/x/a", "vt7"}).exe_file("Xorg").serves(":0").held('T'),
       std::nullopt, "/home/kid/.Xauthority"},
      {"root's, not listening", FakeProcess(700).args({Xorg, ":0", "-auth", "/x/a", "vt7"}).exe_file("Xorg").run_by(0),
       std::nullopt, "/home/kid/.Xauthority"},
      {"root's, serving it", FakeProcess(700).args({Xorg, ":0", "-auth", "/x/a", "vt7"}).exe_file("Xorg").serves(":0"),
       std::nullopt, "/x/a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m;
    m.bin.add_answers("loginctl", {{"show-seat seat0 --property=ActiveSession --value", "c1"}});
    m.proc.add(row.server, row.uid);
    m.pass({decision(1001, true, true)});
    ASSERT_GT(m.panel_pid(), 0);
    EXPECT_EQ(m.env_value(m.panel_pid(), "DISPLAY"), ":0");
    EXPECT_EQ(m.env_value(m.panel_pid(), "XAUTHORITY"), row.want);
  }
}

TEST(Acting, PanelThatCannotStartIsLoggedOnce) {
  Machine m;
  runtime::DisplayFailureNotes notes;
  m.setup.sessions.notes = &notes;
  const std::string missing = (m.bin.dir() / "no-such-lock").string();
  m.setup.lock_bin = missing;
  const std::string told = "tavrind: cannot start the lock panel " + missing +
                           ": No such file or directory (os error 2) — the locked child gets no panel; tried "
                           "again every pass\n";
  const auto locked = [] { return std::vector<ChildDecision>{decision(1001, true, true)}; };
  EXPECT_EQ(m.pass(locked()), std::string(kFallback) + told);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.pass(locked()), "") << i;
  EXPECT_EQ(m.panel_pid(), -1);
  EXPECT_EQ(m.sys.freeze_state(1001), "1");

  // The lock lifts and comes back: a new run of failed starts, told again;
  // the display is still not found, which was said.
  m.pass({decision(1001, false, true)});
  EXPECT_EQ(m.pass(locked()), told);

  // The program is back: a panel; when it goes missing again, told again.
  m.setup.lock_bin = TAVRIN_ENV_DUMP;
  EXPECT_EQ(m.pass(locked()), "");
  ASSERT_GT(m.panel_pid(), 0);
  m.setup.lock_bin = missing;
  m.state.kill();
  EXPECT_EQ(m.pass(locked()), told);
  EXPECT_EQ(m.pass(locked()), "");
}

TEST(Acting, FreezeOnlyAndRefusedUids) {
  Machine m;
  // A panel from an Enforce pass stays untouched by FreezeOnly passes.
  m.pass({decision(1001, true, true, schedule::LockReason::Schedule)});
  const pid_t panel = m.panel_pid();
  m.sys.ioctls().take();

  const std::vector<schedule::EnforcerAction> warn = {schedule::action::Warn{schedule::WarnLevel::TenMinutes}};
  auto out = m.pass({decision(1002, true, true, std::nullopt, warn), decision(1500, true, true, std::nullopt, warn)},
                    EnforceMode::FreezeOnly);
  EXPECT_EQ(m.panel_pid(), panel);
  EXPECT_EQ(m.state.uid, 1001u);
  EXPECT_TRUE(m.sys.ioctls().take().empty());
  EXPECT_EQ(m.sys.freeze_state(1002), "1");
  EXPECT_EQ(m.sys.freeze_state(1500), "0");  // an administrator: nothing at all
  EXPECT_EQ(m.sys.freeze_state(1001), "0");  // frozen by us, no locked decision now
  EXPECT_EQ(out, kFallback);                 // one display probe for the one warning
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 300 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls = m.bin.calls("runuser");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  calls = m.bin.calls("runuser");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][2], "sis");
  EXPECT_EQ(calls[0][5], "DISPLAY=:0");
  EXPECT_EQ(calls[0].back(), "10 minutes left");
}

TEST(Acting, FreezingSoundness) {
  Machine m;
  // A failed freeze prints the line and is tried again. Until a freeze
  // took, the child counts as running (and is charged by the loop).
  m.sys.failing_freezer().fail_freezes = 1;
  auto out = m.pass({decision(1001, true, false)}, EnforceMode::FreezeOnly);
  EXPECT_EQ(out, "tavrind: freeze user.slice/user-1001.slice failed: io error: injected freeze failure\n");
  EXPECT_EQ(m.sys.freeze_state(1001), "0");
  EXPECT_FALSE(m.state.frozen.contains(1001));
  EXPECT_EQ(m.pass({decision(1001, true, false)}, EnforceMode::FreezeOnly), "");
  EXPECT_EQ(m.sys.freeze_state(1001), "1");
  EXPECT_TRUE(m.state.frozen.contains(1001));
  // A later failure changes nothing known: the cgroup stays as last written.
  m.sys.failing_freezer().fail_freezes = 1;
  (void)m.pass({decision(1001, true, false)}, EnforceMode::FreezeOnly);
  EXPECT_TRUE(m.state.frozen.contains(1001));

  // The child's limits file went: no decision, yet thawed.
  m.pass({}, EnforceMode::FreezeOnly);
  EXPECT_EQ(m.sys.freeze_state(1001), "0");

  // The child left the managed group while frozen: thawed although the
  // roster now refuses it.
  m.pass({decision(1002, true, false)}, EnforceMode::Enforce);
  EXPECT_EQ(m.sys.freeze_state(1002), "1");
  m.roster = ManagedRoster::from_system(kPasswd, "tavrin-managed:x:900:kid\n");
  m.pass({decision(1002, true, false)}, EnforceMode::Enforce);
  EXPECT_EQ(m.sys.freeze_state(1002), "0");

  // thaw_all: every managed child and every one we froze; no repair armed.
  m.roster = ManagedRoster::from_system(kPasswd, kGroup);
  m.pass({decision(1001, true, true)}, EnforceMode::Enforce);
  ASSERT_GT(m.panel_pid(), 0);
  m.sys.add_slice(1500, "1");
  m.sys.ioctls().take();
  runtime::thaw_all(m.sys, m.roster, m.state);
  EXPECT_EQ(m.panel_pid(), -1);
  EXPECT_EQ(m.sys.freeze_state(1001), "0");
  EXPECT_EQ(m.sys.freeze_state(1500), "1");  // not a managed child, not frozen by us
  EXPECT_EQ(m.sys.ioctls().take(), (std::vector<std::pair<unsigned long, unsigned long>>{{kUnlockSwitch, 0}}));
  EXPECT_EQ(m.pass({}, EnforceMode::Enforce), "");
  EXPECT_FALSE(m.state.heal_pending);

  // Start-up: slices left frozen of uids outside the roster.
  m.sys.add_slice(1001, "1");
  m.sys.add_slice(1700, "1");
  m.sys.add_slice(1800, "0");
  m.sys.add_slice(0, "1");
  runtime::thaw_unmanaged_slices(m.sys, m.sys.cgroup_root(), m.roster);
  EXPECT_EQ(m.sys.freeze_state(1001), "1");  // managed: the passes decide
  EXPECT_EQ(m.sys.freeze_state(1500), "0");
  EXPECT_EQ(m.sys.freeze_state(1700), "0");
  EXPECT_EQ(m.sys.freeze_state(1800), "0");
  EXPECT_EQ(m.sys.freeze_state(0), "1");  // never root's
}

// What a pass writes to the cgroups, pass after pass, with writes from
// elsewhere in between: a locked child's freeze on every pass, a thaw where
// this process froze (until one took), and every other unlocked child's
// thaw only on the passes that re-assert thaws.
TEST(Acting, FreezeWritesPerPass) {
  Machine m;
  auto& freezer = m.sys.failing_freezer();
  // Start-up: a child an earlier daemon left frozen is thawed.
  m.sys.add_slice(1002, "1");
  runtime::thaw_all(m.sys, m.roster, m.state);
  EXPECT_EQ(m.sys.freeze_state(1002), "0");

  struct Row {
    const char* what;
    std::uint32_t outside_uid = 0;  // 0: nobody else writes before the pass
    const char* outside = "";
    bool locked = false;  // 1001's decision; 1002 and 1500 are unlocked
    bool reassert = false;
    int fail_thaws = 0;
    int freezes, thaws;
    const char* state1001;
    const char* state1002;
    bool failure_line = false;
  };
  const std::vector<Row> rows = {
      {"nothing frozen: no write", 0, "", false, false, 0, 0, 0, "0", "0"},
      {"locked: frozen", 0, "", true, false, 0, 1, 0, "1", "0"},
      {"locked, thawed from outside: frozen again", 1001, "0", true, false, 0, 1, 0, "1", "0"},
      {"still locked: frozen again", 0, "", true, false, 0, 1, 0, "1", "0"},
      {"unlocked: thawed once", 0, "", false, false, 0, 0, 1, "0", "0"},
      {"unlocked again: no write", 0, "", false, false, 0, 0, 0, "0", "0"},
      {"frozen from outside: left for now", 1002, "1", false, false, 0, 0, 0, "0", "1"},
      {"a pass that re-asserts thaws", 0, "", false, true, 0, 0, 2, "0", "0"},
      {"locked once more", 0, "", true, false, 0, 1, 0, "1", "0"},
      {"unlocked, the thaw fails", 0, "", false, false, 1, 0, 1, "1", "0", true},
      {"the failed thaw is tried again", 0, "", false, false, 0, 0, 1, "0", "0"},
      {"then no write", 0, "", false, false, 0, 0, 0, "0", "0"},
  };
  for (const auto& r : rows) {
    if (r.outside_uid) m.sys.add_slice(r.outside_uid, r.outside);
    freezer.freezes = freezer.thaws = 0;
    freezer.fail_thaws = r.fail_thaws;
    m.thaw_every_unlocked = r.reassert;
    const auto out = m.pass({decision(1001, r.locked, false), decision(1002, false, false),
                             decision(1500, false, false)},
                            EnforceMode::FreezeOnly);
    EXPECT_EQ(freezer.freezes, r.freezes) << r.what;
    EXPECT_EQ(freezer.thaws, r.thaws) << r.what;
    EXPECT_EQ(m.sys.freeze_state(1001), r.state1001) << r.what;
    EXPECT_EQ(m.sys.freeze_state(1002), r.state1002) << r.what;
    EXPECT_EQ(out, r.failure_line ? "tavrind: thaw user.slice/user-1001.slice failed: io error: injected thaw failure\n"
                                  : "")
        << r.what;
  }
}

TEST(Acting, PanelEnvironment) {
  tavrin::crypto::Bytes32 key{};
  key[0] = 7;
  struct Case {
    const char* name;
    bool broker;
    bool with_key;
    std::string passwd;
    std::vector<std::string> servers_auth;  // none: no X server
    const char* tavrin_display;
    // Without the challenge pair; an inherited variable the daemon does not
    // set stays where it was.
    std::vector<std::string> want;
  };
  const std::string no_home = "kid:x:1001:1001\n";
  const std::vector<Case> cases = {
      {"unpaired, no key", false, false, kPasswd, {}, nullptr,
       {"DISPLAY=:0", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES=",
        "XAUTHORITY=/home/kid/.Xauthority"}},
      {"paired with an account and a key", true, true, kPasswd, {}, nullptr,
       {"DISPLAY=:0", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES=",
        "TAVRIN_LOCK_CAN_ASK=1", "TAVRIN_LOCK_USER=kid", "XAUTHORITY=/home/kid/.Xauthority"}},
      {"paired without an account", true, false, "root:x:0:0::/root:/bin/sh\n", {}, nullptr,
       {"XAUTHORITY=/old", "DISPLAY=:0", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES="}},
      {"the active session's server and its -auth", false, false, kPasswd, {"/x/active"}, nullptr,
       {"DISPLAY=:0", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES=",
        "XAUTHORITY=/x/active"}},
      {"TAVRIN_DISPLAY with a server of that name", false, false, kPasswd, {}, ":5",
       {"DISPLAY=:5", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES=",
        "XAUTHORITY=/x/five"}},
      {"no home, no server", false, false, no_home, {}, nullptr,
       {"XAUTHORITY=/old", "DISPLAY=:0", "TAVRIN_LOCK_UID=1001", "TAVRIN_LOCK_TITLE=Time's up for today",
        "TAVRIN_LOCK_DETAIL=Your daily time limit has been reached.", "TAVRIN_LOCK_LINES="}},
  };
  for (const auto& c : cases) {
    Machine m;
    EnvVar display("TAVRIN_DISPLAY", c.tavrin_display);
    for (const auto& auth : c.servers_auth) {
      spit(m.setup.sessions.tty_active, "tty7\n");
      m.proc.add(FakeProcess(700).args({"/usr/lib/xorg/Xorg", ":0", "-auth", auth, "vt7"}).exe_file("Xorg").serves(":0"));
    }
    if (c.tavrin_display)
      m.proc.add(FakeProcess(705).args({"/usr/lib/xorg/Xorg", ":5", "-auth", "/x/five", "vt9"}).exe_file("Xorg").serves(":5"));
    m.pass({decision(1001, true, true, schedule::LockReason::Budget)}, EnforceMode::Enforce, c.broker,
           c.with_key ? std::optional(key) : std::nullopt, c.passwd);
    auto env = m.panel_env(m.panel_pid());
    if (c.with_key) {
      ASSERT_GE(env.size(), 2u) << c.name;
      // The challenge pair sits between the ask pair and XAUTHORITY.
      auto ch = std::find_if(env.begin(), env.end(), [](auto& v) { return v.starts_with("TAVRIN_LOCK_CHALLENGE="); });
      ASSERT_NE(ch, env.end()) << c.name;
      ASSERT_NE(ch + 1, env.end());
      const std::string challenge = ch->substr(22);
      EXPECT_EQ(challenge.size(), 4u);
      EXPECT_EQ(*(ch + 1), "TAVRIN_LOCK_UNLOCK_EXPECT=" + tavrin::crypto::unlock::unlock_code(key, challenge));
      EXPECT_EQ(ch - env.begin(), 7) << c.name;
      env.erase(ch, ch + 2);
    }
    EXPECT_EQ(env, c.want) << c.name;
  }
}

// Paired, but the `tavrin` client the panel's ask runs is nowhere on the
// PATH the panel inherits (nor, without a PATH, in /usr/bin or /bin): the
// panel offers no ask, since every press would fail.
TEST(Acting, NoAskOnAPanelWhoseAskClientIsNotInstalled) {
  const bool installed = process::find_program("tavrin", "/usr/bin:/bin").has_value();
  struct Row {
    const char* name;
    std::vector<std::string> path;  // the panel's PATH entries; empty: none
    bool ask;
  };
  for (const auto& row : std::vector<Row>{{"client on the PATH", {"PATH=<bin>"}, true},
                                          {"client not on the PATH", {"PATH=<empty>"}, false},
                                          {"the first PATH counts", {"PATH=<empty>", "PATH=<bin>"}, false},
                                          {"no PATH", {}, installed}}) {
    SCOPED_TRACE(row.name);
    Machine m;
    const auto empty = m.bin.dir() / "empty";
    fs::create_directories(empty);
    std::vector<std::string> env{"TAVRIN_ENV_DUMP_DIR=" + m.bin.dir().string()};
    for (auto p : row.path)
      env.push_back(p == "PATH=<bin>" ? "PATH=" + m.bin.bin().string() : "PATH=" + empty.string());
    m.setup.base_env = env;
    m.pass({decision(1001, true, true, schedule::LockReason::Budget)}, EnforceMode::Enforce, true, std::nullopt,
           kPasswd);
    EXPECT_EQ(m.env_value(m.panel_pid(), "TAVRIN_LOCK_CAN_ASK"), row.ask ? "1" : "<unset>");
  }
}

// Paired, but locked for limits that cannot be read: no time lifts that
// lock, so the panel offers no ask.
TEST(Acting, NoAskOnAPanelForLimitsThatCannotBeRead) {
  Machine m;
  m.pass({decision(1001, true, true, schedule::LockReason::Malformed)}, EnforceMode::Enforce, true, std::nullopt,
         kPasswd);
  const auto env = m.panel_env(m.panel_pid());
  ASSERT_FALSE(env.empty());
  for (const auto& v : env) {
    EXPECT_FALSE(v.starts_with("TAVRIN_LOCK_CAN_ASK=")) << v;
    EXPECT_FALSE(v.starts_with("TAVRIN_LOCK_USER=")) << v;
  }
}

// A panel put up for one lock says that lock's words and offers its ask: when
// the same child's lock becomes another, the panel is put up again with the
// words and the ask of the new one, in both directions. A pass that names
// no reason keeps the panel.
TEST(Acting, APanelFollowsItsChildsLockReason) {
  using R = schedule::LockReason;
  struct Row {
    const char* name;
    R before, after;
    const char* title_after;
    bool ask_after;
  };
  const Row rows[] = {
      {"schedule then unreadable", R::Schedule, R::Malformed, "Locked", false},
      {"budget then unreadable", R::Budget, R::Malformed, "Locked", false},
      {"unreadable then budget", R::Malformed, R::Budget, "Time's up for today", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m;
    m.pass({decision(1001, true, true, row.before)}, EnforceMode::Enforce, true);
    const pid_t first = m.panel_pid();
    ASSERT_GT(first, 0);
    m.pass({decision(1001, true, true)}, EnforceMode::Enforce, true);
    EXPECT_EQ(m.panel_pid(), first) << "a pass naming no reason put the panel up again";
    m.pass({decision(1001, true, true, row.after)}, EnforceMode::Enforce, true);
    const pid_t second = m.panel_pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first) << "the panel still says the lock it was started for";
    EXPECT_EQ(m.env_value(second, "TAVRIN_LOCK_TITLE"), row.title_after);
    EXPECT_EQ(m.env_value(second, "TAVRIN_LOCK_CAN_ASK"), row.ask_after ? "1" : "<unset>");
    m.pass({decision(1001, true, true, row.after)}, EnforceMode::Enforce, true);
    EXPECT_EQ(m.panel_pid(), second) << "the same lock put the panel up again";
  }
}

// One locked child's pass over its policy, for the panel's texts.
struct LockedPass {
  std::vector<std::pair<std::uint32_t, tavrin::spine::EffectivePolicy>> children;
  tavrin::spine::MultiChildEnforcer enforcers;
  std::vector<ChildDecision> decisions;
  runtime::DecisionPass pass;
  LockedPass(const Machine& m, tavrin::spine::EffectivePolicy policy, schedule::LockReason reason, std::int64_t now)
      : children{{1001, std::move(policy)}}, decisions{decision(1001, true, true, reason)} {
    enforcers.sync(children, now, [](std::uint32_t) { return std::nullopt; });
    pass.passwd = kPasswd;
    pass.decisions = &decisions;
    pass.roster = &m.roster;
    pass.children = &children;
    pass.enforcers = &enforcers;
    pass.now = now;
  }
};

TEST(Acting, LockInfoReachesThePanel) {
  Machine m;
  tavrin::spine::DeviceLimits limits{"UTC", "07:00", "20:00", 60, std::nullopt};
  tavrin::spine::EffectivePolicy policy;
  policy.schedule = limits.to_schedule(1);
  policy.source = tavrin::spine::PolicySource::DeviceOnly;
  const std::int64_t now = 1767247200;  // a Thursday, 06:00 UTC: closed
  LockedPass lp(m, policy, schedule::LockReason::Schedule, now);
  const auto infos = runtime::build_lock_infos(lp.pass);
  ASSERT_EQ(infos.size(), 1u);
  const auto& info = infos.at(1001);
  ASSERT_FALSE(info.lines.empty());
  EXPECT_EQ(info, tavrin::spine::lock_info::lock_info(&*policy.schedule, nullptr,
                                                      lp.enforcers.remaining(1001, now)->opens_in_secs, 0, now));

  ::testing::internal::CaptureStderr();
  runtime::apply_child_decisions(m.sys, m.setup, lp.pass, m.state);
  ::testing::internal::GetCapturedStderr();
  std::string joined;
  for (const auto& l : info.lines) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(m.env_value(m.panel_pid(), "TAVRIN_LOCK_LINES"), joined);
  EXPECT_EQ(m.env_value(m.panel_pid(), "TAVRIN_LOCK_TITLE"), info.title.value_or("Outside allowed hours"));
}

// A child whose limits file cannot be read runs on a schedule without days:
// its panel must not list "no screen time" for every day as if agreed.
TEST(Acting, UnreadableLimitsPanelSaysWhatIsTrue) {
  Machine m;
  LockedPass lp(m, tavrin::spine::child_policy::unreadable_limits(), schedule::LockReason::Malformed, 1767247200);
  const auto infos = runtime::build_lock_infos(lp.pass);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.at(1001).lines, (std::vector<std::string>{std::string(runtime::kUnreadableLimitsLine),
                                                            std::string(runtime::kUnreadableLimitsFixLine)}));
  ::testing::internal::CaptureStderr();
  runtime::apply_child_decisions(m.sys, m.setup, lp.pass, m.state);
  ::testing::internal::GetCapturedStderr();
  const auto lines = m.env_value(m.panel_pid(), "TAVRIN_LOCK_LINES");
  EXPECT_EQ(lines.find("no screen time"), std::string::npos) << lines;
  EXPECT_NE(lines.find("can't be read"), std::string::npos) << lines;
  EXPECT_EQ(m.env_value(m.panel_pid(), "TAVRIN_LOCK_TITLE"), "Locked");
}

TEST(Acting, RandomChallenge) {
  tavrin::sys::testing::TempDir dir;
  spit(dir / "four", std::string("\x00\x1f\x20\xff", 4));
  spit(dir / "more", std::string("\x08\x0d\x18\x37\x99", 5));
  spit(dir / "three", "abc");
  EXPECT_EQ(runtime::random_challenge(dir / "four"), "A9A9");
  EXPECT_EQ(runtime::random_challenge(dir / "more"), "JP2Z");
  EXPECT_EQ(runtime::random_challenge(dir / "three"), std::nullopt);
  EXPECT_EQ(runtime::random_challenge(dir / "missing"), std::nullopt);
  EXPECT_EQ(runtime::random_challenge("/dev/zero"), "AAAA");
  EXPECT_EQ(runtime::kChallengeAlphabet.size(), 32u);
}

// Lifts a lock whose panel went to a display the probe found.
void lift_found(Machine& m) {
  spit(m.setup.sessions.tty_active, "tty7\n");
  m.proc.add(FakeProcess(700).args({"/usr/lib/xorg/Xorg", ":0", "-auth", "/x/a", "vt7"}).exe_file("Xorg").serves(":0"));
  m.pass({decision(1001, true, true)});
  ASSERT_GT(m.panel_pid(), 0);
  fs::remove_all(m.proc.root() / "700");
}

TEST(Acting, RepairWithoutX) {
  Machine m;
  lift_found(m);
  spit(m.setup.sessions.tty_active, "tty1\n");
  m.sys.ioctls().take();
  const std::string greeter = "tavrind: lock came down but no live X yet — waiting for a greeter\n";
  const std::string restart =
      "tavrind: no X anywhere after the lock came down — restarting the display manager\n"
      "tavrind: display-manager restart exited exit status: 1\n";
  for (int pass = 1; pass <= 17; ++pass) {
    auto out = m.pass({});
    std::string want;
    if (pass == 1 || pass == 6 || pass == 11) want = greeter;
    if (pass == 5 || pass == 10) want = restart;
    if (pass == 15)
      want = restart + "tavrind: display manager would not restart after 3 tries — giving up on this heal\n";
    EXPECT_EQ(out, want) << "pass " << pass;
    EXPECT_EQ(m.state.heal_pending, pass < 15) << "pass " << pass;
  }
  EXPECT_EQ(m.bin.calls("systemctl"), (std::vector<std::vector<std::string>>(
                                          3, {"systemctl", "restart", "display-manager"})));
  for (const auto& call : m.sys.ioctls().take()) EXPECT_EQ(call.first, kUnlockSwitch);
}

TEST(Acting, RepairSwitchesOrEnds) {
  {
    Machine m;
    lift_found(m);
    spit(m.setup.sessions.tty_active, "tty3\n");
    m.proc.add(FakeProcess(710).args({"/usr/lib/xorg/Xorg", ":0", "vt7"}).exe_file("Xorg").serves(":0"));
    m.proc.add(FakeProcess(711).args({"/usr/lib/xorg/Xorg", ":1"}).exe_file("Xorg").serves(":1"));
    m.sys.ioctls().take();
    EXPECT_EQ(m.pass({}), "tavrind: display stranded on dead tty3 — switching to vt7\n");
    EXPECT_EQ(m.sys.ioctls().take(),
              (std::vector<std::pair<unsigned long, unsigned long>>{{kUnlockSwitch, 0}, {kActivate, 7}}));
    EXPECT_FALSE(m.state.heal_pending);
    EXPECT_EQ(m.pass({}), "");
  }
  {
    // On a live X server's terminal: over, silently.
    Machine m;
    lift_found(m);
    m.proc.add(FakeProcess(710).args({"/usr/lib/xorg/Xorg", ":0", "vt7"}).exe_file("Xorg").serves(":0"));
    EXPECT_EQ(m.pass({}), "");
    EXPECT_FALSE(m.state.heal_pending);
  }
  {
    // A restart that works ends the repair.
    Machine m;
    m.bin.add("systemctl", "exit 0");
    lift_found(m);
    spit(m.setup.sessions.tty_active, "tty1\n");
    for (int i = 0; i < 5; ++i) m.pass({});
    EXPECT_FALSE(m.state.heal_pending);
    EXPECT_EQ(m.bin.calls("systemctl").size(), 1u);
  }
  {
    // Wayland: the panel went to the fall-back display; lifting it never
    // leads to a restart.
    Machine m;
    m.bin.add_answers("loginctl", {{"show-session --property=Type self --value", "wayland"}});
    m.pass({decision(1001, true, true)});
    ASSERT_GT(m.panel_pid(), 0);
    for (int i = 0; i < 12; ++i) m.pass({});
    EXPECT_FALSE(m.state.heal_pending);
    EXPECT_TRUE(m.bin.calls("systemctl").empty());
  }
}

TEST(Acting, RestartLimitIsAWaiter) {
  static FakeBin bin;  // outlives the restart left running
  bin.add("systemctl", "exec sleep 3");
  static process::RealProcessRunner runner(bin.env());
  runtime::ActingSetup setup{runner};
  setup.restart_limit = std::chrono::milliseconds(500);
  LockState state;
  state.heal_pending = true;
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  runtime::restart_display_manager(setup, state);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  EXPECT_EQ(out,
            "tavrind: no X anywhere after the lock came down — restarting the display manager\n"
            "tavrind: display-manager restart timed out\n");
  EXPECT_EQ(state.restart_tries, 1);
  EXPECT_TRUE(state.heal_pending);
  // Missing program.
  process::RealProcessRunner none({"PATH=/nonexistent"});
  runtime::ActingSetup missing{none};
  ::testing::internal::CaptureStderr();
  runtime::restart_display_manager(missing, state);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "tavrind: display-manager restart failed: No such file or directory (os error 2)\n"),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

TEST(Acting, WithVars) {
  EXPECT_EQ(runtime::with_vars({"A=1", "DISPLAY=:9", "DISPLAYX=2", "B"}, {{"DISPLAY", ":0"}, {"X", ""}}),
            (std::vector<std::string>{"A=1", "DISPLAYX=2", "B", "DISPLAY=:0", "X="}));
}

}  // namespace
}  // namespace tavrind
