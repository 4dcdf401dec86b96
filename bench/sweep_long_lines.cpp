// How many sweeps end a blocked program beside K processes of the child
// that share one long command line (one exec of about 6 MiB of arguments,
// forked K times: the copies share those pages), while a "cmdline:" rule is
// blocked too. Each sweep has its production time budget and goes on from
// the last one's cursor, as the daemon's passes do. Reported, not
// asserted; goal: the blocked program ends within two sweeps at K = 1,600,
// and none of the K processes, whose lines hold no needle, is signalled
// (long_lined_ended) though most lines are read over later sweeps.
//
// usage (as root): build/bench/sweep_long_lines [--benchmark_filter=...]
// The processes run as a spare uid and are ended when a run is over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavrind/runtime/sweep.hpp"
#include "test_uids.hpp"

namespace {

namespace runtime = tavrind::runtime;

// Leased before any fork, for the bench's whole run.
const uid_t kChild = tavrind::testing::lease_uid();

// `argv` as the child in a process group of its own; its standard output
// is `out` when given, else /dev/null.
pid_t start(const std::vector<std::string>& argv, int out = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Room for the long argument block (exec takes a quarter of the stack).
    const rlimit stack{256u << 20, 256u << 20};
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::dup2(out, 1) < 0 || ::setresgid(kChild, kChild, kChild) != 0 ||
        ::setresuid(kChild, kChild, kChild) != 0)
      ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // The group, and the process itself should it not have made it yet.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void BM_BlockedProgramBesideLongLines(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const auto k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The long line: perl forks K sleepers, then says so.
    std::vector<std::string> argv{"/usr/bin/perl", "-e",
                                  "my $n = shift; for (1..$n) { my $p = fork; die unless defined $p;"
                                  " if (!$p) { sleep 600; exit } } $| = 1; print \"ready\\n\"; sleep 600",
                                  std::to_string(k)};
    // Close to the 6 MiB that exec takes at most, with the pointers.
    for (int i = 0; i < 92; ++i) argv.emplace_back(64 * 1024 - 1, 'p');
    int ready[2];
    if (::pipe(ready) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t forker = start(argv, ready[1]);
    ::close(ready[1]);
    char c = 0;
    const bool up = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    const pid_t yes = start({"/usr/bin/yes"});
    if (!up) {
      stop(forker);
      stop(yes);
      state.SkipWithError("the long-lined processes did not start");
      return;
    }
    ::usleep(100 * 1000);  // yes has run exec

    const runtime::BlockedMap blocked{{kChild, {"cmdline:zz-game-zz", "/usr/bin/yes"}}};
    const runtime::RealProcessSignaller signaller;
    const auto binaries = tavrind::policy::site_app::BrowserBinaries::installed();
    runtime::SweepCursor cursor;
    int sweeps = 0, long_lined_ended = 0;
    bool ended = false;
    double first_ms = 0, total_ms = 0;
    while (!ended && sweeps < 20) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto got = runtime::terminate_blocked_processes(
          blocked, {}, {signaller, binaries, tavrind::proc::kProcRoot, runtime::kSweepBudget, &cursor});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (sweeps++ == 0) first_ms = ms;
      total_ms += ms;
      for (const auto& r : got) {
        ended = ended || r.pid == static_cast<std::uint32_t>(yes);
        if (r.pid != static_cast<std::uint32_t>(yes)) ++long_lined_ended;
      }
    }
    state.counters["sweeps_to_end_it"] = ended ? sweeps : -1;
    state.counters["first_sweep_ms"] = first_ms;
    state.counters["ms_per_sweep"] = total_ms / sweeps;
    state.counters["long_lined_ended"] = long_lined_ended;
    stop(yes);
    stop(forker);
  }
}

}  // namespace

BENCHMARK(BM_BlockedProgramBesideLongLines)->Arg(100)->Arg(400)->Arg(1600)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
