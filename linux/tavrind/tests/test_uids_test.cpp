// The tests' uids: one test process's at a time, and what runs as one is
// ended once its test process has ended, also when that was killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tavrind/proc/facts.hpp"
#include "test_uids.hpp"

namespace {

using namespace std::chrono_literals;

// Whether the process runs: neither gone nor a zombie.
bool runs(pid_t pid) {
  const auto stat = tavrind::proc::read_stat(static_cast<std::uint32_t>(pid));
  return stat && stat->state != 'Z' && stat->state != 'X';
}

TEST(TestUids, AKilledHoldersProcessesEndBeforeItsUidIsTakenAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(report[0]);
    const uid_t uid = tavrind::testing::lease_uid();
    // Closed by the sleeper's exec, which comes after its change of uid.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::setsid();
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
      ::execl("/usr/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char none;
    if (::read(execed[0], &none, 1) != 0) ::_exit(1);
    const pid_t told[2] = {static_cast<pid_t>(uid), sleeper};
    if (::write(report[1], told, sizeof told) != sizeof told) ::_exit(1);
    for (;;) ::pause();
  }
  // Ended however the test ends; its sleeper is the watcher's to end.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{holder};
  ::close(report[1]);
  pid_t told[2] = {0, 0};
  ASSERT_EQ(::read(report[0], told, sizeof told), static_cast<ssize_t>(sizeof told));
  ::close(report[0]);
  const auto uid = static_cast<uid_t>(told[0]);
  const pid_t sleeper = told[1];

  // Held: this process is given another.
  EXPECT_NE(tavrind::testing::lease_uid(), uid);
  ASSERT_TRUE(runs(sleeper)) << "the sleeper never ran";

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  reaped.pid = -1;
  // The bound only keeps a broken watcher from hanging the test.
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = !runs(sleeper);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the killed holder's sleeper runs on";
  if (!ended) ::kill(sleeper, SIGKILL);
}

}  // namespace
