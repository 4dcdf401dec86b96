// The pair listener against a real Nostr relay (the npm @nostr-relay
// packages) on loopback behind TLS with a CA made by the test; the offer is
// gift-wrapped and published by nostr-tools. systemctl is a fake first on
// PATH.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "effects_test_support.hpp"
#include "loopback_relay.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/pairing.hpp"
#include "tavrind/pairing/pair_listener.hpp"
#include "tavrind/pairing/pair_token.hpp"

namespace tavrind::pairing::pair_listener {
namespace {

namespace fs = std::filesystem;
namespace relay = tavrin::sys::relay;
using namespace std::chrono_literals;
using tavrin::primitives::PubKey;
using tavrin::sys::effects_testing::FakeBin;
using tavrin::sys::effects_testing::TempDir;
using tavrin::sys::testing::spit;
using tavrind::testing::LoopbackRelay;


// Forwards to the real relay client, counting queries.
class CountingRelay final : public relay::RelayTransport {
 public:
  // Runs `pair_listener::run` against a real Nostr relay on loopback over TLS. `SetUp` skips the
  // test when the Node peer is unavailable. Otherwise it makes a CA and a leaf certificate, starts
  // a `LoopbackRelay`, derives the device key from a fixed secret, writes one child limits file
  // and installs a fake systemctl. Offers and floods are posted by Node scripts through `peer`.
  // `listen` wraps the real client in `CountingRelay` and ends `run` by throwing `Stop` from the
  // sleep port after a set number of sleeps. The tests check that pairing happens only while a
  // token is current, and that it still happens through floods, a preloaded backlog and a relay of
  // forged events.
  explicit CountingRelay(relay::RelayTransport& real) : real_(real) {}
  std::vector<std::pair<std::string, relay::PublishOutcome>> publish(const tavrin::primitives::NostrEvent& e) override {
    return real_.publish(e);
  }
  // Both `query` and `query_page` increase `queries`, so the count covers every read whichever
  // entry point the transport uses.
  std::expected<std::vector<tavrin::primitives::NostrEvent>, relay::RelayIoError> query(const relay::Filter& f) override {
    ++queries;
    return real_.query(f);
  }
  std::expected<relay::Page, relay::RelayIoError> query_page(const std::string& url, const relay::Filter& f,
                                                             const relay::PageOptions& options) override {
    ++queries;
    return real_.query_page(url, f, options);
  }
  // The clock and the relay list are forwarded unchanged, so the transport sees the real client's
  // time and URLs.
  std::chrono::steady_clock::time_point clock_now() const override { return real_.clock_now(); }
  std::vector<std::string> relays() const override { return real_.relays(); }
  int queries = 0;

 private:
  relay::RelayTransport& real_;
};

// Thrown by the test's sleep port to leave `run`; `listen` catches it and reports that no pairing
// happened.
struct Stop {};

class PairListenerRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before any certificate or relay is made, using the reason that `relay_peer_missing`
    // returns.
    if (auto missing = tavrind::testing::relay_peer_missing()) GTEST_SKIP() << *missing;
    ca_ = tavrin::sys::relay::testing::make_root("tavrind-pairing-ca");
    auto leaf = tavrin::sys::relay::testing::make_leaf(ca_, {});
    spit(tmp_ / "ca.pem", ca_.cert_pem);
    spit(tmp_ / "leaf.pem", leaf.cert_pem);
    spit(tmp_ / "leaf.key", leaf.key_pem);
    // The relay serves the leaf signed by `ca_`; the Rust-side client trusts only that CA through
    // `TrustSet`, and the Node peers get `ca.pem`.
    relay_ = std::make_unique<LoopbackRelay>(tmp_ / "leaf.pem", tmp_ / "leaf.key");
    ASSERT_GT(relay_->port(), 0) << "the relay did not report its port";
    url_ = "wss://127.0.0.1:" + std::to_string(relay_->port()) + "/";
    // A fixed secret makes the device key the same on every run; `xonly_pubkey`'s result is
    // dereferenced directly.
    secret_.fill(0x42);
    device_ = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(secret_));
    paths_ = pairing::pair_commit::PinPaths{tmp_ / "pairing.json", tmp_ / "limits.d", tmp_ / "pair-token.json"};
    // Exactly one child limits file is present, because a pairing offer is refused when zero or
    // several children are set up.
    spit(paths_.limits_dir / "kid.json",
         R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
    // The fake systemctl records its argv, so the first test can expect exactly one `try-restart
    // tavrind.service` after pairing.
    bin_.add("systemctl");
  }

  void peer(std::vector<std::string> args) {
    tavrind::testing::run_relay_peer(std::move(args), tmp_ / "ca.pem", bin_.dir());
  }
  // nostr-tools gift-wraps the offer to the device, its wrap back-dated by
  // `back` seconds, and publishes it.
  void publish_offer(const tavrin::crypto::Bytes32& guardian_secret, const std::string& offer, int back = 0) {
    // pair-offer.mjs takes the relay URL, the guardian secret hex, the device key hex, the offer
    // JSON and the back-dating in seconds, in that order.
    peer({"pair-offer.mjs", peer_url(), tavrin::primitives::ids::to_hex(guardian_secret), device_.to_hex(), offer,
          std::to_string(back)});
  }
  // `count` validly signed gift wraps to the device from strangers, dated now.
  void flood(int count) { peer({"guardian.mjs", "flood", peer_url(), device_.to_hex(), std::to_string(count)}); }
  std::string peer_url() const { return "wss://localhost:" + std::to_string(relay_->port()) + "/"; }
  // Builds a fresh offer with the given token, one wss relay and a `ts` of the current UTC second,
  // so the offer's age starts near zero.
  std::string offer_now(const std::string& token) {
    return R"({"token":")" + token + R"(","relays":["wss://guardian.example"],"ts":)" +
           std::to_string(tavrin::sys::RealClock().now_utc()) + "}";
  }

  // Runs the listener until it ends or `cycles` cycles have passed.
  std::optional<PubKey> listen(CountingRelay& counting, int cycles) {
    tavrin::transport::RealEntropy entropy;
    const tavrin::transport::TavrinTransport transport(counting, entropy, secret_, device_);
    const tavrin::sys::RealClock clock;
    const auto runner = bin_.runner();
    // Counts sleep calls; the call whose index equals `cycles` throws. With `cycles` = 3, calls 0,
    // 1 and 2 sleep and call 3 stops the listener.
    int slept = 0;
    ListenerPorts ports{.transport = transport,
                        .clock = clock,
                        .runner = runner,
                        .subject = [] { return draw_subject(); },
                        .sleep =
                            [&](std::chrono::milliseconds d) {
                              if (slept++ == cycles) throw Stop{};
                              std::this_thread::sleep_for(d);
                            },
                        .log = log_,
                        .period = 20ms};
    try {
      // A pairing ends `run` with the guardian key; otherwise only `Stop` ends it.
      return run(paths_, ports);
    } catch (const Stop&) {
      return std::nullopt;
    }
  }

  TempDir tmp_;
  FakeBin bin_{tmp_ / "bin"};
  tavrin::sys::relay::testing::TestCert ca_;
  std::unique_ptr<LoopbackRelay> relay_;
  std::string url_;
  tavrin::crypto::Bytes32 secret_{};
  PubKey device_;
  pairing::pair_commit::PinPaths paths_;
  std::ostringstream log_;
};

TEST_F(PairListenerRelayTest, PairsFromAGiftWrappedOfferOnlyWhileATokenIsCurrent) {
  // The client trusts only the test CA, so a relay reached without the test certificate would not
  // be accepted.
  relay::RealRelayTransport real({url_}, 3s, relay::TrustSet::from_pem({ca_.cert_pem}));
  CountingRelay counting(real);
  tavrin::crypto::Bytes32 guardian{};
  guardian.fill(0x17);
  const auto guardian_key = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(guardian));

  const std::uint64_t now = tavrin::sys::RealClock().now_utc();
  const std::array<std::uint8_t, 16> bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::string token = tavrin::sys::fsutil::hex_bytes(bytes);
  publish_offer(guardian, R"({"token":")" + token + R"(","relays":["wss://guardian.example","ws://no"],"ts":)" +
                              std::to_string(now) + "}");

  // With no token file, three cycles pass and the relay is never queried.
  EXPECT_FALSE(listen(counting, 3));
  EXPECT_EQ(counting.queries, 0);

  // Minting the same bytes makes the offer already on the relay match a current token.
  ASSERT_TRUE(pairing::pair_token::mint(paths_.token, now, bytes));
  EXPECT_EQ(listen(counting, 50), guardian_key);
  EXPECT_GE(counting.queries, 1);
  // The log line shows the first 8 hex digits of the guardian key.
  EXPECT_EQ(log_.str(), "tavrind: paired by scan — pinned guardian " + guardian_key.to_hex().substr(0, 8) + "\n");
  EXPECT_EQ(bin_.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "try-restart", "tavrind.service"}}));
  auto pairing = tavrin::transport::Pairing::from_text(tavrin::sys::testing::slurp(paths_.pairing));
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->relays, std::vector<std::string>{"wss://guardian.example"});
  EXPECT_EQ(pairing->machine, device_);
  // A successful pairing consumes the token, so it cannot pair twice.
  EXPECT_FALSE(fs::exists(paths_.token));
}

// Anyone can address wraps to the device key of an invite: a flood costs
// cycles, never the offer. Phones back-date their wraps (here by an hour).
TEST_F(PairListenerRelayTest, PairsThroughAFloodOfStrangersWrapsWithABackDatedOffer) {
  relay::RealRelayTransport real({url_}, 3s, relay::TrustSet::from_pem({ca_.cert_pem}));
  CountingRelay counting(real);
  tavrin::crypto::Bytes32 guardian{};
  guardian.fill(0x17);
  const auto guardian_key = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(guardian));
  const std::array<std::uint8_t, 16> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The 1000 strangers' wraps go to the relay before the offer, so the listener meets them
  // alongside the offer.
  flood(1000);
  // Back-dated an hour, as phones do; the listener must still find it although its wrap looks
  // older than the flood.
  publish_offer(guardian, offer_now(tavrin::sys::fsutil::hex_bytes(bytes)), 3600);
  ASSERT_TRUE(pairing::pair_token::mint(paths_.token, tavrin::sys::RealClock().now_utc(), bytes));
  EXPECT_EQ(listen(counting, 6), guardian_key) << "paired within 6 cycles";
  EXPECT_FALSE(fs::exists(paths_.token));
}

// Genuine wraps that anyone can post, more than a cycle could open at 256
// a cycle: 10,000 of them over the last ten minutes, on the only relay,
// cost a few cycles; the offer, back-dated an hour, pairs within 20 cycles
// (a minute at 3 s a cycle).
TEST_F(PairListenerRelayTest, PairsThrough10000StrangersWrapsWithinAMinute) {
  const std::uint64_t now = tavrin::sys::RealClock().now_utc();
  // Wrap `i` is dated `now - i*600/10000`. For example, i = 0 gives now, i = 5000 gives now - 300,
  // and i = 9999 gives now - 599 (integer division), which spreads the wraps over the last ten
  // minutes.
  tavrind::testing::write_strangers_wraps(tmp_ / "preload.jsonl", device_, 10000,
                                          [&](int i) { return now - static_cast<std::uint64_t>(i) * 600 / 10000; });
  // A second relay started with the backlog preloaded; this test uses it instead of `relay_`.
  LoopbackRelay flooded(tmp_ / "leaf.pem", tmp_ / "leaf.key", {"--preload", (tmp_ / "preload.jsonl").string()});
  ASSERT_GT(flooded.port(), 0);
  const std::string url = "wss://127.0.0.1:" + std::to_string(flooded.port()) + "/";
  relay::RealRelayTransport real({url}, 3s, relay::TrustSet::from_pem({ca_.cert_pem}));
  CountingRelay counting(real);
  tavrin::crypto::Bytes32 guardian{};
  guardian.fill(0x19);
  const auto guardian_key = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(guardian));
  const std::array<std::uint8_t, 16> bytes{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  // The offer goes straight to the flooded relay, back-dated 3600 seconds.
  peer({"pair-offer.mjs", "wss://localhost:" + std::to_string(flooded.port()) + "/",
        tavrin::primitives::ids::to_hex(guardian), device_.to_hex(), offer_now(tavrin::sys::fsutil::hex_bytes(bytes)),
        "3600"});
  ASSERT_TRUE(pairing::pair_token::mint(paths_.token, tavrin::sys::RealClock().now_utc(), bytes));
  EXPECT_EQ(listen(counting, 20), guardian_key) << "paired within 20 cycles";
}

// A relay listed first that answers every query with thousands of events
// whose ids hold and whose signatures are forged hides nothing.
TEST_F(PairListenerRelayTest, PairsAtTheFirstCycleBehindARelayOfForgedEvents) {
  // Listed first in the client's relay list, this relay answers with 3000 forged events.
  LoopbackRelay hostile(tmp_ / "leaf.pem", tmp_ / "leaf.key", {"--forge", "3000"});
  ASSERT_GT(hostile.port(), 0);
  relay::RealRelayTransport real({"wss://127.0.0.1:" + std::to_string(hostile.port()) + "/", url_}, 3s,
                                 relay::TrustSet::from_pem({ca_.cert_pem}));
  CountingRelay counting(real);
  tavrin::crypto::Bytes32 guardian{};
  guardian.fill(0x18);
  const auto guardian_key = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(guardian));
  const std::array<std::uint8_t, 16> bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  publish_offer(guardian, offer_now(tavrin::sys::fsutil::hex_bytes(bytes)));
  ASSERT_TRUE(pairing::pair_token::mint(paths_.token, tavrin::sys::RealClock().now_utc(), bytes));
  // One sleep is allowed, so the pairing must come from the first cycle despite the forged
  // answers.
  EXPECT_EQ(listen(counting, 1), guardian_key) << "paired at the first cycle";
}

}  // namespace
}  // namespace tavrind::pairing::pair_listener
