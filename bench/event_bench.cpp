// Event id, signing and verification, and the relay client's reading of
// EVENT frames.
//   build/bench/event_bench
#include <functional>
#include <benchmark/benchmark.h>

#include <string>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"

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

// ---------------------------------------------------------------- relay frames
//
// What the relay client spends on one EVENT frame off the wire before
// anything is opened: the reading of the frame and, for an event not seen
// before, the check of its id and signature. The wrap is the largest a
// seal makes: 65,535 bytes of seal text, an 87.9 KB frame.

const crypto::Bytes32 kMachine = crypto::sha256(std::string_view("bench machine"));
primitives::PubKey machine() { return primitives::PubKey::from_bytes(*crypto::xonly_pubkey(kMachine)); }

primitives::NostrEvent largest_wrap() {
  const auto eph = crypto::sha256(std::string_view("bench frame ephemeral"));
  const auto ck = transport::nip44::conversation_key(eph, machine().bytes);
  auto content = transport::nip44::encrypt(std::string(transport::nip44::kMaxPlaintext, '['), ck->bytes,
                                           crypto::sha256(std::string_view("bench frame nonce")));
  return *transport::nip59::sign_event_raw(eph, transport::nip59::kGiftWrapKind, 1'760'000'000,
                                           {{"p", machine().to_hex()}}, *content);
}

std::string frame_of(const primitives::NostrEvent& e) { return R"(["EVENT","tavrin",)" + e.to_text() + "]"; }

sys::relay::Filter wrap_filter() {
  sys::relay::Filter f;
  f.kinds = {transport::nip59::kGiftWrapKind};
  f.p_tags = {machine()};
  return f;
}

// One frame through the client's reader of an answer, within a reading that
// knows the wrap (it was opened by an earlier poll) or not.
void read_frame(benchmark::State& state, bool remembered) {
  const auto wrap = largest_wrap();
  const std::string frame = frame_of(wrap);
  const auto filter = wrap_filter();
  const std::function<bool(const primitives::EventId&)> known = [&](const primitives::EventId& id) {
    return remembered && id == wrap.id;
  };
  for (auto _ : state) {
    sys::relay::real::AnswerReader answer(filter, known);
    answer.take(frame);
    auto kept = std::move(answer).events();
    if (kept.size() != 1) state.SkipWithError("the wrap was not kept");
    benchmark::DoNotOptimize(kept);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
void BM_FrameOfRememberedWrap(benchmark::State& state) { read_frame(state, true); }
BENCHMARK(BM_FrameOfRememberedWrap)->Unit(benchmark::kMicrosecond);
void BM_FrameOfNewWrap(benchmark::State& state) { read_frame(state, false); }
BENCHMARK(BM_FrameOfNewWrap)->Unit(benchmark::kMicrosecond);

// The same frame through the record layer's tree, for comparison.
void BM_FrameByTree(benchmark::State& state) {
  const std::string frame = frame_of(largest_wrap());
  for (auto _ : state) {
    auto doc = primitives::json::parse(frame);
    benchmark::DoNotOptimize(primitives::NostrEvent::read_json(doc->root[2], doc->ctx()));
  }
}
BENCHMARK(BM_FrameByTree)->Unit(benchmark::kMicrosecond);

// Frames of the read cap's 1 MiB in the shapes that cost a reader most:
// one long string, long strings of escapes, dense numbers, dense empty
// objects, nesting to the depth limit over and over, a 1 MiB event whose
// last byte spoils it, and floats of many digits.
std::string mib_frame(int shape) {
  constexpr std::size_t kCap = sys::relay::real::kMaxMessageBytes;
  auto fill = [&](std::string open, std::string_view piece, std::string_view close) {
    while (open.size() + piece.size() + close.size() + 1 <= kCap) {
      open += piece;
      open += ',';
    }
    open.pop_back();
    return open + std::string(close);
  };
  auto event = largest_wrap();
  switch (shape) {
    case 0:
      event.content = std::string(kCap - 600, 'x');
      return frame_of(event);
    case 1: {
      std::string escapes;
      while (escapes.size() < kCap - 600) escapes += "\\u00e9\\n\\\"";
      return R"(["NOTICE",")" + escapes + "\"]";
    }
    case 2: return fill(R"(["EVENT","tavrin",)" + event.to_text() + ",[", "-0,18446744073709551616,1.5e3", "]]");
    case 3: return fill(R"(["EVENT","tavrin",)" + event.to_text() + ",[", "{}", "]]");
    case 4: return fill(R"(["NOTICE",)", std::string(126, '[') + std::string(126, ']'), "]");
    case 6: return fill(R"(["NOTICE",)", "1", "]");
    case 7: {
      // A curator's list at the cap: one ["r", domain, rating] tag a domain.
      std::string f = fill(R"(["EVENT","tavrin",{"content":"","created_at":1,"id":")" + std::string(64, 'a') +
                               R"(","kind":30100,"pubkey":")" + std::string(64, 'b') + R"(","sig":")" +
                               std::string(128, 'c') + R"(","tags":[)",
                           R"(["r","a.example","block"])", "]}]");
      return f;
    }
    case 8: return fill(R"(["EVENT","tavrin",{"content":"","created_at":1,"id":")" + std::string(64, 'a') +
                            R"(","kind":1059,"pubkey":")" + std::string(64, 'b') + R"(","sig":")" +
                            std::string(128, 'c') + R"(","tags":[[)",
                        R"("")", "]]}]");
    case 9: return fill(R"(["EVENT","tavrin",{"content":"","created_at":1,"id":")" + std::string(64, 'a') +
                            R"(","kind":1059,"pubkey":")" + std::string(64, 'b') + R"(","sig":")" +
                            std::string(128, 'c') + R"(","tags":[)",
                        "[]", "]}]");
    case 10: {
      // The most a gift wrap answer still reads: escapes, the dearest marks,
      // up to its bound.
      constexpr std::size_t kEscapes = sys::relay::kSmallFrameMarks - 64;
      event.content = std::string(kCap - 700 - 5 * kEscapes, 'x');
      std::string f = frame_of(event);
      const std::size_t start = f.find(event.content);
      const std::size_t step = event.content.size() / kEscapes;
      for (std::size_t i = kEscapes; i-- > 0;) f.replace(start + i * step, 1, "\\u00e9");
      return f;
    }
    case 11:
    case 12: {
      // Floats of 122 digits in a key nothing reads, as many as the marks
      // bound lets through; at the top of a double's range they are
      // compared digit by digit with it.
      const std::string digits = shape == 11 ? "1." + std::string(120, '7') : "1." + std::string(116, '7') + "e308";
      std::string f = R"(["EVENT","tavrin",{"x":[)";
      for (int i = 0; i < 8000; ++i) f += digits + ",";
      f.back() = ']';
      event.content.clear();
      const std::string rest = "," + event.to_text().substr(1) + "]";
      event.content = std::string(kCap - f.size() - rest.size() - 10, 'x');
      return f + "," + event.to_text().substr(1) + "]";
    }
    case 5: {
      event.content = std::string(kCap - 600, 'x');
      std::string f = frame_of(event);
      f.back() = '}';
      return f;
    }
  }
  return {};
}

const char* const kShapeNames[] = {"one long string", "escapes", "numbers", "empty objects", "deep arrays",
                                   "spoilt at its end", "dense numbers", "a curator's list",
                                   "empty strings in a tag", "empty tags", "escapes up to the bound",
                                   "long floats", "long floats at the top of a double"};

// As the reader of a gift wrap answer (or of a publication's "OK") reads
// them: the goal is 1 ms a frame whatever its shape.
void BM_Frame1MiB(benchmark::State& state) {
  const std::string frame = mib_frame(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state)
    benchmark::DoNotOptimize(sys::relay::parse_relay_message(frame, {}, sys::relay::kSmallFrameMarks));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_Frame1MiB)->DenseRange(0, 12)->Unit(benchmark::kMicrosecond);

// The same frames with no bound on their marks, as the query of curators'
// lists reads them: a list may fill the read cap with its tags.
void BM_Frame1MiBUnbounded(benchmark::State& state) {
  const std::string frame = mib_frame(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(sys::relay::parse_relay_message(frame));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_Frame1MiBUnbounded)->DenseRange(0, 12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
