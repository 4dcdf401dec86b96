#include "tavrin/sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "effects_test_support.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::sys::process {
namespace {

using effects_testing::TempDir;
using effects_testing::FakeBin;
using effects_testing::slurp;
namespace fs = std::filesystem;

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

Output run_ok(const Command& c) {
  RealProcessRunner runner;
  auto r = runner.run(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : Output{};
}

bool pid_gone(pid_t pid) {
  // Reaped: no /proc entry. A zombie still has one, in state Z.
  for (int i = 0; i < 6000; ++i) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ExitStatus, WordsForExitsAndSignals) {
  struct Case {
    ExitStatus s;
    const char* text;
    bool ok;
  } cases[] = {
      {ExitStatus::exited(0), "exit status: 0", true},
      {ExitStatus::exited(1), "exit status: 1", false},
      {ExitStatus::exited(255), "exit status: 255", false},
      {ExitStatus::signalled(15), "signal: 15 (SIGTERM)", false},
      {ExitStatus::signalled(9), "signal: 9 (SIGKILL)", false},
      {ExitStatus::signalled(77), "signal: 77", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.to_string(), c.text);
    EXPECT_EQ(c.s.success(), c.ok) << c.text;
  }
}

TEST(RealProcessRunner, ReportsExitCodesAndSignalsOfRealChildren) {
  EXPECT_EQ(run_ok(sh("exit 3")).status, ExitStatus::exited(3));
  EXPECT_EQ(run_ok(sh("kill -TERM $$")).status, ExitStatus::signalled(SIGTERM));
  Output o = run_ok(sh("printf out; printf err >&2"));
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_FALSE(o.timed_out);
}

TEST(RealProcessRunner, ReadsTwoMebibytesOnBothOutputsAndStdin) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // Standard error is filled first: a runner that read standard output to
  // its end before the other would never return.
  Output o = run_ok(sh("head -c 2097152 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr '\\0' o"));
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, std::string(kSize, 'o'));
  EXPECT_EQ(o.err, std::string(kSize, 'e'));

  // Input is fed while output is read: cat echoes as it goes.
  std::string input(kSize, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
  Command cat;
  cat.program = "cat";
  cat.input = input;
  Output echoed = run_ok(cat);
  EXPECT_TRUE(echoed.status.success());
  EXPECT_EQ(echoed.out.size(), input.size());
  EXPECT_TRUE(echoed.out == input);
}

TEST(RealProcessRunner, StandardInputIsEmptyUnlessGiven) {
  Command c;
  c.program = "cat";
  Output o = run_ok(c);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, "");

  c.input = std::string("line\n");
  EXPECT_EQ(run_ok(c).out, "line\n");
  c.input = std::string();
  EXPECT_EQ(run_ok(c).out, "");
}

TEST(RealProcessRunner, AChildThatStopsReadingItsInputDoesNotHurtUs) {
  // head exits after one line; the rest of the input meets a closed pipe.
  Command c = sh("head -n 1");
  c.input = "first\n" + std::string(4 * 1024 * 1024, 'y');
  Output o = run_ok(c);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, "first\n");
}

// The deadline is long enough for the shell to have written its line on a
// machine as loaded as any test run's: what it wrote is kept.
TEST(RealProcessRunner, DeadlineKillsAChildThatNeverExits) {
  Command c = sh("echo begun; exec sleep 1000");
  c.deadline = std::chrono::seconds(5);
  Output o = run_ok(c);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status, ExitStatus::signalled(SIGKILL));
  EXPECT_EQ(o.status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(o.out, "begun\n");
}

// A child that writes without end: each stream keeps only the cap, in
// order, and the child is still read to its end (it exits, it is not
// blocked on a full pipe) or to its deadline.
TEST(RealProcessRunner, CapturedOutputIsCutAtTheCap) {
  Command ends = sh("head -c 8000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2; echo done");
  ends.max_output = 1000;
  Output o = run_ok(ends);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, std::string(1000, 'a'));
  EXPECT_EQ(o.err, std::string(1000, 'b'));

  Command endless = sh("yes");
  endless.max_output = 4096;
  endless.deadline = std::chrono::seconds(3);
  o = run_ok(endless);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.out.size(), 4096u);
  EXPECT_EQ(o.out.substr(0, 4), "y\ny\n");
}

// Ended: no /proc entry, or a zombie that nobody reaps (a container's init
// may not).
bool pid_ended(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                         (stat[close + 2] == 'Z' || stat[close + 2] == 'X')))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t first_line_pid(const Output& o) {
  auto lines = o.out_lines();
  if (lines.empty()) return -1;
  return static_cast<pid_t>(std::stol(lines[0]));
}

// The shell ends at once; its background sleep keeps both pipes open for
// far longer than the deadline. The call ends after the shell, with its
// status, whether or not a deadline was given, while the sleep is still
// running (it is left alone).
TEST(RealProcessRunner, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
  for (bool with_deadline : {false, true}) {
    Command c = sh("sleep 600 & echo $!; echo done >&2");
    if (with_deadline) c.deadline = std::chrono::seconds(300);
    Output o = run_ok(c);
    EXPECT_FALSE(o.timed_out) << with_deadline;
    EXPECT_TRUE(o.status.success()) << with_deadline;
    EXPECT_EQ(o.err, "done\n") << with_deadline;
    const pid_t grandchild = first_line_pid(o);
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the sleep is left running";
    ::kill(grandchild, SIGKILL);
  }
}

TEST(RealProcessRunner, ADeadlineEndsTheChildsWholeProcessGroup) {
  Command c = sh("sleep 1000 & echo $!; exec sleep 1000");
  c.deadline = std::chrono::seconds(5);
  Output o = run_ok(c);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status, ExitStatus::signalled(SIGKILL));
  const pid_t grandchild = first_line_pid(o);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(pid_ended(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RealProcessRunner, DeadlineAlsoAppliesWithInheritedStreams) {
  Command c;
  c.program = "sleep";
  c.args = {"1000"};
  c.out = Stdio::Null;
  c.err = Stdio::Null;
  c.deadline = std::chrono::milliseconds(200);
  Output o = run_ok(c);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status, ExitStatus::signalled(SIGKILL));

  // A program that ends well before its deadline, however loaded the
  // machine, is not cut.
  c.deadline = std::chrono::seconds(120);
  c.args = {"0"};
  Output quick = run_ok(c);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_TRUE(quick.status.success());
}

TEST(RealProcessRunner, ChildrenGetOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec, as a careless library would
  // leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Command ls;
  ls.program = "ls";
  ls.args = {"-l", "/proc/self/fd/"};
  Output o = run_ok(ls);
  ::close(leaky);
  ASSERT_TRUE(o.status.success()) << o.err;
  std::vector<std::string> fds;
  for (const auto& line : o.out_lines()) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (fd == "0") EXPECT_EQ(target, "/dev/null");
    else if (fd == "1" || fd == "2") EXPECT_TRUE(target.starts_with("pipe:")) << line;
    else if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls reading the listing
    else ADD_FAILURE() << "descriptor leaked into the child: " << line;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(RealProcessRunner, ChildrenGetDefaultSignalsAndAnEmptyMask) {
  struct sigaction ign {}, old_pipe {}, old_usr1 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Command c;
  c.program = "grep";
  c.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  Output o = run_ok(c);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);

  ASSERT_EQ(o.out_lines().size(), 2u) << o.out;
  for (const auto& line : o.out_lines()) {
    auto value = std::string(tavrin::primitives::text::trim(line.substr(line.find(':') + 1)));
    std::uint64_t bits = std::stoull(value, nullptr, 16);
    // Signals 32 and 33 belong to the C library, which spawns with them
    // ignored; every signal an application uses is at its default.
    if (line.starts_with("SigIgn")) bits &= ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
    EXPECT_EQ(bits, 0u) << line;
  }
}

TEST(RealProcessRunner, SpawnFailuresAreErrorsNotExitCodes) {
  RealProcessRunner runner;
  Command missing;
  missing.program = "tavrin-no-such-program";
  auto r = runner.run(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, RunError::Step::Spawn);
  EXPECT_EQ(r.error().os_errno, ENOENT);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");

  Command nul = sh("true");
  nul.args.push_back(std::string("a\0b", 3));
  auto n = runner.run(nul);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().os_errno, EINVAL);

  EXPECT_FALSE(runner.spawn_reaped(missing).has_value());
  EXPECT_FALSE(runner.spawn(missing).has_value());
}

TEST(RealProcessRunner, ProgramsAreFoundOnTheChildsPath) {
  TempDir t;
  FakeBin bin(t / "bin");
  bin.add("tavrin-fake-tool");
  bin.set_out("tavrin-fake-tool", "from the fake\n");

  // The runner's own environment.
  RealProcessRunner runner = bin.runner();
  Command c;
  c.program = "tavrin-fake-tool";
  c.args = {"--flag", "a b", ""};
  auto r = runner.run(c);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->out, "from the fake\n");
  EXPECT_EQ(bin.argvs(), (std::vector<std::vector<std::string>>{{"tavrin-fake-tool", "--flag", "a b", ""}}));

  // A command's own environment wins; without the fakes the name is unknown.
  c.env = std::vector<std::string>{"PATH=" + (t / "empty").string()};
  auto gone = runner.run(c);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().os_errno, ENOENT);

  // Exactly the given environment reaches the child.
  Command env;
  env.program = "/usr/bin/env";
  env.env = std::vector<std::string>{"ONLY=this"};
  auto e = RealProcessRunner().run(env);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->out, "ONLY=this\n");
}

TEST(RealProcessRunner, AChildRunAsAnotherAccountHasOnlyThatAccountsIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a child as another account";
  // Input and captured output reach it as for any child; the ids, the
  // groups and the working directory are the account's, and it leads a
  // session of its own (the fifth and sixth fields of its stat: process
  // group and session), so no terminal of ours is its controlling one.
  Command c = sh("grep -E '^(Uid|Gid|Groups|SigBlk):' /proc/self/status; pwd; id -un 2>/dev/null; cat; "
                 "ls /proc/self/fd | tr '\\n' ' '; set -- $(cat /proc/$$/stat); "
                 "[ \"$5\" = $$ ] && [ \"$6\" = $$ ] && echo session leader");
  c.input = "from stdin\n";
  c.as_account = Account{65534, 65533};
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  Output o = run_ok(c);
  ASSERT_TRUE(o.status.success()) << o.err;
  std::vector<std::string> lines;
  for (const auto& line : o.out_lines()) lines.emplace_back(tavrin::primitives::text::trim(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"Uid:\t65534\t65534\t65534\t65534",
                                                      "Gid:\t65533\t65533\t65533\t65533", "Groups:",
                                                      "SigBlk:\t0000000000000000", "/", "nobody", "from stdin",
                                                      "0 1 2 3 session leader"}));

  // Our own streams never reach another account: they may be a terminal.
  for (auto [out, err] : {std::pair{Stdio::Inherit, Stdio::Capture}, std::pair{Stdio::Null, Stdio::Inherit}}) {
    Command inherit = sh("echo should not run");
    inherit.as_account = Account{65534, 65534};
    inherit.out = out;
    inherit.err = err;
    auto refused = RealProcessRunner().run(inherit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (RunError{RunError::Step::Spawn, EINVAL}));
  }

  // What the account may not execute is a start failure, as for anyone.
  TempDir t;
  const auto private_tool = t / "private-tool";
  effects_testing::spit(private_tool, "#!/bin/sh\necho ran\n");
  ::chmod(private_tool.c_str(), 0700);
  Command denied;
  denied.program = private_tool.string();
  denied.as_account = Account{65534, 65534};
  auto r = RealProcessRunner().run(denied);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, RunError::Step::Spawn);
  EXPECT_EQ(r.error().os_errno, EACCES);

  // Long-lived and reaped children change account the same way.
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  sleeper.as_account = Account{65534, 65534};
  auto child = RealProcessRunner().spawn(sleeper);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string((*child)->pid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  (*child)->kill();
}

// A program that becomes another account by itself (runuser) leads a session
// of its own too, and never gets our streams.
TEST(RealProcessRunner, AChildInASessionOfItsOwnHasNoTerminalOfOurs) {
  Command c = sh("set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && [ \"$6\" = $$ ] && echo session leader; "
                 "readlink /proc/$$/fd/0");
  c.own_session = true;
  Output o = run_ok(c);
  ASSERT_TRUE(o.status.success()) << o.err;
  EXPECT_EQ(o.out, "session leader\n/dev/null\n");
  for (auto [out, err] : {std::pair{Stdio::Inherit, Stdio::Capture}, std::pair{Stdio::Null, Stdio::Inherit}}) {
    Command inherit = sh("echo should not run");
    inherit.own_session = true;
    inherit.out = out;
    inherit.err = err;
    auto refused = RealProcessRunner().run(inherit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (RunError{RunError::Step::Spawn, EINVAL}));
  }
}

TEST(RealProcessRunner, AnAccountsProgramIsTheOneOnTheCallersPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a child as another account";
  TempDir t;
  FakeBin bin(t / "bin");
  bin.add("tavrin-fake-tool");
  bin.set_out("tavrin-fake-tool", "the caller's\n");
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
  fs::permissions(t / "bin", fs::perms::all);
  fs::permissions(t / "bin/tavrin-fake-tool", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The account's own PATH leads to a tool of the same name; it does not decide.
  effects_testing::spit(t / "theirs/tavrin-fake-tool", "#!/bin/sh\necho theirs\n");
  fs::permissions(t / "theirs", fs::perms::all);
  fs::permissions(t / "theirs/tavrin-fake-tool", fs::perms::all);
  Command c;
  c.program = "tavrin-fake-tool";
  c.as_account = Account{65534, 65534};
  c.env = std::vector<std::string>{"PATH=" + (t / "theirs").string() + ":/usr/bin:/bin"};
  auto r = bin.runner().run(c);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->out, "the caller's\n") << r->err;
}

TEST(RealProcessRunner, OnlyRootStartsChildrenAsAnotherAccount) {
  if (::geteuid() != 0) {
    Command c = sh("true");
    c.as_account = Account{::geteuid() + 1, ::getegid()};
    auto r = RealProcessRunner().run(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_errno, EPERM);
    return;
  }
  // As root: a child that itself runs as another account cannot go further.
  Command c;
  c.program = "setpriv";
  c.args = {"--reuid=0", "true"};
  c.as_account = Account{65534, 65534};
  auto r = RealProcessRunner().run(c);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->status.success());
}

TEST(RealProcessRunner, OutputLinesAreLossyAndSplitAtLineFeeds) {
  Output o;
  o.out = "a\r\nb\xff\n\nlast";
  o.err = "only\n";
  EXPECT_EQ(o.out_lines(), (std::vector<std::string>{"a", "b\xEF\xBF\xBD", "", "last"}));
  EXPECT_EQ(o.err_lines(), (std::vector<std::string>{"only"}));
}

TEST(RealProcessRunner, SpawnReapedChildrenAreReapedByTheirThread) {
  TempDir t;
  const auto marker = t / "done";
  RealProcessRunner runner;
  Command c = sh("cat > \"$0\"");
  c.args.push_back(marker.string());
  c.input = "fed\n";
  auto pid = runner.spawn_reaped(c);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(pid_gone(*pid)) << "the child stayed a zombie";
  EXPECT_EQ(slurp(marker), "fed\n");
}

TEST(RealProcessRunner, LongLivedChildIsWatchedAndKilled) {
  RealProcessRunner runner;
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"1000"};
  auto child = runner.spawn(sleeper);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ((*child)->try_wait(), Child::State::Running);
  (*child)->kill();
  EXPECT_EQ((*child)->try_wait(), Child::State::Exited);
  EXPECT_EQ((*child)->exit_status(), ExitStatus::signalled(SIGKILL));
  (*child)->kill();  // already reaped: nothing happens
  EXPECT_TRUE(pid_gone((*child)->pid()));

  Command quick = sh("exit 4");
  auto done = runner.spawn(quick);
  ASSERT_TRUE(done.has_value());
  Child::State s = Child::State::Running;
  for (int i = 0; i < 6000 && s == Child::State::Running; ++i) {
    s = (*done)->try_wait();
    if (s == Child::State::Running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s, Child::State::Exited);
  EXPECT_EQ((*done)->exit_status(), ExitStatus::exited(4));
}

}  // namespace
}  // namespace tavrin::sys::process
