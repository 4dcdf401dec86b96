// One guardian poll over the real relay client and loopback TLS relays,
// with a relay listed first that answers every REQ with 1 MiB frames of
// nested arrays until the client closes, and a good relay after it holding
// one grant. The daemon polls every 10 s, so a poll's CPU time over 10 s is
// the share of a core such a relay costs.
//   build/bench/relay_bench
// Counters per poll: "client_cpu_ms" (CPU time of the polling thread: TLS,
// WebSocket and frame reading included; the relays' own threads are not),
// "core_share_pct" (that over a 10 s poll), "junk_asked" (answers asked of
// the junk relay), "grant" (1 when the poll brought the grant) and
// "poll_ms" (the poll's wall time).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "relay_fake_relay.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/transport.hpp"

using namespace tavrin;
using namespace tavrin::transport;
namespace rt = tavrin::sys::relay::testing;

namespace {

crypto::Bytes32 key_of(std::string_view label) { return crypto::sha256(label); }
PubKey pub_of(const crypto::Bytes32& secret) { return PubKey::from_bytes(*crypto::xonly_pubkey(secret)); }

class FixedEntropy final : public Entropy {
 public:
  void fill(std::span<std::uint8_t> buffer) override { std::fill(buffer.begin(), buffer.end(), 0x42); }
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Two loopback relays: `first`, then a good one holding one grant; each
// iteration is one poll, and the counters are set as said above.
struct Scene {
  rt::TestCert ca = rt::make_root("bench relay CA");
  rt::TestCert leaf = rt::make_leaf(ca, rt::LeafSpec{});
  crypto::Bytes32 machine = key_of("bench machine");
  crypto::Bytes32 guardian = key_of("bench guardian");
  std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));

  // With `segment`, the first relay's bytes reach the client that many to
  // a TCP segment (SegmentingProxy).
  void poll(benchmark::State& state, rt::FakeRelay::Script first, const std::atomic<int>& asked,
            const char* asked_counter, std::size_t segment = 0) const {
    auto rumor_event = *crypto::event::sign_event(guardian, now, 31112, {{"t", "x"}}, "grant");
    Rumor rumor{rumor_event.id, rumor_event.pubkey, rumor_event.created_at, rumor_event.kind,
                rumor_event.tags, rumor_event.content, rumor_event.sig};
    WrapParams p;
    p.ephemeral_secret = key_of("eph");
    p.seal_nonce = key_of("seal");
    p.wrap_nonce = key_of("wrap");
    p.seal_created_at = p.wrap_created_at = now;
    const auto grant = *nip59::wrap(rumor, guardian, pub_of(machine), p);
    const std::string grant_frame = R"(["EVENT","tavrin",)" + grant.to_text() + "]";
    rt::FakeRelay one(leaf, std::move(first));
    std::optional<rt::SegmentingProxy> proxy;
    if (segment != 0) proxy.emplace(one.port(), segment);
    rt::FakeRelay good(leaf, [&](rt::RelayConn& c) {
      c.read_text();
      c.send_text(grant_frame);
      c.send_text(R"(["EOSE","tavrin"])");
      c.drain();
    });
    const std::string first_url = proxy ? proxy->url("127.0.0.1") : one.url("127.0.0.1");
    sys::relay::RealRelayTransport relay({first_url, good.url("127.0.0.1")}, std::chrono::seconds(8),
                                         sys::relay::TrustSet::from_pem({ca.cert_pem}));
    FixedEntropy entropy;
    TavrinTransport transport(relay, entropy, machine, pub_of(guardian));
    double cpu = 0, wall = 0;
    int polls = 0, grants = 0;
    const int asked_before = asked.load();
    for (auto _ : state) {
      const double start = thread_cpu_ms();
      const auto started = std::chrono::steady_clock::now();
      auto got = transport.poll_wraps(now - 172800, now);
      cpu += thread_cpu_ms() - start;
      wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      ++polls;
      if (got && std::any_of(got->opened.begin(), got->opened.end(),
                             [](const Unwrapped& u) { return u.rumor.content == "grant"; }))
        ++grants;
    }
    state.counters["client_cpu_ms"] = cpu / polls;
    state.counters["core_share_pct"] = cpu / polls / 10'000.0 * 100.0;
    state.counters[asked_counter] = static_cast<double>(asked.load() - asked_before) / polls;
    state.counters["grant"] = static_cast<double>(grants) / polls;
    state.counters["poll_ms"] = wall / polls;
  }
};

// Sends `frame` until the client goes.
void send_for_ever(rt::RelayConn& c, const std::string& frame) {
  while (c.send_text(frame)) {
  }
}

// A relay listed first that reads the request, counts it, and then sends
// `frame` for ever.
auto for_ever(const std::string& frame, std::atomic<int>& asked) {
  return [&frame, &asked](rt::RelayConn& c) {
    c.read_text();
    ++asked;
    send_for_ever(c, frame);
  };
}

void BM_PollWithAJunkFrameRelayFirst(benchmark::State& state) {
  const Scene scene;
  const std::string nested = std::string(std::size_t{1} << 19, '[') + std::string(std::size_t{1} << 19, ']');
  std::atomic<int> asked{0};
  scene.poll(state, for_ever(nested, asked), asked, "junk_asked");
}
BENCHMARK(BM_PollWithAJunkFrameRelayFirst)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a relay listed first that answers every REQ with frames
// that give the answer nothing, by range(0):
//   0: nothing (the control);
//   1: 31 notices of 1 MiB, and then a fresh wrap to the device, each a
//      second older than the last;
//   2: notices of 1 MiB without end;
//   3: short notices without end;
//   4: events of 1 MiB that the filter leaves out (another kind), without
//      end: frames that must be read whole to be known for nothing;
//   5: notices of 1 MiB of two-byte characters without end;
//   6: a notice that never ends: empty continuation frames without end;
//   7: notices of 1 MiB sent in frames of 16 bytes, without end.
// Counters as above, with "chatter_asked" (answers asked of the first
// relay); "poll_ms" is the poll's wall time.
void BM_PollWithANoticeRelayFirst(benchmark::State& state) {
  const auto chatter = state.range(0);
  const Scene scene;
  const auto notice_of = [](const std::string& text) { return R"(["NOTICE",")" + text + "\"]"; };
  const std::string notice = notice_of(std::string(sys::relay::real::kMaxMessageBytes - 64, 'x'));
  std::string wide;
  while (wide.size() < sys::relay::real::kMaxMessageBytes - 64) wide += "\xc3\xa9";
  const std::string wide_notice = notice_of(wide);
  const std::string short_notice = notice_of("slow down");
  const auto unwanted = *crypto::event::sign_event(key_of("stranger"), scene.now - 600, 1,
                                                   {{"p", pub_of(scene.machine).to_hex()}},
                                                   std::string(sys::relay::real::kMaxMessageBytes - 1024, 'u'));
  const std::string unwanted_frame = R"(["EVENT","tavrin",)" + unwanted.to_text() + "]";
  std::atomic<int> asked{0};
  std::atomic<std::uint64_t> fresh{0};
  scene.poll(
      state,
      [&](rt::RelayConn& c) {
        c.read_text();
        ++asked;
        switch (chatter) {
          case 1: {
            for (int i = 0; i < 31; ++i)
              if (!c.send_text(notice)) return;
            const std::uint64_t n = ++fresh;
            const auto wrap = *crypto::event::sign_event(key_of("stranger " + std::to_string(n)),
                                                         scene.now - 600 - n, 1059,
                                                         {{"p", pub_of(scene.machine).to_hex()}}, "not a seal");
            c.send_text(R"(["EVENT","tavrin",)" + wrap.to_text() + "]");
            break;
          }
          case 2: return send_for_ever(c, notice);
          case 3: return send_for_ever(c, short_notice);
          case 4: return send_for_ever(c, unwanted_frame);
          case 5: return send_for_ever(c, wide_notice);
          case 6: c.send_text_in_pieces(R"(["NOTICE",")", 0); return;
          case 7:
            while (c.send_text_in_pieces(notice, 16)) {
            }
            return;
        }
        c.send_text(R"(["EOSE","tavrin"])");
        c.drain();
      },
      asked, "chatter_asked");
}
BENCHMARK(BM_PollWithANoticeRelayFirst)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a relay listed first whose bytes come one to a TCP segment,
// as fast as the client takes them, by range(0): 0: short notices without
// end; 1: notices of 1 MiB without end.
void BM_PollWithARelayFirstAByteASegment(benchmark::State& state) {
  const Scene scene;
  const std::string text =
      state.range(0) == 0 ? "slow down" : std::string(sys::relay::real::kMaxMessageBytes - 64, 'x');
  const std::string notice = R"(["NOTICE",")" + text + "\"]";
  std::atomic<int> asked{0};
  scene.poll(state, for_ever(notice, asked), asked, "chatter_asked", 1);
}
BENCHMARK(BM_PollWithARelayFirstAByteASegment)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
