// The guardian transport adapter over an in-memory relay: what each poll
// keeps, the 256-event cut, the curator lists and the publications.
#include "tavrind/runtime/transport_facade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "broker_fakes.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/transport/nip59.hpp"

namespace {

using namespace tavrind::runtime;
using tavrin::primitives::NostrEvent;
using tavrin::spine::testing::CounterEntropy;
using tavrin::spine::testing::Guardian;
using tavrin::spine::testing::MemRelay;
using tavrin::spine::testing::pub_of;
using tavrin::spine::testing::secret_for;
namespace kinds = tavrin::primitives::kinds;

constexpr std::uint64_t T = 1'797'328'800;

// Forwards to a MemRelay and counts the queries.
class CountingRelay final : public tavrin::sys::relay::RelayTransport {
 public:
  explicit CountingRelay(MemRelay& inner) : inner_(inner) {}
  std::vector<std::pair<std::string, tavrin::sys::relay::PublishOutcome>> publish(const NostrEvent& e) override {
    if (refuse_publish)
      return {{"wss://a.test", tavrin::sys::relay::PublishOutcome::failed("connect timeout")},
              {"wss://b.test", tavrin::sys::relay::PublishOutcome::failed("rejected by relay")}};
    return inner_.publish(e);
  }
  std::expected<std::vector<NostrEvent>, tavrin::sys::relay::RelayIoError> query(
      const tavrin::sys::relay::Filter& f) override {
    ++queries;
    if (fail) return std::unexpected(tavrin::sys::relay::RelayIoError{"no relay"});
    return inner_.query(f);
  }
  std::vector<std::string> relays() const override { return inner_.relays(); }
  std::atomic<int> queries{0};
  bool fail = false;
  bool refuse_publish = false;  // every relay out of reach or refusing

 private:
  MemRelay& inner_;
};

// The polling thread's CPU clock as a poll sees it, each reading 1/256 s
// after the one before: a poll opens some 256 wraps, whatever the machine.
class PacedCpuClock final : public tavrin::transport::CpuClock {
 public:
  std::chrono::nanoseconds now() const override {
    return at_ += std::chrono::nanoseconds(tavrin::transport::TavrinTransport::kPollOpening) / 256;
  }

 private:
  mutable std::chrono::nanoseconds at_{};
};

struct Fixture {
  PacedCpuClock cpu;
  MemRelay relay;
  CountingRelay* counting = nullptr;
  CounterEntropy* entropy = nullptr;
  tavrin::crypto::Bytes32 machine_secret = secret_for("machine");
  tavrin::primitives::PubKey machine = pub_of(machine_secret);
  Guardian guardian;
  std::unique_ptr<RealTransportFacade> facade;

  Fixture() {
    auto c = std::make_unique<CountingRelay>(relay);
    auto e = std::make_unique<CounterEntropy>();
    counting = c.get();
    entropy = e.get();
    facade = std::make_unique<RealTransportFacade>(machine_secret, guardian.pub, std::move(c), std::move(e), cpu);
  }
  void deliver(std::uint16_t kind, std::string content, std::uint64_t wrap_at = T) {
    guardian.deliver(relay, machine, guardian.sign(kind, T, std::move(content)), wrap_at);
  }
};

TEST(RealTransportFacade, OnePollOfTheRelaysServesTheFourKindsOfAPass) {
  Fixture f;
  EXPECT_EQ(f.facade->machine_pubkey(), f.machine);
  EXPECT_EQ(f.facade->guardian_pubkey(), f.guardian.pub);
  for (int i = 0; i < 256; ++i) f.deliver(kinds::kClause, "c" + std::to_string(i));
  for (int i = 0; i < 44; ++i) f.deliver(kinds::kGrant, "g" + std::to_string(i));
  f.deliver(kinds::kRelease, "r");

  // A pass: the first poll opens what its budget allows for all four kinds
  // (here some 256 wraps, its pages costing a few); the grants and the
  // release behind them wait for the next pass.
  const int before = f.counting->queries;
  EXPECT_TRUE(f.facade->poll_releases(0, T).empty());
  auto clauses = f.facade->poll_clauses(0, T);
  EXPECT_TRUE(f.facade->poll_usage_syncs(0, T).empty());
  EXPECT_TRUE(f.facade->poll_grants(0, T).empty());
  ASSERT_GE(clauses.size(), 248u);
  ASSERT_LE(clauses.size(), 256u);
  EXPECT_EQ(clauses.front().first.content, "c0");
  EXPECT_EQ(clauses.front().second, f.guardian.pub);
  // One poll, paged, for the four kinds: a walk down from the newest and
  // the one that goes on from poll to poll, each of a few answers here.
  constexpr int kOnePoll = 6;
  int queries = f.counting->queries - before;
  EXPECT_GE(queries, 1);
  EXPECT_LE(queries, kOnePoll);

  // The next pass opens the rest and serves every kind again.
  int mark = f.counting->queries;
  EXPECT_EQ(f.facade->poll_releases(0, T).size(), 1u);
  EXPECT_EQ(f.facade->poll_clauses(0, T).size(), 256u);
  auto grants = f.facade->poll_grants(0, T);
  ASSERT_EQ(grants.size(), 44u);
  EXPECT_EQ(grants.front().first.content, "g0");
  queries = f.counting->queries - mark;
  EXPECT_GE(queries, 1);
  EXPECT_LE(queries, kOnePoll);

  // A kind asked for twice in one pass, or another (since, now), polls anew.
  mark = f.counting->queries;
  EXPECT_EQ(f.facade->poll_grants(0, T).size(), 44u);
  EXPECT_GT(f.counting->queries, mark);
  mark = f.counting->queries;
  EXPECT_EQ(f.facade->poll_grants(5, T).size(), 44u);
  EXPECT_GT(f.counting->queries, mark);
}

TEST(RealTransportFacade, OnlyOpenableEventsCountTowardsTheLimits) {
  // Fillers come first in the answer, the one wanted event last. Openable
  // fillers (of another kind) take the poll's budget (some 256 wraps here),
  // so the wanted grant behind more than that waits one poll; stale wraps
  // and curator events with a broken signature cost nothing. Curator lists
  // are not remembered: the 257th genuine list is cut.
  enum class Filler { OtherKind, StaleWrap, BadSignature, GoodList };
  struct Row {
    const char* name;
    bool curator;
    Filler filler;
    int fillers;
    int found_at;  // the poll that returns it; 0: none of the first two
  };
  for (const auto& r : std::vector<Row>{
           {"alone", false, Filler::OtherKind, 0, 1},
           {"200th of the answer", false, Filler::OtherKind, 199, 1},
           {"300th of the answer", false, Filler::OtherKind, 299, 2},
           {"behind 300 stale wraps", false, Filler::StaleWrap, 300, 1},
           {"curator list alone", true, Filler::BadSignature, 0, 1},
           {"curator list behind 300 broken ones", true, Filler::BadSignature, 300, 1},
           {"curator list 256th", true, Filler::GoodList, 255, 1},
           {"curator list 257th", true, Filler::GoodList, 256, 0},
       }) {
    Fixture f;
    const auto curator_secret = secret_for("curator");
    const auto curator = pub_of(curator_secret);
    auto list_event = [&](std::string d) {
      auto e = tavrin::crypto::event::sign_event(curator_secret, T, kinds::kCuratorList,
                                                 {{"d", std::move(d)}, {"L", "app.tavrin.web"}}, "");
      EXPECT_TRUE(e);
      return *e;
    };
    for (int i = 0; i < r.fillers; ++i) {
      switch (r.filler) {
        case Filler::OtherKind: f.deliver(kinds::kClause, "c" + std::to_string(i)); break;
        case Filler::StaleWrap: f.deliver(kinds::kGrant, "old" + std::to_string(i), T - 172801); break;
        case Filler::BadSignature: {
          auto e = list_event("filler" + std::to_string(i));
          e.sig.bytes[0] ^= 1;
          f.relay.publish(e);
          break;
        }
        case Filler::GoodList: f.relay.publish(list_event("filler" + std::to_string(i))); break;
      }
    }
    int found_at = 0;
    if (r.curator) {
      f.relay.publish(list_event("wanted"));
      for (int poll = 1; poll <= 2 && !found_at; ++poll) {
        auto lists = f.facade->poll_curator_lists({curator}, 0);
        if (std::any_of(lists.begin(), lists.end(), [](const auto& l) { return l.list_id == "wanted"; }))
          found_at = poll;
      }
    } else {
      f.deliver(kinds::kGrant, "wanted");
      for (int poll = 1; poll <= 2 && !found_at; ++poll) {
        auto grants = f.facade->poll_grants(0, T);
        if (grants.size() == 1 && grants[0].first.content == "wanted") found_at = poll;
      }
    }
    EXPECT_EQ(found_at, r.found_at) << r.name;
  }
}

TEST(RealTransportFacade, SkipsStaleWrapsUnsignedRumorsAndFailedQueries) {
  Fixture f;
  f.deliver(kinds::kRelease, "old", T - 172801);
  f.deliver(kinds::kRelease, "future", T + 172801);
  f.deliver(kinds::kRelease, "edge", T - 172800);
  // An unsigned rumor of the right kind.
  tavrin::transport::Rumor r;
  r.pubkey = f.guardian.pub;
  r.created_at = T;
  r.kind = kinds::kRelease;
  r.content = "unsigned";
  tavrin::transport::WrapParams p;
  p.ephemeral_secret = secret_for("e");
  p.seal_nonce = secret_for("s");
  p.wrap_nonce = secret_for("w");
  p.seal_created_at = p.wrap_created_at = T;
  f.relay.publish(*tavrin::transport::nip59::wrap(r, f.guardian.secret, f.machine, p));
  auto got = f.facade->poll_releases(0, T);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.content, "edge");
  f.counting->fail = true;
  EXPECT_TRUE(f.facade->poll_releases(0, T).empty());
  EXPECT_TRUE(f.facade->poll_usage_syncs(0, T).empty());
}

TEST(RealTransportFacade, CuratorListsNeedAKeyToBeAskedFor) {
  Fixture f;
  const int before = f.counting->queries;
  EXPECT_TRUE(f.facade->poll_curator_lists({}, 0).empty());
  EXPECT_EQ(f.counting->queries, before);
  EXPECT_TRUE(f.facade->poll_curator_lists({f.guardian.pub}, 0).empty());
  EXPECT_EQ(f.counting->queries, before + 1);
}

TEST(RealTransportFacade, NewestCuratorListPerAuthorAndIdInKeyOrder) {
  auto key_a = pub_of(secret_for("a"));
  auto key_b = pub_of(secret_for("b"));
  if (key_b.to_hex() < key_a.to_hex()) std::swap(key_a, key_b);
  auto list = [](std::string id, tavrin::primitives::PubKey author, std::uint64_t at, std::string marker) {
    tavrin::transport::FetchedCuratorList l;
    l.list_id = std::move(id);
    l.author = author;
    l.created_at = at;
    l.list.curator = std::move(marker);
    return l;
  };
  auto out = newest_curator_lists({list("x", key_b, 10, "b-x-10"), list("x", key_a, 10, "a-x-first"),
                                   list("x", key_a, 10, "a-x-tie"), list("", key_a, 5, "a--5"),
                                   list("", key_a, 7, "a--7"), list("x", key_b, 20, "b-x-20"),
                                   list("y", key_a, 1, "a-y")});
  std::vector<std::string> names;
  for (const auto& l : out) names.push_back(l.list.curator);
  EXPECT_EQ(names, (std::vector<std::string>{"a--7", "a-x-first", "a-y", "b-x-20"}));
}

// A request says what became of it: sent, not made at all, or made and
// taken by no relay; reports and audits tell nobody.
TEST(RealTransportFacade, ARequestSaysWhetherItWasMadeAndWhetherARelayTookIt) {
  using tavrin::spine::RequestSent;
  Fixture f;
  EXPECT_EQ(f.facade->publish_request(R"({"v":1})", T), RequestSent::Sent);
  // Too large for one encrypted payload: nothing leaves.
  EXPECT_EQ(f.facade->publish_request(R"({"v":")" + std::string(70000, 'x') + R"("})", T), RequestSent::NotMade);
  auto wraps = f.relay.query(tavrin::sys::relay::Filter{});
  ASSERT_TRUE(wraps);
  EXPECT_EQ(wraps->size(), 1u);
  f.counting->refuse_publish = true;
  EXPECT_EQ(f.facade->publish_request(R"({"v":1})", T), RequestSent::NoRelayTook);
}

TEST(RealTransportFacade, PublicationsAreWrappedToTheGuardianWithTheMarkerFirst) {
  Fixture f;
  EXPECT_EQ(f.facade->publish_request(R"({"v":1})", T), tavrin::spine::RequestSent::Sent);
  f.facade->emit_audit({}, T + 1);
  f.facade->emit_audit({{"outcome", "enacted"}, {"op", "time.extend"}}, T + 2);
  f.facade->publish_status(R"({"s":1})", T + 3);
  EXPECT_EQ(f.entropy->draws, 12) << "three draws per publication";
  tavrin::sys::relay::Filter all;
  auto wraps = f.relay.query(all);
  ASSERT_TRUE(wraps);
  ASSERT_EQ(wraps->size(), 4u);
  struct Want {
    std::uint16_t kind;
    std::string content;
    tavrin::primitives::Tags tags;
  };
  const std::vector<Want> want = {
      {kinds::kRequest, R"({"v":1})", {{"t", "tavrin-device"}}},
      {kinds::kAudit, "", {{"t", "tavrin-device"}}},
      {kinds::kAudit, "", {{"t", "tavrin-device"}, {"outcome", "enacted"}, {"op", "time.extend"}}},
      {kinds::kStatus, R"({"s":1})", {{"t", "tavrin-device"}}},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& w = (*wraps)[i];
    EXPECT_EQ(w.created_at, T + i);
    auto opened = tavrin::transport::nip59::unwrap_with_author(w, f.guardian.secret, T, 172800);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(opened->author, f.machine);
    EXPECT_EQ(opened->rumor.kind, want[i].kind);
    EXPECT_EQ(opened->rumor.content, want[i].content);
    EXPECT_EQ(opened->rumor.tags, want[i].tags);
  }
}

}  // namespace
