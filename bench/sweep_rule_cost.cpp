// What a blocked path rule adds to a sweep's CPU beside N sleeping
// processes of the child, who also has a learning site (as
// bench/daemon_pass.sh's children do), with and without the memory of
// executables the kernel's process events keep (proc::ExeMemory). Each
// sweep has a snapshot of its own, as each of the daemon's passes has, and
// no time budget, so that it reaches every process. Reported, not asserted
// (the medians of the sweeping thread's CPU, and their ratio); goal: with
// the rule, at most 10% more CPU than without.
//
// usage (as root): build/bench/sweep_rule_cost [--benchmark_filter=...]
// The processes run as a spare uid and are ended when the run is over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "test_uids.hpp"

namespace {

namespace runtime = tavrind::runtime;
namespace proc = tavrind::proc;

// Leased before any fork, for the bench's whole run.
const uid_t kChild = tavrind::testing::lease_uid();

// N sleepers of the child, in one process group, ended at destruction.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, group_);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 1) < 0 || ::setresgid(kChild, kChild, kChild) != 0 ||
            ::setresuid(kChild, kChild, kChild) != 0)
          ::_exit(126);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
      }
      if (pid < 0) break;
      if (group_ == 0) group_ = pid;
      ::setpgid(pid, group_);
      pids_.push_back(pid);
    }
    ::usleep(300 * 1000);  // every one has run exec
  }
  ~Sleepers() {
    if (group_ != 0) ::kill(-group_, SIGKILL);
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  pid_t group_ = 0;
  std::vector<pid_t> pids_;
};

// CPU of the calling thread so far.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Args: processes, memory (0/1). Each iteration sweeps once without the
// rule and once with it, so that both see the same machine; the figures
// are the sweeping thread's own CPU (the workers' look-ups are not in it).
void BM_SweepBesideSleepers(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  // One set for every case of a count, started by the first: the cases
  // then differ by their memory alone.
  static std::unique_ptr<Sleepers> sleepers;
  static int count = -1;
  if (count != state.range(0)) {
    sleepers.reset();
    count = static_cast<int>(state.range(0));
    sleepers = std::make_unique<Sleepers>(count);
  }
  runtime::BlockedMap none_blocked, blocked;
  blocked[kChild] = {"/usr/bin/yes"};
  tavrin::proto::LearningApp site;
  site.id = "math";
  site.label = "Math";
  site.domains = {"khan.org"};
  site.url = "https://khan.org/";
  const runtime::SiteLearningMap sites{{kChild, {site}}};
  // Without the memory: one that is never confirmed keeps nothing.
  proc::ExeMemory none(nullptr);
  proc::ExeMemory* memory = state.range(1) != 0 ? &proc::ExeMemory::shared() : &none;
  const runtime::RealProcessSignaller signaller;
  const auto binaries = tavrind::policy::site_app::BrowserBinaries::installed();
  runtime::SweepCursor cursor;
  runtime::SignalHistory history;
  const auto sweep = [&](const runtime::BlockedMap& map) {
    proc::ProcSnapshot snap(proc::kProcRoot, memory);
    const runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, std::chrono::seconds(60), &cursor,
                                &history, tavrin::sys::real_steady_clock(), &snap};
    const auto t0 = thread_cpu();
    benchmark::DoNotOptimize(runtime::terminate_blocked_processes(map, sites, env));
    return std::chrono::duration<double, std::milli>(thread_cpu() - t0).count();
  };
  // Two of each first: the memory is confirmed and has read every process.
  for (int i = 0; i < 2; ++i) {
    sweep(none_blocked);
    sweep(blocked);
  }
  std::vector<double> without, with;
  for (auto _ : state) {
    without.push_back(sweep(none_blocked));
    with.push_back(sweep(blocked));
  }
  const double a = median_ms(without), b = median_ms(with);
  state.counters["ms_without_rule"] = a;
  state.counters["ms_with_rule"] = b;
  state.counters["ratio"] = a > 0 ? b / a : 0;
  state.counters["memory_entries"] = static_cast<double>(memory->size());
  state.counters["memory_forgotten"] = static_cast<double>(memory->forgotten());
}

}  // namespace

BENCHMARK(BM_SweepBesideSleepers)
    ->ArgsProduct({{1000, 8000}, {0, 1}})
    ->ArgNames({"procs", "memory"})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
