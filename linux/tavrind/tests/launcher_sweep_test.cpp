// A blocked launcher and the game it starts, as real processes of a test
// uid: however the game is started (plainly, under a subreaper, down a
// chain of shells, by a double fork, as the launcher ends, by a subreaper
// that starts it again, by a launcher that runs something else or ends at
// once as soon as it has forked it), it ends within two passes of the
// sweep, with the kernel's process events and without them where they
// cannot tell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "signaller_fake.hpp"
#include "started_as.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "tavrind/proc/script_opens.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;

// A uid of its own: every process it runs is one this test started.
const testing::TestUid kPlayer;
// Another account, whose fork loop runs beside the child's game.
const testing::TestUid kBusy;

bool is_player(std::uint32_t pid) {
  struct ::stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == kPlayer;
}

// Whether the process takes `sig` at once: neither blocked nor ignored
// (its status file's masks, which the kernel writes).
bool takes(std::uint32_t pid, int sig) {
  const auto status = tavrin::sys::testing::slurp("/proc/" + std::to_string(pid) + "/status");
  for (const char* field : {"\nSigBlk:\t", "\nSigIgn:\t"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) return false;
    const auto mask = std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16);
    if (mask & (1ull << (sig - 1))) return false;
  }
  return true;
}

// The real signaller for the test uid's processes (any other is pinned but
// never signalled). Each process it signals that takes the signal is
// waited for until it has ended, so that the kernel has handed its
// children on to a reaper before the sweep goes on: what a long sweep
// beside thousands of processes gives the kernel time for.
class EndingSignaller final : public runtime::ProcessSignaller {
 public:
  std::expected<std::unique_ptr<runtime::PinnedProcess>, runtime::PinFailure> pin(std::uint32_t pid) const override {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return std::unexpected(runtime::PinFailure::NoProcess);
    return std::make_unique<Pinned>(static_cast<int>(fd), pid, is_player(pid));
  }
  bool signal_unpinned(std::uint32_t pid, int sig) const override {
    return is_player(pid) && ::kill(static_cast<pid_t>(pid), sig) == 0;
  }

 private:
  class Pinned final : public runtime::PinnedProcess {
   public:
    Pinned(int fd, std::uint32_t pid, bool own) : fd_(fd), pid_(pid), own_(own) {}
    ~Pinned() override { ::close(fd_); }
    bool alive() const override { return send(0) || errno == EPERM; }
    bool signal(int sig) override {
      if (!own_) return alive();
      const bool ends = takes(pid_, sig) || sig == SIGKILL;
      if (!send(sig)) return false;
      pollfd p{fd_, POLLIN, 0};
      if (ends) (void)::poll(&p, 1, 30000);
      return true;
    }

   private:
    bool send(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0u) == 0; }
    int fd_;
    std::uint32_t pid_;
    bool own_;
  };
};

// Events that never come, as in a pid namespace of the daemon's own.
class NoEvents final : public proc::ExecEvents {
 public:
  proc::ExecNews take() override {
    proc::ExecNews news;
    news.refused = true;
    return news;
  }
};

// A live (not zombie) process of the test uid, by pid, with its start time
// and what it runs.
struct Running {
  std::uint64_t start_time = 0;
  std::string exe;
  std::uint32_t ppid = 0;
};
std::map<std::uint32_t, Running> players() {
  std::map<std::uint32_t, Running> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto pid = tavrin::primitives::text::parse_u32(e.path().filename().string());
    if (!pid || !is_player(*pid)) continue;
    const auto stat = proc::read_stat(*pid);
    if (!stat || !stat->start_time || stat->state == 'Z' || stat->state == 'X') continue;
    out[*pid] = {*stat->start_time, proc::read_exe_link(*pid).value_or(""), stat->ppid};
  }
  return out;
}

bool ended(std::uint32_t pid, const Running& was) {
  const auto stat = proc::read_stat(pid);
  return !stat || stat->start_time != was.start_time || stat->state == 'Z' || stat->state == 'X';
}

// Waits, as long as a loaded machine needs, for `done` on the test uid's
// processes.
// The kernel's process events are taken meanwhile where `memory` is
// given, so that a busy machine's events do not overrun them.
// The memory's events taken, as a scan that reads through it does.
void take(proc::ExeMemory& memory) { proc::ProcSnapshot(proc::kProcRoot, &memory).remember(); }

template <class Done>
bool comes_to(Done done, proc::ExeMemory* memory = nullptr) {
  for (int i = 0; i < 2000; ++i) {
    if (memory) take(*memory);
    if (done(players())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const std::string kSleep = std::filesystem::canonical("/bin/sleep").string();
const std::string kPerl = "/usr/bin/perl";
const std::string kPython = "/usr/bin/python3";

// The game: /bin/sleep under a name of its own.
const std::string kGame = "exec {'/bin/sleep'} 'zzplay', '3600'";
// A launcher that starts `argv` and waits for it.
std::vector<std::string> launching(std::vector<std::string> argv) {
  std::vector<std::string> out{kPerl, "-e", "if (!fork) { exec @ARGV } wait; sleep 3600", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}
// A subreaper, as a session manager or a game's own supervisor makes itself.
const std::string kSubreaper = "import ctypes, signal, subprocess, sys, time\n"
                               "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n";

struct Form {
  const char* name;
  std::vector<std::string> argv;
  std::size_t processes;   // of the test uid, once the game runs
  bool needs_events;       // only the kernel's forks tell what started the game
  bool innocent_root = false;  // its first process is no launcher's: it runs on
  // No look ever sees the launcher run the blocked program: only the
  // kernel's notice of its exec tells.
  bool needs_notices = false;
};

std::vector<Form> forms() {
  const std::string shell = std::filesystem::canonical("/bin/sh").string();
  std::vector<std::string> chain{kSleep, "3600"};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> up{"/bin/sh", "-c", "\"$@\"; :", "sh"};
    up.insert(up.end(), chain.begin(), chain.end());
    chain = std::move(up);
  }
  return {
      {"plain", {kPerl, "-e", "if (!fork) { " + kGame + " } wait"}, 2, false},
      {"under a subreaper",
       {kPython, "-c", kSubreaper + "subprocess.Popen(['" + kPerl + "', '-e', \"if (!fork) { " + kGame +
                           " } wait\"])\ntime.sleep(3600)\n"},
       3, false, true},
      {"down a chain of three shells", launching(chain), 5, false},
      {"by a subreaper that starts it again and ignores SIGTERM",
       launching({kPython, "-c",
                  kSubreaper + "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                               "while True:\n"
                               "    subprocess.call(['" + kSleep + "', '3600'],\n"
                               "        preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))\n"}),
       3, false},
      {"by a double fork", {kPerl, "-e", "if (!fork) { if (!fork) { " + kGame + " } exit } wait; sleep 3600"}, 2, true},
      // Told to end, it starts the game and ends at once (outside the
      // handler, which would leave the game SIGTERM blocked).
      {"as the launcher ends",
       {kPerl, "-e", "$SIG{TERM} = sub { $go = 1 }; sleep 1 until $go; if (!fork) { " + kGame + " } exit"}, 1, true},
      // The launcher forks its game and at once runs something innocent,
      // which ends with it: it started under the blocked program.
      {"by a launcher that then runs something else",
       {kPerl, "-e", "if (!fork) { " + kGame + " } exec {'/bin/sleep'} 'innocent', '3600'"}, 2, false, false, true},
      // The launcher forks its game and ends at once; the program that ran
      // it has reaped it and runs on.
      {"by a launcher that then ends at once",
       {kPython, "-c",
        "import subprocess, time\nsubprocess.call(['" + kPerl + "', '-e', \"if (!fork) { " + kGame +
            " } exit\"])\ntime.sleep(3600)\n"},
       2, true, true, true},
  };
}

TEST(RealLauncherSweep, TheGameEndsWithinTwoPassesInEveryForm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  for (const auto& p : {kPerl, kPython})
    if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << p;
  ASSERT_TRUE(players().empty()) << "processes of uid " << kPlayer << " left from before";
  const runtime::BlockedMap blocked{{kPlayer, {kPerl}}};
  (void)proc::PathLookups::shared().find(kPlayer, AT_FDCWD, kPerl);
  ASSERT_TRUE(proc::PathLookups::shared().settle(20s));
  const EndingSignaller signaller;
  const auto binaries = policy::site_app::BrowserBinaries::installed();

  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "with the process events" : "without them");
    auto& real = proc::ExeMemory::shared();
    proc::ExeMemory none(std::make_unique<NoEvents>());
    if (events) {
      // Subscribed and confirmed before anything starts: the first take
      // after a subscription cannot tell every fork.
      for (int i = 0; i < 100 && !real.working(); ++i) {
        take(real);
        std::this_thread::sleep_for(50ms);
      }
      if (!real.working()) {
        std::cout << "left out: the process events (refused here)\n";
        continue;
      }
      take(real);
      (void)real.take_forks();
    }
    // The blocked file marked before anything runs it, by a sweep of its
    // own (its path was looked up above, so the name cache holds it).
    proc::RealOpenWatch watch;
    proc::ScriptOpens opens;
    bool notices = true;
    {
      runtime::SignalHistory unused;
      testing::FakeSteady still;
      for (int i = 0; i < 3; ++i) {
        proc::ProcSnapshot snap(proc::kProcRoot, events ? &real : &none);
        runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, 60s, nullptr, &unused, still, &snap};
        env.opens = &opens;
        env.open_watch = &watch;
        (void)runtime::terminate_blocked_processes(blocked, {}, env);
        std::this_thread::sleep_for(100ms);
      }
      if (const auto note = watch.note(); note && note->find("pidfd") == std::string::npos) {
        notices = false;
        std::cout << "left out: the kernel's notices of execs (" << *note << ")\n";
      }
    }
    auto left_out = [&](const Form& f) { return (f.needs_events && !events) || (f.needs_notices && !notices); };
    std::vector<pid_t> roots;
    std::size_t processes = 0;
    std::vector<const char*> names;
    for (const auto& f : forms()) {
      if (left_out(f)) continue;
      roots.push_back(testing::start_as(kPlayer, f.argv));
      processes += f.processes;
      names.push_back(f.name);
    }
    struct Cleanup {
      std::vector<pid_t>& roots;
      // Until none is left: a subreaper may start another game as its
      // last one is killed.
      ~Cleanup() {
        for (int round = 0; round < 500; ++round) {
          const auto left = players();
          if (left.empty()) break;
          for (const auto& [pid, was] : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
          std::this_thread::sleep_for(10ms);
        }
        for (pid_t r : roots) ::waitpid(r, nullptr, 0);
      }
    } cleanup{roots};
    ASSERT_TRUE(comes_to([&](const auto& now) { return now.size() == processes; }, events ? &real : nullptr))
        << players().size() << " processes of " << processes;
    std::set<std::uint32_t> innocent;
    {
      std::size_t i = 0;
      for (const auto& f : forms()) {
        if (left_out(f)) continue;
        if (f.innocent_root) innocent.insert(static_cast<std::uint32_t>(roots[i]));
        ++i;
      }
    }

    // The events taken all along, as often as a busy machine needs for its
    // queue never to overrun between two passes: what is tested is what the
    // sweep makes of the forks, not how many events a loaded machine makes.
    std::atomic<bool> taking{events};
    std::thread taker([&] {
      while (taking) {
        take(real);
        std::this_thread::sleep_for(5ms);
      }
    });
    struct Join {
      std::atomic<bool>& taking;
      std::thread& taker;
      ~Join() {
        taking = false;
        taker.join();
      }
    } join{taking, taker};
    testing::FakeSteady steady;
    runtime::SweepCursor cursor;
    runtime::SignalHistory history;
    auto pass = [&] {
      proc::ProcSnapshot snap(proc::kProcRoot, events ? &real : &none);
      runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, 60s, &cursor, &history, steady, &snap};
      env.opens = &opens;
      env.open_watch = &watch;
      return runtime::terminate_blocked_processes(blocked, {}, env);
    };
    // Each pass at the loop's cadence; every game running before a pass
    // has ended once the pass after it is done.
    auto before = players();
    (void)pass();
    for (int n = 2; n <= 4; ++n) {
      steady.t += 2s;
      const auto previous = std::move(before);
      before = players();
      (void)pass();
      for (const auto& [pid, was] : previous) {
        if (was.exe != kSleep) continue;
        EXPECT_TRUE(comes_to([&](const auto&) { return ended(pid, was); }))
            << "a game (pid " << pid << ", parent " << was.ppid << ") runs on after pass " << n;
      }
    }
    // The subreaper that ignores SIGTERM is sent SIGKILL with the rest once
    // the child's first SIGTERM is kKillAfter old: then nothing but the
    // innocent runs.
    steady.t += runtime::kKillAfter;
    (void)pass();
    steady.t += 2s;
    (void)pass();
    EXPECT_TRUE(comes_to([&](const auto& now) {
      for (const auto& [pid, was] : now)
        if (!innocent.contains(pid)) return false;
      return true;
    })) << "still running: " << [&] {
      std::string out;
      for (const auto& [pid, was] : players())
        if (!innocent.contains(pid)) out += std::to_string(pid) + " " + was.exe + "; ";
      return out;
    }();
    for (const auto pid : innocent) EXPECT_FALSE(ended(pid, players()[pid])) << "the subreaper that started perl";
  }
}

// Beside a fork loop of a thousand and more forks a second, the child's
// own or another account's, which makes the executable cache rest, the
// record of forks goes on: the game of a double fork and that of a
// launcher that ends at once end within two passes, every time.
TEST(RealLauncherSweep, BesideAForkLoopTheGamesOfADoubleForkAndAQuickLauncherEndWithinTwoPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  for (const auto& p : {kPerl, kPython})
    if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << p;
  ASSERT_TRUE(players().empty()) << "processes of uid " << kPlayer << " left from before";
  const runtime::BlockedMap blocked{{kPlayer, {kPerl}}};
  (void)proc::PathLookups::shared().find(kPlayer, AT_FDCWD, kPerl);
  ASSERT_TRUE(proc::PathLookups::shared().settle(20s));
  const EndingSignaller signaller;
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  proc::ExeMemory memory(std::make_unique<proc::RealExecEvents>());
  memory.want_forks();
  for (int i = 0; i < 100 && !memory.listening(); ++i) {
    take(memory);
    std::this_thread::sleep_for(50ms);
  }
  if (!memory.listening()) GTEST_SKIP() << "the kernel's process events are refused here";
  proc::RealOpenWatch watch;
  proc::ScriptOpens opens;
  testing::FakeSteady steady;
  runtime::SweepCursor cursor;
  runtime::SignalHistory history;
  auto pass = [&] {
    proc::ProcSnapshot snap(proc::kProcRoot, &memory);
    runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, 60s, &cursor, &history, steady, &snap};
    env.opens = &opens;
    env.open_watch = &watch;
    steady.t += 2s;
    return runtime::terminate_blocked_processes(blocked, {}, env);
  };
  for (int i = 0; i < 3; ++i) (void)pass();
  if (const auto note = watch.note(); note && note->find("pidfd") == std::string::npos)
    GTEST_SKIP() << "the kernel's notices of execs are not had here (" << *note << ")";
  std::vector<Form> both;
  for (auto& f : forms())
    if (std::string_view(f.name) == "by a double fork" || std::string_view(f.name) == "by a launcher that then ends at once")
      both.push_back(std::move(f));
  ASSERT_EQ(both.size(), 2u);
  // The machine's forks a second, as the pids handed out over 2 s tell.
  const auto fork_rate = [] {
    const auto read = [](const char* name) { return std::stoull(tavrin::sys::testing::slurp(name)); };
    const auto first = read("/proc/sys/kernel/ns_last_pid");
    std::this_thread::sleep_for(2s);
    const auto last = read("/proc/sys/kernel/ns_last_pid");
    return (last >= first ? last - first : last + read("/proc/sys/kernel/pid_max") - first) / 2;
  };
  const auto games = [&] {
    std::map<std::uint32_t, Running> out;
    for (auto& [pid, was] : players())
      if (was.exe == kSleep) out.emplace(pid, std::move(was));
    return out;
  };
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the child's own fork loop" : "another account's fork loop");
    const pid_t loop = testing::start_as(own ? kPlayer : kBusy, {TAVRIND_TEST_FORK_LOOP, "2400", "8"});
    ASSERT_TRUE(testing::comes_to_run(loop, TAVRIND_TEST_FORK_LOOP));
    std::vector<pid_t> roots;
    struct Cleanup {
      pid_t loop;
      std::vector<pid_t>& roots;
      ~Cleanup() {
        testing::end_group(loop);
        for (pid_t r : roots) testing::end_group(r);
      }
    } cleanup{loop, roots};
    // The loop's load, at the loop's cadence, until the cache rests.
    const auto rate = fork_rate();
    for (int i = 0; i < 15 && !memory.resting(); ++i) {
      (void)pass();
      std::this_thread::sleep_for(2s);
    }
    const bool rested = memory.resting();
    int ended_rounds = 0;
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE(round);
      for (const auto& f : both) roots.push_back(testing::start_as(kPlayer, f.argv));
      ASSERT_TRUE(comes_to([&](const auto&) { return games().size() == both.size(); }))
          << games().size() << " games of " << both.size();
      const auto before = games();
      (void)pass();
      std::this_thread::sleep_for(2s);
      (void)pass();
      bool all = true;
      for (const auto& [pid, was] : before) {
        const bool gone = comes_to([&](const auto&) { return ended(pid, was); });
        EXPECT_TRUE(gone) << "a game (pid " << pid << ", parent " << was.ppid << ") runs on after two passes";
        all = all && gone;
      }
      ended_rounds += all ? 1 : 0;
      for (pid_t r : std::exchange(roots, {})) testing::end_group(r);
      // What the launchers left of the child's: its games, if any ran on.
      for (const auto& [pid, was] : games()) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ASSERT_TRUE(comes_to([&](const auto&) { return games().empty(); }));
      std::this_thread::sleep_for(2s);
      (void)pass();
    }
    std::cout << (own ? "the child's own" : "another account's") << " fork loop: " << rate
              << " forks a second on the machine; the cache " << (rested ? "rested" : "did not rest")
              << "; both forms ended within two passes in " << ended_rounds << " of 5 rounds\n";
  }
  for (const auto& line : memory.notes()) std::cout << line << "\n";
}

}  // namespace
}  // namespace tavrind
