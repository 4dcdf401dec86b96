// The real lock panel, started by apply_child_decisions on an Xvfb display
// that a fake /proc names as the active session's X server. Dry-run: the
// panel's actions only log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "env_var.hpp"
#include "fake_bin.hpp"
#include "fake_proc.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrind/runtime/lock.hpp"
#include "test_system.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using testing::FakeBin;
using testing::FakeProc;
using testing::FakeProcess;
using testing::TestSystem;

// Only these three fixed directories are checked, not PATH, so a program installed anywhere else
// counts as absent and the test is skipped.
bool on_path(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Only the program and its arguments are set; every other field keeps its default, so a caller
// sets out and err itself, as the Xvfb command does.
process::Command command(std::string program, std::vector<std::string> args) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// Calls f every 20 ms until it returns true or the limit has passed, which is 10 seconds unless
// given.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline, so a condition that became true during the final sleep is not
  // reported as a timeout.
  return f();
}

// A variable of a running process's environment.
std::optional<std::string> environ_of(pid_t pid, const std::string& name) {
  const std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::size_t pos = 0;
  // Each environ entry is NAME=value ended by a NUL, and the loop stops at the last NUL, so any
  // text after it is never examined.
  for (std::size_t nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1) {
    std::string_view entry(all.data() + pos, nul - pos);
    // Matching "NAME=" rather than NAME keeps DISPLAY from matching a longer name; for the entry
    // "DISPLAY=:5", the value starts at offset 8 and gives ":5".
    if (entry.starts_with(name + "=")) return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

TEST(ActingXvfb, RealPanelShowsTheDaemonsTexts) {
  if (!on_path("Xvfb") || !on_path("xauth")) GTEST_SKIP() << "Xvfb or xauth is not installed";
  FakeBin bin;
  bin.add("loginctl", "");
  process::RealProcessRunner runner(bin.env());
  TestSystem sys(runner);
  FakeProc proc;
  const fs::path xauth = sys.dir() / "xauth", num = sys.dir() / "display", log = sys.dir() / "panel.log";

  // Xvfb on a display it picks itself, with a cookie the panel will find.
  const std::string cookie = "0123456789abcdef0123456789abcdef";
  // The cookie is written under ":0" first because the display number is unknown until Xvfb
  // reports it; it is added again under the real display once that is read.
  ASSERT_TRUE(runner.run(command("xauth", {"-f", xauth.string(), "add", ":0", ".", cookie})));
  // -displayfd 3 makes Xvfb write the number it chose to descriptor 3, which the shell sends into
  // the display file; exec makes the spawned child Xvfb itself, so kill reaches the server.
  auto xvfb = command("sh", {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth '" +
                                          xauth.string() + "' 3>'" + num.string() + "'"});
  xvfb.out = process::Stdio::Null;
  xvfb.err = process::Stdio::Null;
  auto server = runner.spawn(xvfb);
  ASSERT_TRUE(server);
  // The destructor kills the server on every way out of the test, including a failed ASSERT.
  struct Stop {
    std::unique_ptr<process::Child>& c;
    ~Stop() { c->kill(); }
  } stop{*server};
  std::string n;
  // The display file stays empty until Xvfb writes its number; trim drops the trailing newline, so
  // "5\n" becomes the display ":5".
  ASSERT_TRUE(wait_until([&] {
    n = std::string(tavrin::primitives::text::trim(slurp(num)));
    return !n.empty();
  }));
  const std::string display = ":" + n;
  ASSERT_TRUE(runner.run(command("xauth", {"-f", xauth.string(), "add", display, ".", cookie})));
  // The fake loginctl answers that seat0's active session is c1 and that c1's display is this
  // Xvfb.
  bin.add_answers("loginctl", {{"show-seat seat0 --property=ActiveSession --value", "c1"},
                               {"show-session c1 --property=Display --value", display}});

  // The active terminal's X server, as the fake /proc shows it.
  proc.add(
      FakeProcess(700).args({"/usr/lib/xorg/Xorg", display, "-auth", xauth.string(), "vt7"}).exe_file("Xorg").serves(display));
  runtime::ActingSetup setup(runner);
  setup.sessions.proc = proc.root();
  // The active terminal is tty7, matching the vt7 argument of the fake Xorg process.
  setup.sessions.tty_active = sys.dir() / "active";
  spit(setup.sessions.tty_active, "tty7");
  setup.random_source = sys.dir() / "random";
  // The wrapper appends the lock program's standard error to the log, where the panel reports "up
  // on" its display.
  bin.add("panel", "exec '" + std::string(TAVRIN_LOCK_EXE) + "' 2>>'" + log.string() + "'");
  bin.add("tavrin", "");  // the client the panel's ask runs
  setup.lock_bin = (bin.bin() / "panel").string();
  setup.base_env = bin.env({"TAVRIN_LOCK_DRYRUN=1", "TAVRIN_PAUSE_FLAG=" + (sys.dir() / "paused").string()});
  sys.add_slice(1001);

  const std::string passwd = "kid:x:1001:1001::/home/kid:/bin/sh\n";
  const auto roster = ManagedRoster::from_system(passwd, "tavrin-managed:x:900:kid\n");
  const std::vector<tavrin::spine::ChildDecision> ds = {{.uid = 1001,
                                                          .actions = {},
                                                          .active = true,
                                                          .locked = true,
                                                          .source = tavrin::spine::PolicySource::DeviceOnly,
                                                          .reason = tavrin::schedule::LockReason::Schedule}};
  tavrin::crypto::Bytes32 key{};
  runtime::DecisionPass pass;
  pass.passwd = passwd;
  pass.decisions = &ds;
  pass.roster = &roster;
  pass.has_broker = true;
  pass.conversation_key = key;
  runtime::LockState state;

  // The challenge is read from this file; the assertions below expect "AAAA" from these bytes and
  // "BBBB" from the later ones.
  spit(setup.random_source, std::string(4, '\0'));
  runtime::apply_child_decisions(sys, setup, pass, state);
  ASSERT_TRUE(state.child);
  const pid_t first = state.child->pid();
  EXPECT_TRUE(wait_until([&] { return slurp(log).find("tavrin-lock: up on " + display) != std::string::npos; }))
      << slurp(log);
  EXPECT_EQ(environ_of(first, "DISPLAY"), display);
  EXPECT_EQ(environ_of(first, "XAUTHORITY"), xauth.string());
  EXPECT_EQ(environ_of(first, "TAVRIN_LOCK_TITLE"), "Outside allowed hours");
  EXPECT_EQ(environ_of(first, "TAVRIN_LOCK_CHALLENGE"), "AAAA");
  EXPECT_EQ(environ_of(first, "TAVRIN_LOCK_USER"), "kid");
  EXPECT_EQ(sys.freeze_state(1001), "1");

  // Killed from outside: the next pass starts a new panel, new challenge.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // WNOWAIT reports the exit without reaping, so the pid stays taken until the next pass has
  // looked at the dead child.
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first;
  }));
  // Different bytes give the new panel a different challenge, so the new value can only come from
  // a fresh start.
  spit(setup.random_source, std::string(4, '\1'));
  runtime::apply_child_decisions(sys, setup, pass, state);
  ASSERT_TRUE(state.child);
  const pid_t second = state.child->pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(wait_until([&] {
    return environ_of(second, "TAVRIN_LOCK_CHALLENGE") == std::optional<std::string>("BBBB");
  }));
  // The shared log must hold two "up on" lines, the first panel's and the second's; searching
  // again from at + 1 finds the second one.
  EXPECT_TRUE(wait_until([&] {
    const std::string text = slurp(log);
    const auto at = text.find("tavrin-lock: up on " + display);
    return at != std::string::npos && text.find("tavrin-lock: up on " + display, at + 1) != std::string::npos;
  })) << slurp(log);
  // Stops the second panel so it does not outlive the test.
  state.kill();
}

}  // namespace
}  // namespace tavrind
