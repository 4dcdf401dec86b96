// What checking a process's open descriptors against a blocked script
// costs (proc::held_open), beside a process holding N descriptors of
// /dev/null, with one sweep's whole share of descriptors per owner
// (kDescriptorsPerOwner): the time per check, which a child's process
// holding more than its first kOpenFilesChecked costs the sweep at most
// once per share.
//
// usage (as root): build/bench/held_open_bench
// The process runs as a spare uid and is ended when the run is over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavrind/proc/script_file.hpp"
#include "test_uids.hpp"

namespace {

namespace proc = tavrind::proc;

// Leased before any fork, for the bench's whole run.
const uid_t kHolder = tavrind::testing::lease_uid();

// A sleeping process holding `n` descriptors, ended at destruction.
class Holder {
 public:
  explicit Holder(int n) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      rlimit lim{static_cast<rlim_t>(n + 64), static_cast<rlim_t>(n + 64)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      for (int i = 0; i < n; ++i)
        if (::open("/dev/null", O_RDONLY) < 0) ::_exit(125);
      if (::setresgid(kHolder, kHolder, kHolder) != 0 || ::setresuid(kHolder, kHolder, kHolder) != 0) ::_exit(126);
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) > 0) {
    }
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

void BM_HeldOpen(benchmark::State& state) {
  const Holder holder(static_cast<int>(state.range(0)));
  const proc::ProcRoot root;
  const auto file = proc::file_id("/usr/bin/yes");
  const std::vector files{*file};
  const auto start = proc::read_stat(holder.pid())->start_time;
  for (auto _ : state) {
    proc::DescriptorReads reads;
    benchmark::DoNotOptimize(proc::held_open(root, holder.pid(), files, 0, &reads, kHolder, start));
  }
  state.counters["descriptors"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HeldOpen)->Arg(256)->Arg(4096)->Arg(19000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
