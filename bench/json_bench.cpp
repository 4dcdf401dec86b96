// Strict JSON parse of relay-sized texts: arrays of small objects from
// 1 KiB to 1 MiB. The time per byte must stay flat across the sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "tavrin/primitives/json.hpp"

using namespace tavrin::primitives;

namespace {

// An array of copies of `element`, about `bytes` long.
std::string array_of(std::size_t bytes, std::string_view element) {
  std::string text = "[";
  while (text.size() < bytes) {
    if (text.size() > 1) text += ',';
    text += element;
  }
  return text + "]";
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = json::parse(text);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ParseArrayOfObjects(benchmark::State& state) {
  run(state, array_of(static_cast<std::size_t>(state.range(0)), R"({"k":1,"v":[2],"k":{"x":3}})"));
}
BENCHMARK(BM_ParseArrayOfObjects)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

// The smallest elements give the most object ends per byte.
void BM_ParseArrayOfEmptyObjects(benchmark::State& state) {
  run(state, array_of(static_cast<std::size_t>(state.range(0)), "{}"));
}
BENCHMARK(BM_ParseArrayOfEmptyObjects)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
