// One poll of the gift wraps addressed to the machine, over 256 hostile
// wraps: each has a valid outer signature and decrypts to 65,535 bytes of
// "[{},{},…]" (no seal at all). Anyone can address such wraps to the
// device, and the relays hand them back on every poll of the 48-hour
// window.
//   build/bench/poll_bench
// Counters per poll: "opened" (wraps opened) and "remembered" (answered from
// what an earlier poll found). Already seen, no wrap is opened again.
#include <algorithm>
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/sys/relay.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/transport.hpp"
#include "tavrin/transport/wrap_memory.hpp"

using namespace tavrin;
using namespace tavrin::transport;

namespace {

constexpr std::uint64_t kNow = 1'797'328'800;

crypto::Bytes32 key_of(std::string_view label) { return crypto::sha256(label); }
PubKey pub_of(const crypto::Bytes32& secret) { return PubKey::from_bytes(*crypto::xonly_pubkey(secret)); }

// One relay holding a fixed answer.
class HeldRelay final : public sys::relay::RelayTransport {
 public:
  explicit HeldRelay(std::vector<NostrEvent> events) : events_(std::move(events)) {}
  std::vector<std::pair<std::string, sys::relay::PublishOutcome>> publish(const NostrEvent&) override { return {}; }
  std::expected<std::vector<NostrEvent>, sys::relay::RelayIoError> query(const sys::relay::Filter& f) override {
    std::vector<NostrEvent> out;
    for (const auto& e : events_)
      if (f.matches(e)) out.push_back(e);
    return out;
  }
  std::vector<std::string> relays() const override { return {"wss://held.example"}; }

 private:
  std::vector<NostrEvent> events_;
};

// One relay whose answers are EVENT frames read the way the relay client
// reads them off the wire (everything of the client but TLS and WebSocket):
// remembered wraps come back unchecked, new ones are checked.
class FrameRelay final : public sys::relay::RelayTransport {
 public:
  explicit FrameRelay(std::vector<NostrEvent> events) : events_(std::move(events)) {
    for (const auto& e : events_) frames_.push_back(R"(["EVENT","tavrin",)" + e.to_text() + "]");
  }
  std::vector<std::pair<std::string, sys::relay::PublishOutcome>> publish(const NostrEvent&) override { return {}; }
  std::expected<std::vector<NostrEvent>, sys::relay::RelayIoError> query(const sys::relay::Filter& f) override {
    return sys::relay::bare_events(answer(f, {}).events);
  }
  std::expected<sys::relay::Page, sys::relay::RelayIoError> query_page(const std::string&, const sys::relay::Filter& f,
                                                                      const sys::relay::PageOptions& o) override {
    return answer(f, o);
  }
  std::vector<std::string> relays() const override { return {"wss://frames.example"}; }

 private:
  sys::relay::Page answer(const sys::relay::Filter& f, const sys::relay::PageOptions& o) const {
    sys::relay::real::AnswerReader reader(f, o.known, o.max_frame_marks, &o.stream, &o.passed);
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (f.matches(events_[i]) && !reader.take(frames_[i])) break;
    sys::relay::Page page;
    page.forging = reader.forging();
    page.forged = reader.forged();
    page.refused = reader.refused();
    page.refused_frames = reader.refused_frames();
    page.events = std::move(reader).events();
    return page;
  }
  std::vector<NostrEvent> events_;
  std::vector<std::string> frames_;
};

class NoEntropy final : public Entropy {
 public:
  void fill(std::span<std::uint8_t>) override {}
};

const crypto::Bytes32 kMachine = key_of("bench machine");

std::vector<NostrEvent> hostile_wraps() {
  std::string text = "[";
  while (text.size() + 6 <= 65535) text += "{},";
  text += "{}";
  text.append(65534 - text.size(), ' ');
  text += "]";
  std::vector<NostrEvent> out;
  const PubKey machine = pub_of(kMachine);
  for (int i = 0; i < 256; ++i) {
    const auto eph = key_of("bench hostile " + std::to_string(i));
    auto ck = nip44::conversation_key(eph, machine.bytes);
    auto content = nip44::encrypt(text, ck->bytes, key_of("nonce " + std::to_string(i)));
    auto wrap = nip59::sign_event_raw(eph, nip59::kGiftWrapKind, kNow, {{"p", machine.to_hex()}}, *content);
    out.push_back(*wrap);
  }
  return out;
}

void report(benchmark::State& state, const WrapPollStats& total) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["opened"] = static_cast<double>(total.opened) / n;
  state.counters["remembered"] = static_cast<double>(total.remembered) / n;
}

// Polls the wraps that `relay` holds: after a first poll that saw them all
// (`seen`), or afresh each time.
void poll(benchmark::State& state, sys::relay::RelayTransport& relay, bool seen) {
  NoEntropy entropy;
  auto transport = std::make_unique<TavrinTransport>(relay, entropy, kMachine, pub_of(key_of("bench guardian")));
  if (seen) (void)transport->poll_wraps(kNow - 172800, kNow);  // the poll that saw them first
  WrapPollStats total;
  for (auto _ : state) {
    if (!seen) {
      state.PauseTiming();
      transport = std::make_unique<TavrinTransport>(relay, entropy, kMachine, pub_of(key_of("bench guardian")));
      state.ResumeTiming();
    }
    auto got = transport->poll_wraps(kNow - 172800, kNow);
    total.opened += got->stats.opened;
    total.remembered += got->stats.remembered;
    benchmark::DoNotOptimize(got);
  }
  report(state, total);
  state.counters["per_wrap_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 256 / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PollOverSeenHostileWraps(benchmark::State& state) {
  HeldRelay relay(hostile_wraps());
  poll(state, relay, true);
}
BENCHMARK(BM_PollOverSeenHostileWraps)->Unit(benchmark::kMillisecond);

// The same poll the first time the wraps are seen: every one is opened.
void BM_PollOverNewHostileWraps(benchmark::State& state) {
  HeldRelay relay(hostile_wraps());
  poll(state, relay, false);
}
BENCHMARK(BM_PollOverNewHostileWraps)->Unit(benchmark::kMillisecond);

// Both polls over the same 256 wraps as the relay client reads them, each
// an 87.9 KB frame: once seen, a wrap costs the reading of its frame and
// nothing more ("per_wrap_us").
void BM_PollFramesOfSeenWraps(benchmark::State& state) {
  FrameRelay relay(hostile_wraps());
  poll(state, relay, true);
}
BENCHMARK(BM_PollFramesOfSeenWraps)->Unit(benchmark::kMillisecond);
void BM_PollFramesOfNewWraps(benchmark::State& state) {
  FrameRelay relay(hostile_wraps());
  poll(state, relay, false);
}
BENCHMARK(BM_PollFramesOfNewWraps)->Unit(benchmark::kMillisecond);

// The memory of opened wraps at its bound of ids: each wrap remembered past
// it makes room by forgetting the ids dated oldest. Per wrap remembered, with
// the memory full; "ids" is how many it holds after.
void BM_RememberPastTheIdBound(benchmark::State& state) {
  WrapMemory memory;
  const std::size_t bound = memory.limits().max_ids;
  auto id_of = [](std::uint64_t n) {
    EventId id;
    id.bytes = crypto::sha256(std::to_string(n));
    return id;
  };
  std::uint64_t n = 0;
  for (; n < bound; ++n) memory.remember(id_of(n), kNow - n % 172800, {});
  for (auto _ : state) {
    memory.remember(id_of(n), kNow - n % 172800, {});
    ++n;
  }
  state.counters["ids"] = static_cast<double>(memory.size());
}
BENCHMARK(BM_RememberPastTheIdBound);

// The i-th of the strangers' genuine wraps to the machine (each validly
// signed, sealed and wrapped), dated `at`.
NostrEvent strangers_wrap(std::uint64_t i, std::uint64_t at) {
  const auto who = key_of("bench stranger " + std::to_string(i % 97));
  const Rumor rumor{std::nullopt, pub_of(who), at, 31113, {}, "stranger " + std::to_string(i), std::nullopt};
  WrapParams params;
  params.ephemeral_secret = key_of("bench ephemeral " + std::to_string(i));
  params.seal_nonce = key_of("bench seal " + std::to_string(i));
  params.wrap_nonce = key_of("bench wrap " + std::to_string(i));
  params.seal_created_at = params.wrap_created_at = at;
  return *nip59::wrap(rumor, who, pub_of(kMachine), params);
}

// A relay as relays store events: newest first (ties by id), at most `cap`
// events an answer, paged back by "until". With `frames`, each answer is
// read from its EVENT frames as the relay client reads them (everything of
// the client but TLS and WebSocket).
class StoredRelay final : public sys::relay::RelayTransport {
 public:
  explicit StoredRelay(std::size_t cap, bool frames = false) : cap_(cap), frames_(frames) {}
  void add(std::vector<NostrEvent> events) {
    events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    std::sort(events_.begin(), events_.end(), [](const NostrEvent& a, const NostrEvent& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.id.bytes < b.id.bytes;
    });
    if (!frames_) return;
    texts_.clear();
    for (const auto& e : events_) texts_.push_back(R"(["EVENT","tavrin",)" + e.to_text() + "]");
  }
  std::vector<std::pair<std::string, sys::relay::PublishOutcome>> publish(const NostrEvent&) override { return {}; }
  std::expected<std::vector<NostrEvent>, sys::relay::RelayIoError> query(const sys::relay::Filter&) override {
    return std::vector<NostrEvent>{};
  }
  std::expected<sys::relay::Page, sys::relay::RelayIoError> query_page(const std::string&, const sys::relay::Filter& f,
                                                                      const sys::relay::PageOptions& o) override {
    sys::relay::Page page;
    sys::relay::real::AnswerReader reader(f, o.known, o.max_frame_marks, &o.stream, &o.passed);
    auto it = f.until ? std::partition_point(events_.begin(), events_.end(),
                                             [&](const NostrEvent& e) { return e.created_at > *f.until; })
                      : events_.begin();
    for (std::size_t sent = 0; it != events_.end() && sent < cap_; ++it) {
      if (f.since && it->created_at < *f.since) break;
      if (!f.matches(*it)) continue;
      ++sent;
      if (!frames_)
        page.events.emplace_back(*it);
      else if (!reader.take(texts_[static_cast<std::size_t>(it - events_.begin())]))
        break;
    }
    if (!frames_) return page;
    page.forging = reader.forging();
    page.forged = reader.forged();
    page.refused = reader.refused();
    page.refused_frames = reader.refused_frames();
    page.events = std::move(reader).events();
    return page;
  }
  std::vector<std::string> relays() const override { return {"wss://stored.example"}; }

 private:
  std::size_t cap_;
  bool frames_;
  std::vector<NostrEvent> events_;
  std::vector<std::string> texts_;
};

// The memory of opened wraps past its bound of ids, in a whole run: a
// stranger's wraps (each a valid signature over junk, so opened and
// remembered as nothing) spread evenly from `hours_back` (46: over the
// window; 0: all of them dated from now to 2 hours ahead, so that the ids
// the memory forgets first lie between now and the grant's reach) to 2
// hours ahead, `spam` of them, on a relay that answers with at most `cap`
// events; the device polls until its memory is warm, then a grant of the
// guardian dated 1 h back arrives. "polls" is how many polls it takes to
// arrive, "opened" the wraps opened meanwhile. With `whole`, the wraps are
// genuine (signed seals around strangers' rumors) and the answers are read
// from their frames as the relay client reads them. One iteration; the
// setting up is most of the time.
void BM_BackDatedGrantPastTheIdBound(benchmark::State& state) {
  const auto spam_count = static_cast<std::uint64_t>(state.range(0));
  const auto cap = static_cast<std::size_t>(state.range(1));
  const auto hours_back = static_cast<std::uint64_t>(state.range(2));
  const bool whole = state.range(3) != 0;
  const PubKey machine = pub_of(kMachine);
  const auto guardian = key_of("bench guardian");
  for (auto _ : state) {
    StoredRelay relay(cap, whole);
    {
      std::vector<NostrEvent> spam;
      spam.reserve(spam_count);
      const auto eph = key_of("bench spam");
      const std::uint64_t top = kNow + 7200, span = (hours_back + 2) * 3600;
      for (std::uint64_t i = 0; i < spam_count; ++i) {
        const std::uint64_t at = top - i * span / spam_count;
        if (!whole) {
          spam.push_back(*nip59::sign_event_raw(eph, nip59::kGiftWrapKind, at, {{"p", machine.to_hex()}},
                                                "junk " + std::to_string(i)));
          continue;
        }
        spam.push_back(strangers_wrap(i, at));
      }
      relay.add(std::move(spam));
    }
    NoEntropy entropy;
    TavrinTransport transport(relay, entropy, kMachine, pub_of(guardian));
    // Warm: as many polls as opening every wrap twice over takes.
    for (std::uint64_t warm = 0, polls = 0; warm < 2 * spam_count && polls < 2000; ++polls)
      warm += transport.poll_wraps(kNow - 172800, kNow)->stats.opened;
    const std::uint64_t at = kNow - 3600;
    auto signed_grant = crypto::event::sign_event(guardian, at, 31112, {}, "grant");
    const Rumor rumor{signed_grant->id, signed_grant->pubkey, at, 31112, {}, "grant", signed_grant->sig};
    WrapParams params;
    params.ephemeral_secret = key_of("bench grant ephemeral");
    params.seal_nonce = key_of("bench grant seal nonce");
    params.wrap_nonce = key_of("bench grant wrap nonce");
    params.seal_created_at = params.wrap_created_at = at;
    relay.add({*nip59::wrap(rumor, guardian, machine, params)});
    std::size_t polls = 0, opened = 0;
    for (bool there = false; !there && polls < 2000;) {
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      ++polls;
      opened += got->stats.opened;
      there = std::any_of(got->opened.begin(), got->opened.end(),
                          [](const Unwrapped& u) { return u.rumor.content == "grant"; });
    }
    state.counters["polls"] = static_cast<double>(polls);
    state.counters["opened"] = static_cast<double>(opened);
  }
}
BENCHMARK(BM_BackDatedGrantPastTheIdBound)
    ->ArgNames({"spam", "cap", "hours_back", "whole"})
    ->Args({140'000, 500, 46, 0})
    ->Args({140'000, 5000, 46, 0})
    ->Args({120'000, 500, 46, 0})
    ->Args({140'000, 500, 0, 0})
    ->Args({140'000, 5000, 0, 0})
    ->Args({140'000, 500, 46, 1})
    ->Args({140'000, 5000, 46, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// What one poll costs per genuine wrap it opens, the walk and the reading
// of the frames included (everything of the relay client but TLS and
// WebSocket): `count` wraps from strangers, each validly signed, sealed and
// wrapped, on a relay that holds nothing else, read afresh each time. A
// poll opens what one second of the thread's CPU allows: "opened" is how
// many that is here, "per_wrap_us" the poll's time for each.
void BM_PollPerWrapOpened(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::vector<NostrEvent> wraps;
  wraps.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    wraps.push_back(strangers_wrap(static_cast<std::uint64_t>(i),
                                   kNow - static_cast<std::uint64_t>(i) * 600 / static_cast<std::uint64_t>(count)));
  FrameRelay relay(std::move(wraps));
  NoEntropy entropy;
  std::size_t opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto transport = std::make_unique<TavrinTransport>(relay, entropy, kMachine, pub_of(key_of("bench guardian")));
    state.ResumeTiming();
    auto got = transport->poll_wraps(kNow - 172800, kNow);
    opened += got->stats.opened;
    benchmark::DoNotOptimize(got);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["opened"] = static_cast<double>(opened) / n;
  state.counters["per_wrap_us"] = benchmark::Counter(static_cast<double>(opened) / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PollPerWrapOpened)->ArgName("wraps")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Wrap ids alike in their first eight bytes, as a sender who tries ids until
// they share a bucket of a hash without a key would choose them: the
// memory's buckets follow every byte and a key of its own, so asking about
// one of 65,536 such ids costs what asking about any id does.
void BM_SeenAmongIdsAlikeInTheirFirstBytes(benchmark::State& state) {
  WrapMemory memory;
  auto id_of = [](std::uint64_t n) {
    EventId id;
    id.bytes = crypto::sha256(std::to_string(n));
    std::fill_n(id.bytes.begin(), 8, std::uint8_t{0x42});
    return id;
  };
  constexpr std::uint64_t kIds = 65536;
  for (std::uint64_t n = 0; n < kIds; ++n) memory.remember(id_of(n), kNow, {});
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(memory.seen(id_of(n++ % (2 * kIds))));
}
BENCHMARK(BM_SeenAmongIdsAlikeInTheirFirstBytes);

}  // namespace

BENCHMARK_MAIN();
