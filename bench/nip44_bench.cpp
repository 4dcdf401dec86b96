// NIP-44 encryption and gift wraps of a typical request.
//   build/bench/nip44_bench
// bench/nip44_compare.mjs runs this and the same operations in nostr-tools
// and prints the ratios.
//
// The BM_Goal_* cases run an operation and its floor one after the other in
// every iteration and report both in thread CPU time, their ratio and the
// ratio they must stay within (counters subject_us, floor_us, ratio, goal,
// met), so a loaded machine slows both alike:
//  - a gift wrap with a valid signature whose seal text is 65,535 bytes of
//    a hostile shape (dense structure, deep nesting, repeated keys, and
//    dense structure with one number that simdjson and the record layer
//    judge differently), against the wrap's signature check, ECDH and
//    decryption: within 3x;
//  - the wrap of a request with 30 KB of content, against the signature
//    checks, ECDH and decryption of both its layers: within 1.5x;
//  - encrypting 65,535 bytes, against decrypting them: within 2x;
//  - a stranger's genuine wrap (whole, its seal signed) as a poll after the
//    guardian's messages meets it: the relay client's check of the wrap,
//    carried to the opener, which refuses the seal once read for its
//    author; against that floor (the wrap's id hash and signature check,
//    ECDH and decryption): within 1.5x. BM_StrangersWrap* give its parts
//    (signature check, key agreement) and the cost of opening it whole,
//    checking the wrap twice, as was done before.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/transport/base64.hpp"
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

// A request whose rumor carries 30 KB of content (escapes included).
Rumor large_rumor(const crypto::Bytes32& sender) {
  Rumor r = request_rumor(sender);
  std::string content;
  while (content.size() < 30'000) content += "line of text with \"quotes\" and\ta tab\n";
  r.content = std::move(content);
  return r;
}

const crypto::Bytes32 kRecipient = key_of("bench guardian");

NostrEvent large_wrap() {
  const auto sender = key_of("bench device");
  return *nip59::wrap(large_rumor(sender), sender, pub_of(kRecipient), params());
}

void BM_UnwrapLarge(benchmark::State& state) {
  const auto recipient = kRecipient;
  const NostrEvent wrap = large_wrap();
  for (auto _ : state)
    benchmark::DoNotOptimize(nip59::unwrap_with_author(wrap, recipient, wrap.created_at, 172'800));
}
BENCHMARK(BM_UnwrapLarge);

// ChaCha20 with block counter 0, as NIP-44 uses it.
void chacha20(const nip44::MessageKeys& keys, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv + 4, keys.chacha_nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, keys.chacha_key.data(), iv);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
}

// One layer's cryptography: the id hash and signature check of the event,
// then the conversation key, message keys, MAC and stream cipher of its
// content.
struct Layer {
  std::string canonical;
  NostrEvent event;
  crypto::Bytes32 secret;
  crypto::Bytes32 nonce;
  std::vector<std::uint8_t> ciphertext;
  mutable std::vector<std::uint8_t> plain;

  Layer(const NostrEvent& e, const crypto::Bytes32& own) : canonical(primitives::canonical_event_string(e)), event(e),
        secret(own) {
    auto d = *base64::decode(e.content);
    std::memcpy(nonce.data(), d.data() + 1, 32);
    ciphertext.assign(d.begin() + 33, d.end() - 32);
    plain.resize(ciphertext.size());
  }
  void run() const {
    const auto id = crypto::sha256(canonical);
    benchmark::DoNotOptimize(crypto::schnorr_verify(event.pubkey.bytes, id, event.sig.bytes));
    auto x = *crypto::ecdh_x(secret, event.pubkey.bytes);
    const auto ck = nip44::conversation_key_from_shared_x(x);
    const auto keys = nip44::message_keys(ck.bytes, nonce);
    benchmark::DoNotOptimize(nip44::mac(keys.hmac_key, nonce, ciphertext));
    chacha20(keys, ciphertext, plain);
    benchmark::DoNotOptimize(plain.data());
  }
};

// The floor under BM_UnwrapLarge: the same raw library calls for both
// layers, with no decoding, parsing or copying around them.
void BM_UnwrapLargeRawCrypto(benchmark::State& state) {
  const auto recipient = kRecipient;
  const NostrEvent wrap = large_wrap();
  const Layer outer(wrap, recipient);
  auto wrap_key = *nip44::conversation_key(recipient, wrap.pubkey.bytes);
  const NostrEvent seal = *NostrEvent::from_text(*nip44::decrypt(wrap.content, wrap_key.bytes));
  const Layer inner(seal, recipient);
  for (auto _ : state) {
    outer.run();
    inner.run();
  }
}
BENCHMARK(BM_UnwrapLargeRawCrypto);

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Runs `subject` and `floor` in turn in every iteration and reports them
// beside each other.
template <class Subject, class Floor>
void against_floor(benchmark::State& state, double goal, Subject&& subject, Floor&& floor) {
  double subject_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    subject();
    const double t1 = thread_cpu_ns();
    floor();
    const double t2 = thread_cpu_ns();
    subject_ns += t1 - t0;
    floor_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double ratio = subject_ns / floor_ns;
  state.counters["subject_us"] = subject_ns / n / 1e3;
  state.counters["floor_us"] = floor_ns / n / 1e3;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = goal;
  state.counters["met"] = ratio <= goal ? 1 : 0;
}

// 65,535 bytes of `piece` repeated inside one array, padded with blanks.
std::string seal_text_of(std::string_view open, std::string_view piece, std::string_view close) {
  std::string text(open);
  while (text.size() + 1 + piece.size() + close.size() <= nip44::kMaxPlaintext) {
    if (text.size() > open.size()) text += ',';
    text += piece;
  }
  text.append(nip44::kMaxPlaintext - text.size() - close.size(), ' ');
  text += close;
  return text;
}

// Shapes 3 to 5 are shape 0 with one number on which simdjson and the
// record layer part ways: an integer beyond 64 bits, one beyond a double,
// and "-0" in a text whose "kind" reads 0.
std::string hostile_seal_text(int shape) {
  switch (shape) {
    case 0: return seal_text_of("[", "{}", "]");
    case 1: return seal_text_of("[", std::string(64, '[') + std::string(64, ']'), "]");
    case 2: return seal_text_of("{", R"("k":{"a":1,"a":1})", "}");
    case 3: return seal_text_of("[", "{}", ",123456789012345678901234567890]");
    case 4: return seal_text_of("[", "{}", ",1e400]");
    default: return seal_text_of(R"({"kind":0,"x":[)", "{}", ",-0]}");
  }
}

// A gift wrap to kRecipient with a valid id and signature around a seal
// text of the given shape.
NostrEvent hostile_wrap(int shape) {
  const auto ephemeral = key_of("bench hostile ephemeral");
  const auto key = *nip44::conversation_key(ephemeral, pub_of(kRecipient).bytes);
  auto content = *nip44::encrypt(hostile_seal_text(shape), key.bytes, key_of("bench hostile nonce"));
  return *nip59::sign_event_raw(ephemeral, nip59::kGiftWrapKind, 1'760'000'000,
                                Tags{{"p", pub_of(kRecipient).to_hex()}}, std::move(content));
}

void BM_Goal_HostileSeal(benchmark::State& state) {
  const NostrEvent wrap = hostile_wrap(static_cast<int>(state.range(0)));
  const Layer outer(wrap, kRecipient);
  const char* names[] = {"65,535 bytes of [{},{},...]", "64-deep arrays", "objects with repeated keys",
                         "[{},...] and an integer beyond 64 bits", "[{},...] and 1e400",
                         "[{},...] and -0 where kind is 0"};
  state.SetLabel(names[state.range(0)]);
  against_floor(
      state, 3.0,
      [&] {
        auto r = nip59::unwrap_with_author(wrap, kRecipient, wrap.created_at, 172'800);
        if (r || r.error().kind != Nip59Error::Kind::Json) state.SkipWithError("the hostile seal was not refused");
        benchmark::DoNotOptimize(r);
      },
      [&] { outer.run(); });
}
BENCHMARK(BM_Goal_HostileSeal)->DenseRange(0, 5);

void BM_Goal_UnwrapLarge(benchmark::State& state) {
  const NostrEvent wrap = large_wrap();
  const Layer outer(wrap, kRecipient);
  auto wrap_key = *nip44::conversation_key(kRecipient, wrap.pubkey.bytes);
  const NostrEvent seal = *NostrEvent::from_text(*nip44::decrypt(wrap.content, wrap_key.bytes));
  const Layer inner(seal, kRecipient);
  against_floor(
      state, 1.5,
      [&] {
        auto r = nip59::unwrap_with_author(wrap, kRecipient, wrap.created_at, 172'800);
        if (!r) state.SkipWithError("the wrap did not open");
        benchmark::DoNotOptimize(r);
      },
      [&] {
        outer.run();
        inner.run();
      });
}
BENCHMARK(BM_Goal_UnwrapLarge);

void BM_Goal_Encrypt64K(benchmark::State& state) {
  const auto ck = key_of("bench conversation key");
  const auto nonce = key_of("bench nonce");
  const std::string text(nip44::kMaxPlaintext, 'm');
  const std::string payload = *nip44::encrypt(text, ck, nonce);
  against_floor(
      state, 2.0, [&] { benchmark::DoNotOptimize(nip44::encrypt(text, ck, nonce)); },
      [&] { benchmark::DoNotOptimize(nip44::decrypt(payload, ck)); });
}
BENCHMARK(BM_Goal_Encrypt64K);

// A stranger's genuine wrap of a typical request to kRecipient, whose
// guardian is someone else.
NostrEvent strangers_wrap() {
  const auto stranger = key_of("bench stranger");
  return *nip59::wrap(request_rumor(stranger), stranger, pub_of(kRecipient), params());
}
const std::optional<PubKey> kGuardian = pub_of(key_of("bench device"));

// As a poll after the guardian's messages meets it: checked as read, then
// opened with the guardian asked for.
void refuse_strangers_wrap(benchmark::State& state, const NostrEvent& wrap) {
  const auto read = crypto::event::CheckedEvent::check(wrap);
  auto r = nip59::unwrap_with_author(read, kRecipient, wrap.created_at, 172'800, kGuardian);
  if (r || r.error().kind != Nip59Error::Kind::ForeignSeal) state.SkipWithError("not refused for its seal");
  benchmark::DoNotOptimize(r);
}

void BM_Goal_StrangersWrap(benchmark::State& state) {
  const NostrEvent wrap = strangers_wrap();
  const Layer outer(wrap, kRecipient);
  against_floor(state, 1.5, [&] { refuse_strangers_wrap(state, wrap); }, [&] { outer.run(); });
}
BENCHMARK(BM_Goal_StrangersWrap);

void BM_StrangersWrapRefused(benchmark::State& state) {
  const NostrEvent wrap = strangers_wrap();
  for (auto _ : state) refuse_strangers_wrap(state, wrap);
}
BENCHMARK(BM_StrangersWrapRefused);

// The same stranger's wrap checked, then opened whole and dropped for its
// author: every signature checked and both layers decrypted.
void BM_StrangersWrapOpenedWhole(benchmark::State& state) {
  const NostrEvent wrap = strangers_wrap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::event::is_genuine(wrap));
    auto r = nip59::unwrap_with_author(wrap, kRecipient, wrap.created_at, 172'800);
    if (!r || r->author == *kGuardian) state.SkipWithError("did not open to a stranger's rumor");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StrangersWrapOpenedWhole);

// Its raw floors: one BIP-340 verify, one ECDH with the key derived from it.
void BM_StrangersWrapSchnorrVerify(benchmark::State& state) {
  const NostrEvent wrap = strangers_wrap();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::schnorr_verify(wrap.pubkey.bytes, wrap.id.bytes, wrap.sig.bytes));
}
BENCHMARK(BM_StrangersWrapSchnorrVerify);
void BM_StrangersWrapKeyAgreement(benchmark::State& state) {
  const NostrEvent wrap = strangers_wrap();
  for (auto _ : state) {
    auto x = *crypto::ecdh_x(kRecipient, wrap.pubkey.bytes);
    benchmark::DoNotOptimize(nip44::conversation_key_from_shared_x(x));
  }
}
BENCHMARK(BM_StrangersWrapKeyAgreement);

}  // namespace

BENCHMARK_MAIN();
