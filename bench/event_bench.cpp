// Event id, signing and verification.
#include <benchmark/benchmark.h>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"

using namespace tavrin;

namespace {

crypto::Bytes32 secret() {
  crypto::Bytes32 sk{};
  sk[31] = 3;
  return sk;
}

primitives::NostrEvent sample() {
  return *crypto::event::sign_event(secret(), 1700000000, 31111, {{"t", "tavrin-device"}},
                                    std::string(400, 'x'));
}

void BM_EventId(benchmark::State& state) {
  auto e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::event::compute_id(e));
}
BENCHMARK(BM_EventId);

void BM_Sign(benchmark::State& state) {
  auto e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr_sign(secret(), e.id.bytes));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  auto e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::event::signature_is_valid(e));
}
BENCHMARK(BM_Verify);

}  // namespace

BENCHMARK_MAIN();
