// What a path look-up costs a pass: the plain stat a rule's path used to
// get, against PathLookups (the name cache first, the answer kept), for a
// path on the system's disk, one that does not exist, and a script word
// resolved below a directory descriptor as the script checks do. Every
// name is in the cache after the first round, as for a rule looked up each
// sweep. Reported, not asserted.
//
// usage: build/bench/path_lookup_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/sys/fd.hpp"
#include "tavrind/proc/path_lookup.hpp"

namespace {

using tavrind::proc::PathLookups;

const char* const kPaths[] = {"/usr/bin/sleep", "/usr/bin/no-such-program"};

void BM_Stat(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  for (auto _ : state) {
    struct ::stat st {};
    benchmark::DoNotOptimize(::stat(path, &st));
  }
}
BENCHMARK(BM_Stat)->Arg(0)->Arg(1);

void BM_Find(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  PathLookups lookups;
  for (auto _ : state) benchmark::DoNotOptimize(lookups.find(1001, AT_FDCWD, path));
}
BENCHMARK(BM_Find)->Arg(0)->Arg(1);

void BM_FindBelowDirectory(benchmark::State& state) {
  const tavrin::sys::Fd dir(::open("/usr/bin", O_PATH | O_DIRECTORY | O_CLOEXEC));
  PathLookups lookups;
  for (auto _ : state)
    benchmark::DoNotOptimize(lookups.find(1001, dir.get(), "sleep", RESOLVE_NO_MAGICLINKS | RESOLVE_IN_ROOT));
}
BENCHMARK(BM_FindBelowDirectory);

}  // namespace

BENCHMARK_MAIN();
