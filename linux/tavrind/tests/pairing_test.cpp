// Pairing by invite without a relay: the pairing relays, the connect link,
// the commit and one attempt over received offers, on a scratch root.

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "sys_temp_dir.hpp"
#include "tavrin/transport/pairing.hpp"
#include "tavrind/pairing/pair_commit.hpp"
#include "tavrind/pairing/pair_listener.hpp"
#include "tavrind/pairing/pair_token.hpp"
#include "tavrind/pairing/pairing_setup.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
using tavrin::primitives::PubKey;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
using tavrin::transport::PinError;
using tavrin::transport::RawOffer;
using tavrin::transport::ReceivedPairOffer;

PubKey key(char digit) { return *PubKey::from_hex(std::string(64, digit)); }
tavrin::crypto::Bytes32 subject_bytes() {
  tavrin::crypto::Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return b;
}
constexpr const char* kChildLimits =
    R"({"limits":{"tz":"Europe/Berlin","wake":"07:00","bedtime":"20:00","dailyMinutes":90}})";

TEST(PairRelaysTest, Table) {
  const std::string def(pairing::pair_listener::kDefaultRelay);
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {def}},
      {"", {def}},
      {"   ", {def}},
      {" wss://a.example ,ws://b.example,, wss://c.example/x\t", {"wss://a.example", "wss://c.example/x"}},
      {"wss://", {"wss://"}},
      {"https://a.example,ws://b", {def}},
      {"\xff\xfe", {def}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing::pair_listener::pair_relays_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.want)
        << c.value.value_or("<unset>");
}

TEST(ConnectLinkTest, OrdinaryRelaysGoInAsTheyAreOddOnesSurviveDecoding) {
  // Plain relay URLs go into the link unescaped, followed by `kind=tavrin`.
  EXPECT_EQ(pairing::pair_commit::connect_link(key('a'), {"wss://r1.example", "wss://r2.example:444/p"}),
            "bunker://" + std::string(64, 'a') + "?relay=wss://r1.example&relay=wss://r2.example:444/p&kind=tavrin");
  const std::vector<std::string> odd{"wss://r.example/a%20b?x=1&y=2", "wss://r.example/#frag"};
  // The round trip through `pin_from_connect` brings back relays holding %20, a query with `&` and
  // a fragment exactly as they were.
  auto p = tavrin::transport::pairing::pin_from_connect(pairing::pair_commit::connect_link(key('a'), odd), key('b'), key('c'), 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->relays, odd);
}

TEST(BuildPairingJsonTest, TrimsAndWritesThePrettyRecordOrGivesTheLinksError) {
  // Leading spaces, a trailing newline and a percent-encoded relay; the record holds the trimmed,
  // decoded relay.
  const std::string link = "  bunker://" + std::string(64, 'a') + "?relay=wss%3A%2F%2Fr.example&kind=tavrin\n";
  auto json = pairing::pairing_setup::build_pairing_json(link, key('b'), key('c'), 77);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\n  \"guardian_pubkey\": \"" + std::string(64, 'a') +
                       "\",\n  \"relays\": [\n    \"wss://r.example\"\n  ],\n  \"machine\": \"" +
                       std::string(64, 'b') + "\",\n  \"subject_pubkey\": \"" + std::string(64, 'c') +
                       "\",\n  \"audit_transparency\": false,\n  \"paired_at\": 77\n}");
  // A link without `kind=tavrin` gives `WrongKind` instead of a record.
  EXPECT_EQ(pairing::pairing_setup::build_pairing_json("bunker://" + std::string(64, 'a') + "?relay=wss://r", key('b'), key('c'), 1),
            std::unexpected(PinError::WrongKind));
}

class TryPairTest : public ::testing::Test {
 protected:
  TryPairTest() {
    paths_ = pairing::pair_commit::PinPaths{tmp_ / "var/pairing.json", tmp_ / "limits.d", tmp_ / "var/pair-token.json"};
    const std::array<std::uint8_t, 16> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Minted 10 s before `kNow`, so the token is current in every attempt.
    token_ = *pairing::pair_token::mint(paths_.token, kNow - 10, bytes);
  }
  void add_child(const std::string& user) { spit(paths_.limits_dir / (user + ".json"), kChildLimits); }
  ReceivedPairOffer offer(char guardian, std::int64_t age, std::vector<std::string> relays = {"wss://g.example"},
                          std::optional<std::string> token = std::nullopt) const {
    // `ts` is `kNow - age`, so a negative age puts the offer in the future.
    return ReceivedPairOffer{RawOffer{token.value_or(token_), std::move(relays),
                                      static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - age)},
                             key(guardian)};
  }
  std::optional<PubKey> attempt(const std::vector<ReceivedPairOffer>& offers) {
    return pairing::pair_listener::try_pair_once(paths_, key('d'), offers, subject_bytes(), kNow, log_);
  }
  bool token_kept() const { return fs::exists(paths_.token); }

  static constexpr std::uint64_t kNow = 1'700'000'000;
  TempDir tmp_;
  pairing::pair_commit::PinPaths paths_;
  std::string token_;
  std::ostringstream log_;
};

TEST_F(TryPairTest, OfferAges) {
  add_child("kid");
  struct Case {
    std::int64_t age;
    bool counts;
  } cases[] = {{600, false}, {-1, false}, {599, true}};
  for (const auto& c : cases) EXPECT_EQ(attempt({offer('1', c.age)}).has_value(), c.counts) << c.age;
}

TEST_F(TryPairTest, NothingCountsWithoutTheCurrentToken) {
  add_child("kid");
  // An offer with the wrong token is ignored. With the token file removed, even the right token
  // counts for nothing, and nothing is logged.
  EXPECT_FALSE(attempt({offer('1', 0, {"wss://g"}, std::string(32, 'f'))}));
  fs::remove(paths_.token);
  EXPECT_FALSE(attempt({offer('1', 0)}));
  EXPECT_FALSE(fs::exists(paths_.pairing));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(TryPairTest, TwoGuardiansPairNobody) {
  add_child("kid");
  // Offers from two different guardians in one batch pair nobody, even though one guardian sent
  // two offers. The token is kept and nothing is logged.
  EXPECT_FALSE(attempt({offer('1', 5), offer('1', 4), offer('2', 3)}));
  EXPECT_FALSE(fs::exists(paths_.pairing));
  EXPECT_TRUE(token_kept());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(TryPairTest, OneChildIsPairedWithTheFirstOffersRelays) {
  add_child("kid");
  // Guardian 2's offer has the wrong token and is skipped. Guardian 1's first listed offer (age 9)
  // supplies the relays, although the offer at age 1 is newer.
  auto g = attempt({offer('2', 0, {"wss://x"}, std::string(32, 'f')), offer('1', 9, {"wss://r1", "wss://r2"}),
                    offer('1', 1, {"wss://later"})});
  ASSERT_EQ(g, key('1'));
  EXPECT_EQ(log_.str(), "tavrind: paired by scan — pinned guardian 11111111\n");
  auto pairing = tavrin::transport::Pairing::from_text(slurp(paths_.pairing));
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->relays, (std::vector<std::string>{"wss://r1", "wss://r2"}));
  EXPECT_EQ(pairing->guardian_pubkey, key('1'));
  EXPECT_EQ(pairing->machine, key('d'));
  EXPECT_EQ(pairing->paired_at, kNow);
  EXPECT_EQ(slurp(paths_.pairing), pairing->to_pretty_text());
  const std::string subject = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  EXPECT_EQ(pairing->subject_pubkey.to_hex(), subject);
  // Pairing also writes the subject key into the child's limits file.
  EXPECT_NE(slurp(paths_.limits_dir / "kid.json").find("\"subject\": \"" + subject + "\""), std::string::npos);
  // The pairing record is 0644, unlike the token file's 0600.
  EXPECT_EQ(tavrin::sys::testing::mode_of(paths_.pairing), 0644u);
  EXPECT_FALSE(token_kept());
}

TEST_F(TryPairTest, ZeroOrTwoChildrenAreRefusedAndKeepTheToken) {
  EXPECT_FALSE(attempt({offer('1', 0)}));
  add_child("a");
  add_child("b");
  EXPECT_FALSE(attempt({offer('1', 0)}));
  // Each refusal logs one line naming its reason, and neither refusal consumes the token.
  EXPECT_EQ(log_.str(),
            "tavrind: pairing offer refused — no child is set up on this computer yet\n"
            "tavrind: pairing offer refused — more than one child on this computer — pair from the app\n");
  EXPECT_TRUE(token_kept());
  EXPECT_FALSE(fs::exists(paths_.pairing));
}

TEST_F(TryPairTest, AnExistingPairingIsReplaced) {
  add_child("kid");
  spit(paths_.pairing, "old");
  ASSERT_TRUE(attempt({offer('1', 0)}));
  EXPECT_TRUE(tavrin::transport::Pairing::from_text(slurp(paths_.pairing)));
}

TEST_F(TryPairTest, AFailedPairingWriteKeepsTheToken) {
  add_child("kid");
  // The rename onto the pairing path fails, and the log shows that step's error.
  fs::create_directories(paths_.pairing);  // a directory where the file goes
  EXPECT_FALSE(attempt({offer('1', 0)}));
  EXPECT_TRUE(log_.str().starts_with("tavrind: pairing offer refused — rename: ")) << log_.str();
  EXPECT_TRUE(token_kept());
}

// Counts queries; answers none.
class CountingRelay final : public tavrin::sys::relay::RelayTransport {
 public:
  std::vector<std::pair<std::string, tavrin::sys::relay::PublishOutcome>> publish(const tavrin::primitives::NostrEvent&) override {
    return {};
  }
  std::expected<std::vector<tavrin::primitives::NostrEvent>, tavrin::sys::relay::RelayIoError> query(
      const tavrin::sys::relay::Filter& f) override {
    // Keeps every filter and returns no events, so a cycle finds no offer.
    filters.push_back(f);
    return std::vector<tavrin::primitives::NostrEvent>{};
  }
  std::vector<std::string> relays() const override { return {"wss://127.0.0.1:9"}; }
  std::vector<tavrin::sys::relay::Filter> filters;
};

class FixedClock final : public tavrin::sys::Clock {
 public:
  std::uint64_t now_utc() const override { return now; }
  std::uint64_t suspended_secs() const override { return 0; }
  std::uint64_t now = 0;
};

class FixedEntropy final : public tavrin::transport::Entropy {
 public:
  // Every byte is 7, so the transport's random choices repeat on every run.
  void fill(std::span<std::uint8_t> b) override { std::fill(b.begin(), b.end(), 7); }
};

TEST(PairCycleTest, QueriesOnlyWhileATokenIsCurrent) {
  TempDir tmp;
  pairing::pair_commit::PinPaths paths{tmp / "pairing.json", tmp / "limits.d", tmp / "pair-token.json"};
  CountingRelay relay;
  FixedEntropy entropy;
  tavrin::crypto::Bytes32 secret{};
  secret.fill(3);
  const auto device = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(secret));
  const tavrin::transport::TavrinTransport transport(relay, entropy, secret, device);
  FixedClock clock;
  clock.now = 5000;
  std::ostringstream log;
  // `pair_cycle` is called directly here, so no sleep port is given.
  pairing::pair_listener::ListenerPorts ports{.transport = transport,
                                     .clock = clock,
                                     .runner = tavrin::sys::process::system_runner(),
                                     .subject = [] { return std::optional(subject_bytes()); },
                                     .sleep = {},
                                     .log = log};
  // With no token file, the cycle sends no query at all.
  EXPECT_FALSE(pairing::pair_listener::pair_cycle(paths, ports));
  EXPECT_TRUE(relay.filters.empty());

  const std::array<std::uint8_t, 16> bytes{};
  // Minted at 4500 with the clock at 5000, so the token is 500 s old and current.
  ASSERT_TRUE(pairing::pair_token::mint(paths.token, 4500, bytes));
  EXPECT_FALSE(pairing::pair_listener::pair_cycle(paths, ports));
  ASSERT_EQ(relay.filters.size(), 1u);
  // One query asks for kind 1059 gift wraps tagged to the device key, from any author.
  EXPECT_EQ(relay.filters[0].kinds, std::vector<std::uint16_t>{1059});
  EXPECT_EQ(relay.filters[0].p_tags, std::vector<PubKey>{device});
  EXPECT_EQ(relay.filters[0].since, 0u) << "back-dated wraps of the last 48 hours are asked for";
  EXPECT_TRUE(relay.filters[0].authors.empty());

  // 5100 - 4500 = 600, so the token has expired and the cycle makes no second query.
  clock.now = 5100;  // the token is 600 s old
  EXPECT_FALSE(pairing::pair_listener::pair_cycle(paths, ports));
  EXPECT_EQ(relay.filters.size(), 1u);
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace tavrind
