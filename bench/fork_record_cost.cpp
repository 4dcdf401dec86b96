// What the record of forks adds to the daemon's CPU while the executable
// cache rests: one child with one path rule, the host's pids, and a spare
// account's fork loop making about 1,100 process events a second (forks
// and exits; the kernel's filter, which runs as the forking process does,
// keeps only the forks for a resting cache). Each iteration is one pass
// at the loop's cadence (2 s apart): the events taken (what a scan's
// snapshot does), the forks handed to the sweep, and the sweep itself on
// a tree holding only the child's one process, so that the pass's own
// reading of every process is left out. Beside it, the memory as it rests
// without the record: no events taken, no fork kept (the sweep is told
// forks may be missing and no more will come), which is what a resting
// memory cost before. Reported, not asserted: the CPU of the passing
// thread per pass, and as a share of one core (goal: at most 1% more).
//
// usage (as root): build/bench/fork_record_cost [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fake_proc.hpp"
#include "signaller_fake.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "test_uids.hpp"

namespace {

namespace runtime = tavrind::runtime;
namespace proc = tavrind::proc;
using namespace std::chrono_literals;

const uid_t kChild = tavrind::testing::lease_uid();
const uid_t kBusy = tavrind::testing::lease_uid();

constexpr long kForksPerSecond = 550;  // each an exit too: 1,100 events
constexpr auto kCadence = 2s;

// The spare account's fork loop, ended at destruction.
class ForkLoop {
 public:
  ForkLoop() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setresgid(kBusy, kBusy, kBusy) != 0 || ::setresuid(kBusy, kBusy, kBusy) != 0) ::_exit(126);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (long n = 1;; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      const long long at = start.tv_sec * 1000000000LL + start.tv_nsec + n * (1000000000LL / kForksPerSecond);
      const timespec due{static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
  }
  ~ForkLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t read_number(const char* name) {
  std::ifstream in(name);
  std::uint64_t n = 0;
  in >> n;
  return n;
}

// The machine's forks a second, as the pids handed out over 2 s tell.
double fork_rate() {
  const auto first = read_number("/proc/sys/kernel/ns_last_pid");
  std::this_thread::sleep_for(2s);
  const auto last = read_number("/proc/sys/kernel/ns_last_pid");
  return static_cast<double>(last >= first ? last - first : last + read_number("/proc/sys/kernel/pid_max") - first) / 2;
}

void BM_RestingPass(benchmark::State& state) {
  const bool record = state.range(0) != 0;
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the fork loop runs as a spare uid");
    return;
  }
  tavrind::testing::FakeProc tree;
  tree.add(tavrind::testing::FakeProcess(900).args({"/usr/bin/sleep", "600"}).exe_file("sleep"), kChild);
  const runtime::BlockedMap blocked{{kChild, {"/usr/bin/yes"}}};
  const tavrind::policy::site_app::BrowserBinaries none({});
  tavrind::testing::RecordingSignaller signaller;
  runtime::SweepCursor cursor;
  runtime::SignalHistory history;
  proc::ExeMemory memory(std::make_unique<proc::RealExecEvents>());
  memory.want_forks();
  // Subscribed, then made to rest as a busy machine makes it.
  ForkLoop loop;
  for (int i = 0; record && i < 40 && !memory.resting(); ++i) {
    proc::ProcSnapshot(proc::kProcRoot, &memory).remember(true);
    (void)memory.take_forks();
    std::this_thread::sleep_for(kCadence);
  }
  if (record && !(memory.resting() && memory.listening())) {
    state.SkipWithError("the cache did not come to rest with the forks taken");
    return;
  }
  double cpu_all = 0, wall_all = 0;
  std::size_t forks = 0;
  const double machine_forks = fork_rate();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_for(kCadence);
    const double before = thread_cpu();
    runtime::ForkNews news;
    if (record) {
      proc::ProcSnapshot(proc::kProcRoot, &memory).remember(true);
      auto got = memory.take_forks();
      forks += got.forks.size();
      news = {std::move(got.forks), got.whole, got.heard};
    }
    runtime::SweepEnv env{signaller, none, tree.root(), 60s, &cursor, &history};
    env.forks = &news;
    benchmark::DoNotOptimize(runtime::terminate_blocked_processes(blocked, {}, env));
    const double cpu = thread_cpu() - before;
    state.SetIterationTime(cpu);
    cpu_all += cpu;
  }
  wall_all = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.counters["core_pct"] = 100.0 * cpu_all / (static_cast<double>(state.iterations()) *
                                                   std::chrono::duration<double>(kCadence).count());
  state.counters["forks_taken_per_s"] = static_cast<double>(forks) / wall_all;
  state.counters["machine_forks_per_s"] = machine_forks;
  state.counters["forks_kept"] = static_cast<double>(history.forked_by.size());
}
BENCHMARK(BM_RestingPass)->ArgName("record")->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
