#include "loop_mount.hpp"
#include "tavrind/proc/script_opens.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "fake_proc.hpp"
#include "own_namespaces.hpp"
#include "signaller_fake.hpp"
#include "started_as.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using proc::Marked;
using proc::Opened;
using proc::ScriptOpens;

// What the kernel would tell, as the test sets it.
class FakeOpenWatch final : public proc::OpenWatch {
 public:
  std::vector<Marked> watched;
  std::vector<Opened> queued;
  void watch(std::span<const Marked> files) override { watched.assign(files.begin(), files.end()); }
  std::vector<Opened> take() override { return std::exchange(queued, {}); }
  std::optional<std::string> note() override { return std::nullopt; }
};

std::uint64_t own_start_time() { return *proc::read_stat(static_cast<std::uint32_t>(::getpid()))->start_time; }

// An open counts for the process its start time names while it lives:
// never for a pid given again, never for another file, and a process no
// longer listed with that start time is forgotten.
TEST(ScriptOpens, AnOpenCountsForTheProcessItsStartTimeNames) {
  const proc::FileId game{1, 10}, other{1, 11};
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto start = own_start_time();
  ScriptOpens opens;
  FakeOpenWatch watch;
  watch.queued = {{me, 1001, start, game}, {me + 1, 1001, 5, game}};
  const proc::ProcRoot root;
  opens.pass(watch, std::vector<Marked>{{"/g", game}}, root);
  EXPECT_EQ(watch.watched, (std::vector<Marked>{{"/g", game}}));
  EXPECT_TRUE(opens.opened(1001, me, start, game));
  EXPECT_FALSE(opens.opened(1001, me, start + 1, game));  // the pid given again
  EXPECT_FALSE(opens.opened(1001, me, start, other));
  EXPECT_FALSE(opens.opened(1002, me, start, game));
  EXPECT_FALSE(opens.opened(1001, me, std::nullopt, game));
  // The second opener is not what the proc tree shows at its pid now.
  EXPECT_FALSE(opens.opened(1001, me + 1, 5, game));
  EXPECT_EQ(opens.recorded(1001), 1u);
  // Its record outlives the pass that took it.
  opens.pass(watch, std::vector<Marked>{{"/g", game}}, root);
  EXPECT_TRUE(opens.opened(1001, me, start, game));
}

// Past an owner's bound no open is lost: the owner's interpreters started
// no later than the latest opener left unrecorded count as having opened
// its file, those started after it do not, and another owner is untouched.
TEST(ScriptOpens, PastTheBoundOpensDelayNothing) {
  const proc::FileId game{1, 10}, other{1, 11};
  ScriptOpens opens(2);
  const std::vector<Opened> flood = {
      {100, 1001, 50, other}, {101, 1001, 51, other}, {102, 1001, 60, game}, {103, 1001, 40, game}};
  opens.record(flood);
  EXPECT_EQ(opens.recorded(1001), 2u);
  EXPECT_TRUE(opens.opened(1001, 100, 50, other));
  EXPECT_TRUE(opens.opened(1001, 102, 60, game));
  EXPECT_TRUE(opens.opened(1001, 103, 40, game));
  EXPECT_TRUE(opens.opened(1001, 999, 60, game));   // may be one of them
  EXPECT_FALSE(opens.opened(1001, 999, 61, game));  // started after all of them
  EXPECT_FALSE(opens.opened(1001, 999, 10, other));  // that file's openers were all recorded
  EXPECT_FALSE(opens.opened(1002, 102, 60, game));
}

std::string stat_of(std::uint32_t pid, const char* comm, int start) {
  std::string line = std::to_string(pid) + " (" + comm + ") S 1";
  for (int i = 0; i < 17; ++i) line += " 0";
  return line + " " + std::to_string(start) + "\n";
}

// The sweep of a tree in which no interpreter's command line, directory or
// descriptors name the blocked script any more: the interpreter the kernel
// told opened it is ended; `cat` that opened it, an interpreter that opened
// another file, and one whose pid was given again since its open run on.
TEST(ScriptOpensSweep, AnInterpreterToldToHaveOpenedTheScriptIsEnded) {
  testing::FakeProc tree;
  tavrin::sys::testing::TempDir dir;
  const auto game = dir.path() / "zzchd.py", other = dir.path() / "other.py";
  tavrin::sys::testing::spit(game, "import os\nos.chdir('/')\n");
  tavrin::sys::testing::spit(other, "pass\n");
  const auto game_id = *proc::file_id(game), other_id = *proc::file_id(other);
  const std::pair<std::uint32_t, const char*> procs[] = {{500, "python3"}, {501, "cat"}, {502, "python3"}, {503, "python3"}};
  for (const auto& [pid, exe] : procs) {
    tree.add(testing::FakeProcess(pid).args({std::string("/usr/bin/") + exe, "zzchd.py"}).exe_file(exe), 1001);
    tree.set_stat(pid, stat_of(pid, exe, static_cast<int>(pid) + 1000));
  }
  const runtime::BlockedMap blocked{{1001, {game.string()}}};
  (void)proc::PathLookups::shared().find(1001, AT_FDCWD, game.string());
  ASSERT_TRUE(proc::PathLookups::shared().settle(20s));
  FakeOpenWatch watch;
  watch.queued = {{500, 1001, 1500, game_id}, {501, 1001, 1501, game_id}, {502, 1001, 1502, other_id},
                  {503, 1001, 77, game_id}};
  ScriptOpens opens;
  const policy::site_app::BrowserBinaries none({});
  testing::RecordingSignaller signaller;
  runtime::SweepEnv env{signaller, none, tree.root(), 60s, nullptr};
  env.opens = &opens;
  env.open_watch = &watch;
  auto ended = [&] {
    std::set<std::uint32_t> out;
    for (const auto& r : runtime::terminate_blocked_processes(blocked, {}, env)) out.insert(r.pid);
    return out;
  };
  EXPECT_EQ(ended(), std::set<std::uint32_t>{500});
  EXPECT_EQ(watch.watched, (std::vector<Marked>{{game.string(), game_id}}));
  // Without the kernel's word, nothing it shows names the script.
  env.opens = nullptr;
  EXPECT_TRUE(ended().empty());
  // Nothing blocked: nothing is watched.
  env.opens = &opens;
  (void)runtime::terminate_blocked_processes({}, {}, env);
  EXPECT_TRUE(watch.watched.empty());
}

// A launcher the kernel told ran a blocked program's file by exec, on a
// fake tree in which nothing it runs now names that program: a step is
// one sweep, with the processes listed then, the execs told and the forks
// the process events told (none: not whole).
struct ExecStep {
  struct Process {
    std::uint32_t pid, ppid;
    int start;
    std::uint32_t uid = 1001;
  };
  std::vector<Process> listed;
  std::vector<Opened> told;
  std::optional<std::vector<proc::Fork>> forks;
  std::map<std::uint32_t, int> ended;  // pid, signal
};
struct ExecCase {
  const char* name;
  std::vector<ExecStep> steps;
  std::size_t per_child = runtime::kOriginsPerChild;
};

class ExecNoticeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin::sys::testing::spit(launcher, "#!/bin/sh\nexec sleep 3600\n");
    file = *proc::file_id(launcher);
    (void)proc::PathLookups::shared().find(1001, AT_FDCWD, launcher.string());
    ASSERT_TRUE(proc::PathLookups::shared().settle(20s));
  }
  Opened exec(std::uint32_t pid, int start, std::uint32_t owner = 1001) const {
    return {pid, owner, static_cast<std::uint64_t>(start), file, true, false};
  }
  Opened reaped(std::uint32_t pid) const { return {pid, 0, 0, file, true, true}; }
  // The signals each step's sweep sent, on a tree of its own.
  std::vector<std::map<std::uint32_t, int>> run(const ExecCase& c) {
    testing::FakeProc tree;
    FakeOpenWatch watch;
    ScriptOpens opens;
    runtime::SignalHistory history;
    testing::RecordingSignaller signaller;
    const policy::site_app::BrowserBinaries none({});
    const runtime::BlockedMap blocked{{1001, {launcher.string()}}, {1002, {"zzother"}}};
    std::vector<std::map<std::uint32_t, int>> out;
    std::set<std::uint32_t> shown;
    for (const auto& step : c.steps) {
      for (const auto pid : shown) fs::remove_all(tree.root() / std::to_string(pid));
      shown.clear();
      std::map<std::uint32_t, std::vector<std::uint32_t>> children;
      for (const auto& p : step.listed) {
        tree.add(testing::FakeProcess(p.pid).args({"/usr/bin/sleep", "3600"}).exe_file("sleep"), p.uid);
        std::string line = std::to_string(p.pid) + " (sleep) S " + std::to_string(p.ppid);
        for (int i = 0; i < 17; ++i) line += " 0";
        tree.set_stat(p.pid, line + " " + std::to_string(p.start) + "\n");
        children[p.ppid].push_back(p.pid);
        shown.insert(p.pid);
      }
      for (const auto& p : step.listed) {
        const auto dir = tree.root() / std::to_string(p.pid) / "task" / std::to_string(p.pid);
        fs::create_directories(dir);
        std::string text;
        for (const auto child : children[p.pid]) text += std::to_string(child) + " ";
        tavrin::sys::testing::spit(dir / "children", text);
      }
      watch.queued = step.told;
      runtime::ForkNews news{step.forks.value_or(std::vector<proc::Fork>{}), step.forks.has_value()};
      runtime::SweepEnv env{signaller, none, tree.root(), 60s, nullptr, &history};
      env.forks = &news;
      env.origins_per_child = c.per_child;
      env.opens = &opens;
      env.open_watch = &watch;
      std::map<std::uint32_t, int> sent;
      for (const auto& r : runtime::terminate_blocked_processes(blocked, {}, env)) sent[r.pid] = r.signal;
      out.push_back(std::move(sent));
    }
    return out;
  }

  tavrin::sys::testing::TempDir dir;
  const fs::path launcher = dir.path() / "zzlaunch";
  proc::FileId file;
};

// A launcher that ran the blocked file, forked its game and then ran
// something else, or ended at once, is known by the kernel's word alone:
// its game ends with it, and what still runs of it too (it started under
// the blocked program). Nothing else is: a process that merely read the
// file, a pid given again since the notice, another child's process, a
// fork made before the exec or told without the forks whole. Past the
// child's share of origins, the launchers told of are killed at once.
TEST_F(ExecNoticeSweep, ALauncherTheKernelToldRanTheBlockedFileTakesItsGameWithIt) {
  using P = ExecStep::Process;
  const std::vector<P> launched{{600, 1, 100}, {601, 600, 101}};
  const std::vector<P> game_alone{{701, 1, 101}};
  auto read_only = exec(600, 100);
  read_only.exec = false;
  const std::vector<ExecCase> cases = {
      {"it runs something else now", {{launched, {exec(600, 100)}, {}, {{600, SIGTERM}, {601, SIGTERM}}}}},
      {"it runs something else now, with the forks told",
       {{launched, {exec(600, 100)}, std::vector<proc::Fork>{{601, 600}}, {{600, SIGTERM}, {601, SIGTERM}}}}},
      {"untold", {{launched, {}, {}, {}}}},
      {"it read the file, ran nothing of it", {{launched, {read_only}, {}, {}}}},
      {"its pid given again since", {{launched, {exec(600, 99)}, {}, {}}}},
      {"another child's, whose rules name no such file",
       {{{{600, 1, 100, 1002}, {601, 600, 101, 1002}}, {exec(600, 100, 1002)}, {}, {}}}},
      {"it ended at once", {{game_alone, {reaped(700)}, std::vector<proc::Fork>{{701, 700}}, {{701, SIGTERM}}}}},
      {"it ended at once, its game's fork told by the next sweep",
       {{{}, {reaped(700)}, std::vector<proc::Fork>{}, {}},
        {game_alone, {}, std::vector<proc::Fork>{{701, 700}}, {{701, SIGTERM}}}}},
      {"it ended at once, untold", {{game_alone, {}, std::vector<proc::Fork>{{701, 700}}, {}}}},
      {"it ended at once, the forks not whole", {{game_alone, {reaped(700)}, std::nullopt, {}}}},
      {"it ended at once, its fork told a sweep before the exec",
       {{{{700, 1, 100}, {701, 700, 101}}, {}, std::vector<proc::Fork>{{701, 700}}, {}},
        {game_alone, {reaped(700)}, std::vector<proc::Fork>{}, {}}}},
      {"it ended at once, its game another child's",
       {{{{701, 1, 101, 1002}}, {reaped(700)}, std::vector<proc::Fork>{{701, 700}}, {}}}},
      {"born after the listing, ended before the next",
       {{{}, {exec(800, 120)}, std::vector<proc::Fork>{}, {}},
        {{{801, 1, 121}}, {}, std::vector<proc::Fork>{{800, 5}, {801, 800}}, {{801, SIGTERM}}}}},
      {"past the child's share",
       {{{{600, 1, 100}, {601, 600, 101}, {602, 1, 102}, {603, 602, 103}},
         {exec(600, 100), exec(602, 102)},
         {},
         {{600, SIGTERM}, {601, SIGKILL}, {602, SIGKILL}, {603, SIGKILL}}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = run(c);
    for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(sent[i], c.steps[i].ended) << "sweep " << i + 1;
  }
}

// --------------------------------------------------------------- for real

const testing::TestUid kOpener;

// A btrfs file system of its own in a loop image (mount_loop_btrfs),
// detached however the test ends; false where it cannot be made here.
class Btrfs {
 public:
  bool make(const fs::path& dir, const fs::path& at) {
    if (!tavrind::testing::mount_loop_btrfs(dir, at)) return false;
    at_ = at;
    return true;
  }
  ~Btrfs() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  fs::path at_;
};

bool comes_to_work_in(pid_t pid, const fs::path& cwd) {
  const auto link = "/proc/" + std::to_string(pid) + "/cwd";
  for (int i = 0; i < 12000; ++i) {
    std::error_code ec;
    if (fs::read_symlink(link, ec) == cwd) return true;
    // Ours, or flock's: either way gone for good.
    if (::waitpid(pid, nullptr, WNOHANG) == pid || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int end_signal(pid_t pid) {
  for (int i = 0; i < 12000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A blocked script run by a real interpreter that, once it has read the
// file, moves away from it (os.chdir("/"): its script word names nothing
// there, and it holds the file no longer) is ended, by what the kernel
// told of its open, on ext4 and on btrfs alike, as is one given the file
// open by another program that reads it and closes it; `tail -f` holding
// the same file open runs on, as do flock that opened it and an
// interpreter that never opened it.
TEST(RealScriptOpens, AnInterpreterThatOpenedABlockedScriptAndMovedAwayIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  TAVRIND_IN_OWN_NAMESPACES();
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/tail", X_OK) != 0 ||
      ::access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "needs python3, tail and flock";
  const std::string py = fs::canonical("/usr/bin/python3").string();
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Btrfs btrfs;
  std::vector<std::pair<std::string, fs::path>> places = {{"ext4 or the temp dir's", dir.path() / "local"}};
  if (btrfs.make(dir.path(), dir.path() / "btrfs"))
    places.emplace_back("btrfs", dir.path() / "btrfs");
  else
    std::cout << "left out: btrfs (no loop mount here)\n";
  for (const auto& [name, at] : places) {
    fs::create_directories(at);
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    const auto game = at / "zzchd.py";
    tavrin::sys::testing::spit(game, "import os, time\nos.chdir('/')\nwhile True:\n    time.sleep(1)\n");
    tavrin::sys::testing::spit(at / "other.py", "import os, time\nos.chdir('/')\nwhile True:\n    time.sleep(1)\n");
    const runtime::BlockedMap blocked{{kOpener, {game.string()}}};
    (void)proc::PathLookups::shared().find(kOpener, AT_FDCWD, game.string());
    ASSERT_TRUE(proc::PathLookups::shared().settle(20s));
    const auto binaries = policy::site_app::BrowserBinaries::installed();
    proc::RealOpenWatch watch;
    ScriptOpens opens;
    auto sweep = [&](const std::set<std::uint32_t>& own) {
      const testing::GuardedSignaller signaller(own);
      runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, 60s, nullptr};
      env.opens = &opens;
      env.open_watch = &watch;
      return runtime::terminate_blocked_processes(blocked, {}, env);
    };
    // The first sweep marks the file.
    (void)sweep({});
    if (const auto note = watch.note()) {
      std::cout << "left out: " << name << ": " << *note << "\n";
      continue;
    }
    const pid_t runner = testing::start_as(kOpener, {py, "zzchd.py"}, nullptr, at.c_str());
    const pid_t bystander = testing::start_as(kOpener, {py, "other.py"}, nullptr, at.c_str());
    const pid_t reader = testing::start_as(kOpener, {"/usr/bin/tail", "-f", game.string()});
    // Given the file open by flock, which is no interpreter: the
    // interpreter opens nothing of its own, reads its descriptor and
    // closes it.
    const pid_t locker = testing::start_as(
        kOpener, {"/usr/bin/flock", game.string(), py, "-c",
                  "import os, sys, time\n"
                  "fd = next(int(n) for n in os.listdir('/proc/self/fd') if os.readlink('/proc/self/fd/' + n) == "
                  "sys.argv[1])\n"
                  "s = os.read(fd, 1 << 16)\nos.close(fd)\nos.chdir('/')\ntime.sleep(120)\n",
                  game.string()});
    struct Ends {
      std::vector<pid_t> pids;
      ~Ends() {
        for (const pid_t p : pids) testing::end_group(p);
      }
    } ends{{runner, bystander, reader, locker}};
    // flock's child, once it has closed the file and moved away.
    pid_t inheritor = 0;
    for (int i = 0; i < 12000 && inheritor == 0; ++i) {
      std::ifstream children("/proc/" + std::to_string(locker) + "/task/" + std::to_string(locker) + "/children");
      pid_t child = 0;
      if (children >> child && comes_to_work_in(child, "/")) inheritor = child;
      if (inheritor == 0) {
        ASSERT_EQ(::waitpid(locker, nullptr, WNOHANG), 0) << name;
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_NE(inheritor, 0) << name;
    ASSERT_TRUE(comes_to_work_in(runner, "/")) << name;
    ASSERT_TRUE(comes_to_work_in(bystander, "/")) << name;
    ASSERT_TRUE(testing::comes_to_run(reader, fs::canonical("/usr/bin/tail").string())) << name;
    // tail has the file open once its descriptor shows it.
    for (bool open = false; !open; std::this_thread::sleep_for(10ms)) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(reader) + "/fd", ec))
        if (std::error_code lec; fs::read_symlink(e.path(), lec) == game) open = true;
      ASSERT_EQ(::waitpid(reader, nullptr, WNOHANG), 0) << name;
    }
    const std::set<std::uint32_t> own{static_cast<std::uint32_t>(runner), static_cast<std::uint32_t>(bystander),
                                      static_cast<std::uint32_t>(reader), static_cast<std::uint32_t>(locker),
                                      static_cast<std::uint32_t>(inheritor)};
    std::set<std::uint32_t> ended;
    for (const auto& r : sweep(own))
      if (own.contains(r.pid)) ended.insert(r.pid);
    EXPECT_EQ(ended, (std::set<std::uint32_t>{static_cast<std::uint32_t>(runner), static_cast<std::uint32_t>(inheritor)}))
        << name;
    EXPECT_EQ(end_signal(runner), SIGTERM) << name;
    EXPECT_EQ(::waitpid(reader, nullptr, WNOHANG), 0) << name;
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << name;
  }
}

}  // namespace
}  // namespace tavrind
