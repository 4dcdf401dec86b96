// The daemon's work on a machine that refuses new threads, as when a child
// has used up the machine's pids: a process of a spare uid whose
// RLIMIT_NPROC is below the tasks that uid already runs, so that the
// kernel refuses every clone. Each start the daemon makes must come back
// as one more failure while the sweep goes on ending a blocked program.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "signaller_fake.hpp"
#include "started_as.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/dbus_service/bus.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/runtime/guardian_worker.hpp"
#include "tavrind/runtime/run.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "tavrind/policy/site_app.hpp"
#include "test_uids.hpp"

namespace {

using namespace std::chrono_literals;
namespace proc = tavrind::proc;
namespace runtime = tavrind::runtime;
namespace dbus_service = tavrind::dbus_service;
namespace site_app = tavrind::policy::site_app;
namespace own = tavrind::testing;

// Used by no other test, so that no other test's processes count against
// its limit.
const tavrind::testing::TestUid kChild;
constexpr const char* kBlocked = "/usr/bin/sleep";

pid_t g_game = 0;  // ended however the check ends

[[noreturn]] void fail(const char* what) {
  if (g_game > 0) ::kill(g_game, SIGKILL);
  std::fprintf(stderr, "failed: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs in the death test's own process, which it turns into the child's.
void work_on_without_threads() {
  const pid_t game = g_game = own::start_as(kChild, {kBlocked, "1000"});
  if (!own::comes_to_run(game, std::filesystem::canonical(kBlocked).string())) fail("the game did not start");
  // The rule's file as the daemon knew it before the machine ran out.
  (void)proc::PathLookups::shared().find(kChild, AT_FDCWD, kBlocked);
  if (!proc::PathLookups::shared().settle(20s)) fail("the rule's look-up did not settle");

  if (::setgroups(0, nullptr) != 0 || ::setresgid(kChild, kChild, kChild) != 0 ||
      ::setresuid(kChild, kChild, kChild) != 0)
    fail("cannot become the child");
  const rlimit none{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail("cannot lower RLIMIT_NPROC");
  try {
    std::thread([] {}).join();
    fail("a thread still starts: the limit is not in force");
  } catch (const std::system_error&) {
  }

  // Every start the daemon makes comes back as a failure of its own work.
  if (runtime::within<int>(1s, [] { return 1; })) fail("a timed task answered without a thread");
  runtime::GuardianWorker worker;
  if (worker.try_start([] {})) fail("the guardian worker took a job without a thread");
  dbus_service::FairPool calls(dbus_service::kQuickCalls);
  if (calls.submit(std::nullopt, [] {})) fail("the bus took a call no thread can run");
  tavrin::sys::process::Command cmd;
  cmd.program = "/bin/true";
  if (tavrin::sys::process::system_runner().spawn_reaped(cmd)) fail("a program started without a task for it");

  // Pass after pass, the blocked program is ended all the same.
  const own::GuardedSignaller signaller({static_cast<std::uint32_t>(game)});
  const auto binaries = site_app::BrowserBinaries::installed();
  for (int pass = 0; pass < 2; ++pass)
    (void)runtime::terminate_blocked_processes({{kChild, {kBlocked}}}, {},
                                               {signaller, binaries, proc::kProcRoot, 60s, nullptr});
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(game, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) fail("the blocked program was not ended");
  std::_Exit(0);
}

void checked() {
  try {
    work_on_without_threads();
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

TEST(ThreadRefusal, EveryStartIsOneMoreFailureAndTheSweepStillEndsABlockedProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a spare uid";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checked(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
