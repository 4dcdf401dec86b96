// NIP-44 encryption and gift wraps of a typical request.
//   build/bench/nip44_bench
// bench/nip44_compare.mjs runs this and the same operations in nostr-tools
// and prints the ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"

using namespace tavrin;
using namespace tavrin::transport;

namespace {

crypto::Bytes32 key_of(std::string_view label) { return crypto::sha256(label); }

primitives::PubKey pub_of(const crypto::Bytes32& secret) {
  return primitives::PubKey::from_bytes(*crypto::xonly_pubkey(secret));
}

// The content of a typical request rumor.
const std::string kRequestContent =
    R"({"v":1,"reqId":"5f0c1c9e1b2a4d3c8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d",)"
    R"("op":"time.extend","params":{"minutes":30},"reason":"finishing homework",)"
    R"("exp":1760003600,"nonce":"a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"})";

Rumor request_rumor(const crypto::Bytes32& sender) {
  Rumor r;
  r.pubkey = pub_of(sender);
  r.created_at = 1'760'000'000;
  r.kind = primitives::kinds::kRequest;
  r.tags = {primitives::kinds::marker_tag()};
  r.content = kRequestContent;
  return r;
}

WrapParams params() {
  WrapParams p;
  p.ephemeral_secret = key_of("bench ephemeral");
  p.seal_nonce = key_of("bench seal nonce");
  p.wrap_nonce = key_of("bench wrap nonce");
  p.seal_created_at = p.wrap_created_at = 1'760'000'000;
  return p;
}

// 1 KiB and 64 KiB; the largest plaintext is one byte short of 64 KiB.
void BM_Nip44Encrypt(benchmark::State& state) {
  const auto ck = key_of("bench conversation key");
  const auto nonce = key_of("bench nonce");
  const std::string text(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(nip44::encrypt(text, ck, nonce));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Nip44Encrypt)->Arg(1024)->Arg(65535);

void BM_Nip44Decrypt(benchmark::State& state) {
  const auto ck = key_of("bench conversation key");
  const auto nonce = key_of("bench nonce");
  const std::string text(static_cast<std::size_t>(state.range(0)), 'm');
  const std::string payload = *nip44::encrypt(text, ck, nonce);
  for (auto _ : state) benchmark::DoNotOptimize(nip44::decrypt(payload, ck));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Nip44Decrypt)->Arg(1024)->Arg(65535);

void BM_WrapRequest(benchmark::State& state) {
  const auto sender = key_of("bench device");
  const auto recipient = pub_of(key_of("bench guardian"));
  const Rumor rumor = request_rumor(sender);
  const WrapParams p = params();
  for (auto _ : state) benchmark::DoNotOptimize(nip59::wrap(rumor, sender, recipient, p));
}
BENCHMARK(BM_WrapRequest);

void BM_UnwrapRequest(benchmark::State& state) {
  const auto sender = key_of("bench device");
  const auto recipient = key_of("bench guardian");
  const NostrEvent wrap = *nip59::wrap(request_rumor(sender), sender, pub_of(recipient), params());
  for (auto _ : state)
    benchmark::DoNotOptimize(nip59::unwrap_with_author(wrap, recipient, wrap.created_at, 172'800));
}
BENCHMARK(BM_UnwrapRequest);

}  // namespace

BENCHMARK_MAIN();
