// The broker's poll pass through the real facade and relay client against
// the loopback relay of the relay peer, with the guardian's phone played by
// nostr-tools: anyone can address gift wraps to the device, and a relay may
// lie, but neither may cost a guardian message.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "broker_fakes.hpp"
#include "loopback_relay.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/cpu_clock.hpp"
#include "tavrin/transport/walk.hpp"
#include "tavrind/runtime/transport_facade.hpp"

namespace tavrind::runtime {
namespace {

namespace fs = std::filesystem;
namespace relay = tavrin::sys::relay;
namespace kinds = tavrin::primitives::kinds;
namespace json = tavrin::primitives::json;
using namespace std::chrono_literals;
using tavrin::spine::Broker;
using tavrin::spine::EnactorRegistry;
using tavrin::spine::EnactResult;
using tavrin::spine::RequestState;
using tavrin::spine::testing::CounterEntropy;
using tavrin::spine::testing::Guardian;
using tavrin::spine::testing::Journal;
using tavrin::spine::testing::RecordingSink;
using tavrin::spine::testing::ScriptedEnactor;
using tavrin::spine::testing::TestSystem;
using tavrin::spine::testing::pub_of;
using tavrin::spine::testing::secret_for;
using tavrin::sys::testing::spit;
using tavrind::testing::LoopbackRelay;

class GuardianFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = tavrind::testing::relay_peer_missing()) GTEST_SKIP() << *missing;
    ca_ = relay::testing::make_root("tavrind-flood-ca");
    auto leaf = relay::testing::make_leaf(ca_, {});
    spit(dir_.path() / "tls/ca.pem", ca_.cert_pem);
    spit(dir_.path() / "tls/leaf.pem", leaf.cert_pem);
    spit(dir_.path() / "tls/leaf.key", leaf.key_pem);
    good_ = std::make_unique<LoopbackRelay>(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key");
    ASSERT_GT(good_->port(), 0) << "the relay did not report its port";
  }

  static std::string url_of(const LoopbackRelay& r) { return "wss://127.0.0.1:" + std::to_string(r.port()) + "/"; }

  // The relay client over `relays`, trusting the test's CA, each exchange
  // with a relay within `timeout`.
  std::unique_ptr<relay::RealRelayTransport> real_relay(std::vector<std::string> relays,
                                                        std::chrono::milliseconds timeout = 3000ms) {
    return std::make_unique<relay::RealRelayTransport>(std::move(relays), timeout,
                                                       relay::TrustSet::from_pem({ca_.cert_pem}));
  }
  // A broker on real stores under a temporary root, polling `relays`, each
  // exchange with a relay within `timeout`.
  void build(std::vector<std::string> relays, std::chrono::milliseconds timeout = 3000ms,
             const tavrin::transport::CpuClock& cpu = tavrin::transport::real_cpu_clock()) {
    build_over(real_relay(std::move(relays), timeout), cpu);
  }
  // The same over the relay port `transport`.
  void build_over(std::unique_ptr<relay::RelayTransport> transport,
                  const tavrin::transport::CpuClock& cpu = tavrin::transport::real_cpu_clock()) {
    fs::create_directories(dir_.path() / "state");
    auto system = std::make_unique<TestSystem>(dir_.path() / "state", journal_);
    system_ = system.get();
    tick();
    auto facade = std::make_unique<RealTransportFacade>(machine_secret_, guardian_.pub, std::move(transport),
                                                        std::make_unique<CounterEntropy>(), cpu);
    EnactorRegistry registry;
    registry.register_enactor(std::make_unique<ScriptedEnactor>(tavrin::proto::OpType::TimeExtend,
                                                                std::vector<EnactResult>{EnactResult("done")},
                                                                journal_));
    broker_ = std::make_unique<Broker>(std::move(system), std::move(facade), std::make_unique<CounterEntropy>(),
                                       std::move(registry), std::make_unique<RecordingSink>(journal_), child_);
  }
  void tick() { system_->clock_.now = tavrin::sys::RealClock().now_utc(); }

  // Runs the guardian's phone of the relay peer (nostr-tools).
  void peer(std::vector<std::string> args) {
    args.insert(args.begin(), "guardian.mjs");
    tavrind::testing::run_relay_peer(std::move(args), dir_.path() / "tls/ca.pem", dir_.path());
  }
  // The guardian's phone sends one message, its wrap back-dated `back` s.
  void send(const std::string& url, std::uint16_t kind, const std::string& content, int back) {
    peer({"send", url, tavrin::primitives::ids::to_hex(guardian_.secret), machine_.to_hex(), std::to_string(kind),
          content, std::to_string(back)});
  }

  // The guardian's yes to two asks, one wrap back-dated an hour and one a
  // minute, through the relay at `url`: the poll at which both are acted
  // on, 0 when not within `polls`; `after` runs after each poll.
  int polls_until_an_hours_and_a_minutes_grant_act(const std::string& url,
                                                   const std::function<void(int poll)>& after = {},
                                                   int polls = 20) {
    const auto hour = submit();
    const auto minute = submit();
    send(url, tavrin::primitives::kinds::kGrant, grant_for(hour), 3600);
    send(url, tavrin::primitives::kinds::kGrant, grant_for(minute), 60);
    for (int poll = 1; poll <= polls; ++poll) {
      tick();
      EXPECT_FALSE(broker_->poll_once());
      if (after) after(poll);
      if (state_of(hour) == tavrin::spine::RequestState::Enacted &&
          state_of(minute) == tavrin::spine::RequestState::Enacted)
        return poll;
    }
    return 0;
  }
  tavrin::spine::RequestRecord submit() {
    auto id = broker_->submit_as(1000, tavrin::proto::OpType::TimeExtend, json::Value::object(), "/opt/game");
    EXPECT_TRUE(id);
    return broker_->status(*id).at(0);
  }
  std::string grant_for(const tavrin::spine::RequestRecord& rec) {
    const std::uint64_t now = tavrin::sys::RealClock().now_utc();
    return tavrin::spine::testing::grant_json(rec, tavrin::proto::Decision::Allow,
                                              json::Value{{"minutesGranted", 15}, {"limitHit", "budget"}}, now - 10,
                                              now + 600);
  }
  std::string clause_now() {
    return tavrin::spine::testing::clause_json(tavrin::proto::ClauseKind::Schedule, std::nullopt,
                                               tavrin::sys::RealClock().now_utc(), json::Value{{"v", 1}});
  }
  bool clause_stored() {
    auto got = system_->child_clause_store().get_child_clause(child_.to_hex(), 1);
    return got && got->has_value();
  }
  RequestState state_of(const tavrin::spine::RequestRecord& rec) {
    return broker_->status(rec.req_id.to_hex()).at(0).state;
  }

  // The poll at which both the clause and the grant for `rec` have acted,
  // 0 when that was not within `polls`; `before` runs before each poll.
  int polls_until_acted(const tavrin::spine::RequestRecord& rec, int polls, const std::function<void()>& before = {}) {
    for (int poll = 1; poll <= polls; ++poll) {
      if (before) before();
      tick();
      EXPECT_FALSE(broker_->poll_once());
      if (clause_stored() && state_of(rec) == RequestState::Enacted) return poll;
    }
    ADD_FAILURE() << "the clause stored: " << clause_stored()
                  << "; the request: " << tavrin::spine::request_state_word(state_of(rec));
    return 0;
  }

  // On a relay that checks nothing and holds `forged` forgeries ahead of
  // the clause and grant, the poll at which both have acted (within 3).
  int polls_until_acted_behind_forgeries(const std::string& forged, const std::string& form = "") {
    std::vector<std::string> options{"--lax", forged, "--to", machine_.to_hex()};
    if (!form.empty()) options.push_back(form);
    LoopbackRelay lax(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", options);
    EXPECT_GT(lax.port(), 0);
    // What the forgeries cost is counted in polls, each bounded by its CPU
    // time. The relay's answers get 30 s rather than 3 s, so that a loaded
    // machine's slowness is not taken for a relay that stalls (the
    // dripping relay's test).
    build({url_of(lax)}, 30s);
    const auto rec = submit();
    send(url_of(lax), kinds::kClause, clause_now(), 3600);
    send(url_of(lax), kinds::kGrant, grant_for(rec), 0);
    return polls_until_acted(rec, 3);
  }

  tavrin::sys::testing::TempDir dir_;
  Journal journal_;
  relay::testing::TestCert ca_;
  std::unique_ptr<LoopbackRelay> good_;
  tavrin::crypto::Bytes32 machine_secret_ = secret_for("machine");
  tavrin::primitives::PubKey machine_ = pub_of(machine_secret_);
  tavrin::primitives::PubKey child_ = pub_of(secret_for("child"));
  Guardian guardian_;
  TestSystem* system_ = nullptr;
  std::unique_ptr<Broker> broker_;
};

TEST_F(GuardianFloodTest, BackDatedClauseAndGrantActBehind1000StrangersWraps) {
  build({url_of(*good_)});
  const auto rec = submit();
  peer({"flood", url_of(*good_), machine_.to_hex(), "1000"});
  send(url_of(*good_), kinds::kClause, clause_now(), 3600);
  send(url_of(*good_), kinds::kGrant, grant_for(rec), 3600);
  EXPECT_GT(polls_until_acted(rec, 6), 0);
}

// 300 new wraps before every poll, more than one poll opens: the newest
// never run out, and still the back-dated messages act within 10 polls.
TEST_F(GuardianFloodTest, BackDatedClauseAndGrantActThrough300NewWrapsBeforeEveryPoll) {
  build({url_of(*good_)});
  const auto rec = submit();
  send(url_of(*good_), kinds::kClause, clause_now(), 3600);
  send(url_of(*good_), kinds::kGrant, grant_for(rec), 3600);
  EXPECT_GT(polls_until_acted(rec, 10, [&] { peer({"flood", url_of(*good_), machine_.to_hex(), "300"}); }), 0);
}

// A relay listed first that answers every query with one fresh wrap and
// never ends its answer costs each poll one answer's deadline, not one per
// page: the grant through the good relay acts at the first poll, well
// within the 16 pages of 3 s the relay would otherwise hold it for.
TEST_F(GuardianFloodTest, GrantActsAtTheFirstPollBehindADrippingRelayListedFirst) {
  LoopbackRelay drip(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", {"--drip", "1"});
  ASSERT_GT(drip.port(), 0);
  build({url_of(drip), url_of(*good_)});
  const auto rec = submit();
  send(url_of(*good_), kinds::kGrant, grant_for(rec), 0);
  for (int poll = 1; poll <= 2; ++poll) {
    tick();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(broker_->poll_once());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(state_of(rec), RequestState::Enacted) << "poll " << poll;
    EXPECT_LT(took, 12s) << "poll " << poll << ": one 3-s answer of the dripping relay, then the good relay";
  }
}

TEST_F(GuardianFloodTest, GrantViaTheGoodRelayActsAtTheNextPollBehindAForgingRelayListedFirst) {
  LoopbackRelay hostile(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", {"--forge", "3000"});
  ASSERT_GT(hostile.port(), 0);
  build({url_of(hostile), url_of(*good_)});
  const auto rec = submit();
  send(url_of(*good_), kinds::kGrant, grant_for(rec), 0);
  tick();
  EXPECT_FALSE(broker_->poll_once());
  EXPECT_EQ(state_of(rec), RequestState::Enacted);
}

// The only relay stores what it is sent without checking it, and holds
// forgeries dated ten minutes ahead, as many as end one answer or many
// more: they cost polls, never a message. The grant dated now and the
// clause an hour back act within 3 polls.
TEST_F(GuardianFloodTest, GrantAndBackDatedClauseActBehind64ForgeriesOnTheOnlyRelay) {
  EXPECT_GT(polls_until_acted_behind_forgeries("64"), 0);
}
TEST_F(GuardianFloodTest, GrantAndBackDatedClauseActBehind1000ForgeriesOnTheOnlyRelay) {
  EXPECT_GT(polls_until_acted_behind_forgeries("1000"), 0);
}
// The same with forgeries whose frames do not read as events: a signature
// that is no signature at all, or more marks than a wrap's frame may have.
// Such frames name no date to go on below: the walk narrows its window
// until it is below them. One relay and daemon for each case.
struct UnreadableForgeries {
  const char* count;
  const char* form;
};
void PrintTo(const UnreadableForgeries& u, std::ostream* os) { *os << u.count << ' ' << u.form; }
class GuardianFloodUnreadableTest : public GuardianFloodTest,
                                    public ::testing::WithParamInterface<UnreadableForgeries> {};
TEST_P(GuardianFloodUnreadableTest, GrantAndBackDatedClauseActBehindThemOnTheOnlyRelay) {
  EXPECT_GT(polls_until_acted_behind_forgeries(GetParam().count, GetParam().form), 0);
}
INSTANTIATE_TEST_SUITE_P(Forms, GuardianFloodUnreadableTest,
                         ::testing::Values(UnreadableForgeries{"64", "--unreadable"},
                                           UnreadableForgeries{"1000", "--unreadable"},
                                           UnreadableForgeries{"64", "--dense"},
                                           UnreadableForgeries{"1000", "--dense"}));

// A poster racing the guardian: each wrap the relay is sent is followed
// into its store by frames that do not read as events, dated in its own
// second with ids that a relay sends ahead of it. They are passed by what
// they are, so the grant acts within 10 polls behind 100 or 1,000 of them.
class GuardianFloodOwnSecondTest : public GuardianFloodTest, public ::testing::WithParamInterface<const char*> {};
TEST_P(GuardianFloodOwnSecondTest, GrantActsBehindUnreadableFramesInItsOwnSecondOnTheOnlyRelay) {
  LoopbackRelay lax(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key",
                    {"--lax", "0", "--to", machine_.to_hex(), "--junk-after", GetParam()});
  ASSERT_GT(lax.port(), 0);
  build({url_of(lax)});
  const auto rec = submit();
  send(url_of(lax), kinds::kGrant, grant_for(rec), 0);
  int acted_at = 0;
  for (int poll = 1; poll <= 10 && !acted_at; ++poll) {
    tick();
    EXPECT_FALSE(broker_->poll_once());
    if (state_of(rec) == RequestState::Enacted) acted_at = poll;
  }
  EXPECT_GT(acted_at, 0) << GetParam() << " frames: the grant did not act within 10 polls";
  std::printf("%s frames in the grant's second: acted at poll %d\n", GetParam(), acted_at);
}
INSTANTIATE_TEST_SUITE_P(Counts, GuardianFloodOwnSecondTest, ::testing::Values("100", "1000"));

// Genuine wraps that anyone can post to the device, as many as a poll can
// open or many more, dense in one second or spread over minutes or dated
// ahead, on the only relay (which holds them from its start): two grants,
// one dated now (when `now_grant`) and one an hour back, act within a few
// polls, each poll costing at most 1.5 s of the polling thread's CPU. Each
// wrap above the grant an hour back is opened before it is reached, so
// 20,000 of them cost the polls it takes to open them: a few on an idle
// desktop (0.1 ms a wrap), several times that on a machine as loaded as
// the test suite's.
struct GenuineFlood {
  const char* name;
  int count;
  // The wraps' dates, from the relay's start: `spread` seconds down from
  // `ahead` seconds after it.
  int ahead;
  int spread;
  bool now_grant;  // a grant dated in the flood's newest second, or now when that is ahead
  int within = 3;
  std::vector<std::string> relay_options = {};
  // Each seal names the guardian, its signature broken: such wraps are
  // opened as far as the seal's signature.
  bool naming_the_guardian = false;
};
void PrintTo(const GenuineFlood& g, std::ostream* os) { *os << g.name; }
class GuardianGenuineFloodTest : public GuardianFloodTest, public ::testing::WithParamInterface<GenuineFlood> {};
TEST_P(GuardianGenuineFloodTest, GrantsActWithinAFewPolls) {
  const auto& row = GetParam();
  const std::uint64_t start = tavrin::sys::RealClock().now_utc();
  const std::uint64_t top = start + static_cast<std::uint64_t>(row.ahead);
  tavrind::testing::write_strangers_wraps(
      dir_.path() / "preload.jsonl", machine_, row.count,
      [&](int i) {
        return top - static_cast<std::uint64_t>(row.spread) * static_cast<std::uint64_t>(i) /
                         static_cast<std::uint64_t>(std::max(row.count, 1));
      },
      31113,
      row.naming_the_guardian ? std::optional<tavrin::primitives::PubKey>(guardian_.pub) : std::nullopt);
  std::vector<std::string> options{"--preload", (dir_.path() / "preload.jsonl").string()};
  options.insert(options.end(), row.relay_options.begin(), row.relay_options.end());
  LoopbackRelay flooded(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", options);
  ASSERT_GT(flooded.port(), 0);
  build({url_of(flooded)});
  const auto back = submit();
  const auto dense = submit();
  send(url_of(flooded), kinds::kGrant, grant_for(back), 3600);
  if (row.now_grant)
    peer({"send", url_of(flooded), tavrin::primitives::ids::to_hex(guardian_.secret), machine_.to_hex(),
          std::to_string(kinds::kGrant), grant_for(dense), "@" + std::to_string(std::min(top, start))});
  int acted_at = 0;
  for (int poll = 1; poll <= 20 && !acted_at; ++poll) {
    tick();
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    EXPECT_FALSE(broker_->poll_once());
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    std::printf("%s: poll %d took %.2f s of CPU\n", row.name, poll, cpu);
    EXPECT_LE(cpu, 1.5) << row.name << ", poll " << poll;
    if (state_of(back) == RequestState::Enacted && (!row.now_grant || state_of(dense) == RequestState::Enacted))
      acted_at = poll;
  }
  std::printf("%s: both acted at poll %d\n", row.name, acted_at);
  EXPECT_GT(acted_at, 0) << row.name << ": not within 20 polls";
  EXPECT_LE(acted_at, row.within) << row.name;
}
INSTANTIATE_TEST_SUITE_P(
    Rows, GuardianGenuineFloodTest,
    ::testing::Values(GenuineFlood{"1100 in the grant's own second", 1100, -2, 0, true},
                      GenuineFlood{"3000 over the last 600 s", 3000, 0, 600, false},
                      GenuineFlood{"20000 over the last 600 s", 20000, 0, 600, false, 20},
                      GenuineFlood{"5000 over the next 2 h", 5000, 7200, 7200, true},
                      GenuineFlood{"900 in the grant's own second, a stock relay's limits", 900, -2, 0, true, 3,
                                   {"--default-limit", "100", "--max-limit", "1000"}},
                      GenuineFlood{"3000 over the last 600 s, their seals naming the guardian", 3000, 0, 600, false,
                                   3, {}, true}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The polling thread's CPU time run `scale` times fast: the budget of a
// poll on a machine that many times slower.
class ScaledCpuClock final : public tavrin::transport::CpuClock {
 public:
  explicit ScaledCpuClock(int scale) : scale_(scale) {}
  std::chrono::nanoseconds now() const override { return tavrin::transport::real_cpu_clock().now() * scale_; }

 private:
  int scale_;
};

// Answers cut short, by the relay or by the line, or read on a slower
// machine, leave no relay's walk where it was: two grants, dated a minute
// and an hour back, act within a few polls behind genuine wraps anyone
// can post, on the only relay (which holds the wraps from its start).
struct CutAnswers {
  const char* name;
  struct Flood {
    int count;
    int top;     // the newest's date, from the relay's start
    int spread;  // seconds down from it
    std::size_t size = 0;  // of each rumor; 0: a small one
  };
  std::vector<Flood> floods;
  std::vector<std::string> relay_options;
  int within = 3;
  int cpu_scale = 1;
};
void PrintTo(const CutAnswers& c, std::ostream* os) { *os << c.name; }
class GuardianCutAnswersTest : public GuardianFloodTest, public ::testing::WithParamInterface<CutAnswers> {};
TEST_P(GuardianCutAnswersTest, GrantsActWithinAFewPolls) {
  const auto& row = GetParam();
  const std::uint64_t start = tavrin::sys::RealClock().now_utc();
  int first = 0;
  for (const auto& f : row.floods) {
    tavrind::testing::write_strangers_wraps(
        dir_.path() / "preload.jsonl", machine_, f.count,
        [&](int i) {
          return start + f.top -
                 static_cast<std::uint64_t>(f.spread) * static_cast<std::uint64_t>(i) /
                     static_cast<std::uint64_t>(f.count);
        },
        31113, std::nullopt, f.size, first);
    first += f.count;
  }
  std::vector<std::string> options{"--lax", "0", "--preload", (dir_.path() / "preload.jsonl").string()};
  options.insert(options.end(), row.relay_options.begin(), row.relay_options.end());
  LoopbackRelay relay(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", options);
  ASSERT_GT(relay.port(), 0);
  ScaledCpuClock cpu(row.cpu_scale);
  build({url_of(relay)}, 3000ms, cpu);
  const int acted_at = polls_until_an_hours_and_a_minutes_grant_act(url_of(relay));
  std::printf("%s: both acted at poll %d\n", row.name, acted_at);
  EXPECT_GT(acted_at, 0) << row.name << ": not within 20 polls";
  EXPECT_LE(acted_at, row.within) << row.name;
}
INSTANTIATE_TEST_SUITE_P(
    Rows, GuardianCutAnswersTest,
    ::testing::Values(
        CutAnswers{"1000 on a machine ten times slower", {{1000, 0, 600}}, {}, 10, 10},
        CutAnswers{"40 large behind 1000 small, answers ended at 2 MB",
                   {{1000, 0, 60}, {40, -120, 60, 30000}},
                   {"--answer-bytes", "2000000"}},
        CutAnswers{"3000 over the last 600 s, answers cut after 100", {{3000, 0, 600}}, {"--cut-after", "100"}},
        CutAnswers{"3000 over the last 600 s on a line of 100 kB/s", {{3000, 0, 600}}, {"--rate", "100000"}, 5},
        CutAnswers{"2000 in one second, its read cut after 1500", {{2000, -2, 0}}, {"--cut-after", "1500"}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The relay port passed through, counting what the answers of query_page
// bring: the bytes as the relay client counts them off the line, the
// events, and of those the ones the caller's `known` did not name as they
// came (read before the caller takes them, which makes them known), and
// how many events have come in all, each once. Every call of the port is
// forwarded, those with a default too, so the caller meets the relay
// client's own answers.
class MeteredRelay final : public relay::RelayTransport {
 public:
  struct Reading {
    std::size_t bytes = 0;
    std::size_t answers = 0;
    std::size_t events = 0;
    std::size_t fresh = 0;
    std::size_t fresh_bytes = 0;  // of the new events' frames
    std::size_t counts = 0;       // NIP-45 COUNTs asked
  };

  explicit MeteredRelay(std::unique_ptr<relay::RelayTransport> inner) : inner_(std::move(inner)) {}

  std::vector<std::pair<std::string, relay::PublishOutcome>> publish(
      const tavrin::primitives::NostrEvent& event) override {
    return inner_->publish(event);
  }
  std::expected<std::vector<tavrin::primitives::NostrEvent>, relay::RelayIoError> query(
      const relay::Filter& filter) override {
    return inner_->query(filter);
  }
  std::expected<relay::Page, relay::RelayIoError> query_page(const std::string& url, const relay::Filter& filter,
                                                             const relay::PageOptions& options) override {
    relay::PageOptions metered = options;
    if (options.stream)
      metered.stream = [&](relay::CheckedEvent&& e) {
        note(options, e);
        return options.stream(std::move(e));
      };
    auto page = inner_->query_page(url, filter, metered);
    if (!page) return page;
    ++read_.answers;
    read_.bytes += page->bytes;
    for (const auto& e : page->events) note(options, e);
    return page;
  }
  std::expected<std::optional<std::uint64_t>, relay::RelayIoError> count(
      const std::string& url, const relay::Filter& filter, std::chrono::steady_clock::time_point deadline) override {
    ++read_.counts;
    return inner_->count(url, filter, deadline);
  }
  std::chrono::steady_clock::time_point clock_now() const override { return inner_->clock_now(); }
  std::vector<std::string> relays() const override { return inner_->relays(); }

  // What the answers brought since the last call.
  Reading take() { return std::exchange(read_, {}); }
  std::size_t met() const { return met_.size(); }

 private:
  void note(const relay::PageOptions& options, const relay::CheckedEvent& e) {
    ++read_.events;
    met_.insert(e->id);
    if (!options.known || !options.known(e->id)) {
      ++read_.fresh;
      read_.fresh_bytes += e.frame_bytes();
    }
  }

  std::unique_ptr<relay::RelayTransport> inner_;
  Reading read_;
  std::set<tavrin::primitives::EventId> met_;
};

// Most bytes one poll reads of a relay once every wrap it holds is known,
// however many there are, beyond the new ones it brings: the family's line
// pays for each poll.
inline constexpr std::size_t kKnownPollBytes = 2'000'000;

// A relay holding 20,000 wraps anyone can post to the device, over the
// last 600 s: the smallest (some 11 MB on the line), or whole ones (some
// 31 MB). Once the polls have opened them all, a poll reads at most
// kKnownPollBytes of it, and the guardian's grants dated a minute and an
// hour back still act, each of those polls within the same bytes: within
// 10 polls behind the small ones, as many as it takes to read the wraps
// above them again at that pace behind the whole ones. On a relay that
// answers NIP-45 COUNT, within 3 behind the small ones and 12 behind the
// whole ones, whose spans the polls opened in several goes and which stand
// on their count only once read with nothing left. The same for 4,000 small ones in one
// second (some 1.8 MB that a poll reads whole) and for 300 of 60 kB over
// the last 30 s (18 MB: more than the bound in the first answer of every
// poll), within 10 and 30 polls.
struct PollBytes {
  const char* name;
  std::vector<std::string> relay_options;
  int within;
  bool whole = false;
  // How many of the smallest (or whole) wraps, over how many seconds back
  // (0: all in one), with how many bytes of text in each of the smallest.
  int wraps = 20000;
  std::uint64_t span = 600;
  std::size_t size = 0;
};
void PrintTo(const PollBytes& p, std::ostream* os) { *os << p.name; }
class GuardianPollBytesTest : public GuardianFloodTest, public ::testing::WithParamInterface<PollBytes> {};
TEST_P(GuardianPollBytesTest, APollOnceTheWrapsAreKnownReadsAtMost2MBAndGrantsStillAct) {
  const auto& row = GetParam();
  {
    // A row whose relay option the loopback relay does not describe yet
    // waits for it.
    std::ifstream in(tavrind::testing::kRelayPeerDir / "relay.mjs");
    std::string header;
    for (std::string line; std::getline(in, line) && line.starts_with("//");) header += line + "\n";
    for (const auto& option : row.relay_options)
      if (option.starts_with("--") && header.find(option) == std::string::npos)
        GTEST_SKIP() << "the loopback relay has no " << option;
  }
  const std::uint64_t start = tavrin::sys::RealClock().now_utc();
  const int kWraps = row.wraps;
  const auto at = [&](int i) { return start - row.span * static_cast<std::uint64_t>(i) / kWraps; };
  if (row.whole)
    tavrind::testing::write_strangers_wraps(dir_.path() / "preload.jsonl", machine_, kWraps, at);
  else
    tavrind::testing::write_junk_wraps(dir_.path() / "preload.jsonl", machine_, kWraps, at, row.size);
  std::vector<std::string> options{"--lax", "0", "--preload", (dir_.path() / "preload.jsonl").string()};
  options.insert(options.end(), row.relay_options.begin(), row.relay_options.end());
  LoopbackRelay relay(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key", options);
  ASSERT_GT(relay.port(), 0);
  auto metered = std::make_unique<MeteredRelay>(real_relay({url_of(relay)}));
  MeteredRelay& meter = *metered;
  build_over(std::move(metered));
  const auto report = [&](const char* phase, int poll) {
    const auto r = meter.take();
    std::printf("%s: %s poll %d read %zu bytes in %zu answers and %zu counts: %zu wraps, %zu of them new\n",
                row.name, phase, poll, r.bytes, r.answers, r.counts, r.events, r.fresh);
    return r;
  };
  const auto within_bytes = [&](const char* phase, int poll) {
    const auto r = report(phase, poll);
    EXPECT_LE(r.bytes - r.fresh_bytes, kKnownPollBytes) << row.name << ": " << phase << " poll " << poll << ", the " << kWraps
                                        << " wraps all known, read " << r.bytes << " bytes of the relay in "
                                        << r.answers << " answers (" << r.events << " wraps, " << r.fresh << " new)";
  };
  // Until every wrap has come and a poll reads none the transport did not
  // know already.
  int known_at = 0;
  for (int poll = 1; poll <= 30 && !known_at; ++poll) {
    tick();
    EXPECT_FALSE(broker_->poll_once());
    if (report("opening", poll).fresh == 0 && meter.met() >= static_cast<std::size_t>(kWraps)) known_at = poll;
  }
  ASSERT_GT(known_at, 0) << row.name << ": within 30 polls, " << meter.met() << " of the " << kWraps
                         << " wraps came, and no poll read only wraps it knew";
  for (int poll = 1; poll <= 3; ++poll) {
    tick();
    EXPECT_FALSE(broker_->poll_once());
    within_bytes("known", poll);
  }
  const int acted_at = polls_until_an_hours_and_a_minutes_grant_act(
      url_of(relay), [&](int poll) { within_bytes("grants", poll); }, row.within);
  std::printf("%s: both acted at poll %d\n", row.name, acted_at);
  EXPECT_GT(acted_at, 0) << row.name << ": not within " << row.within << " polls";
}
INSTANTIATE_TEST_SUITE_P(Rows, GuardianPollBytesTest,
                         ::testing::Values(PollBytes{"20000 small over the last 600 s", {}, 10},
                                           PollBytes{"20000 whole over the last 600 s", {}, 40, true},
                                           PollBytes{"20000 small, a relay that counts", {"--count"}, 3},
                                           PollBytes{"20000 whole, a relay that counts", {"--count"}, 12, true},
                                           // Read whole, in the band and below it, by more than one walk.
                                           PollBytes{"4000 small in one second", {}, 10, false, 4000, 0},
                                           // Each poll's first answer, past the bound alone.
                                           PollBytes{"300 of 60 kB over the last 30 s", {}, 30, false, 300, 30, 60000}),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

// A relay that ends its answers with EOSE on a budget of bytes, and a
// poster who knows it: a full answer of 1,000 wraps that comes close to the
// budget, then wraps so large that two fit in it and a third does not. The
// answer of two is fewer wraps than asked and fewer bytes than the full
// one, yet it was cut; the grants below it still act.
TEST_F(GuardianFloodTest, AnAnswerEndedOnTheRelaysBytesBelowAFullOneIsNotTakenAsAllItHolds) {
  const std::uint64_t start = tavrin::sys::RealClock().now_utc();
  // What the relay counts of an answer: each wrap's line in a frame.
  const auto frames = [](const fs::path& file) {
    std::ifstream in(file);
    std::size_t total = 0, most = 0;
    for (std::string line; std::getline(in, line);) {
      total += line.size() + std::string_view(R"(["EVENT","tavrin",])").size();
      most = std::max(most, line.size());
    }
    return std::pair(total, most);
  };
  const fs::path small = dir_.path() / "small.jsonl", large = dir_.path() / "large.jsonl";
  tavrind::testing::write_strangers_wraps(
      small, machine_, 1000, [&](int i) { return start - static_cast<std::uint64_t>(60 * i / 1000); });
  const auto [full, small_one] = frames(small);
  const std::size_t budget = full + 500;
  // Below the full answer come the rest of its oldest second, the grant of
  // a minute back, then the large wraps: as many fit as leave the most
  // room, short of a whole one, under the budget.
  const std::size_t rest = 20 * (small_one + 19);
  std::size_t big = 0, count = 0, room = 0;
  for (std::size_t size : {20000, 26000, 30000, 36000}) {
    fs::remove(large);
    tavrind::testing::write_strangers_wraps(large, machine_, 1, [&](int) { return start; }, 31113, std::nullopt,
                                            size, 1000);
    const std::size_t w = frames(large).first;
    if ((budget - rest) % w > room) room = (budget - rest) % w, big = size, count = (budget - rest) / w;
  }
  fs::remove(large);
  tavrind::testing::write_strangers_wraps(
      large, machine_, static_cast<int>(count) + 3,
      [&](int i) { return start - 120 - 20 * static_cast<std::uint64_t>(i); }, 31113, std::nullopt, big, 1000);
  ASSERT_GT(room, 10'000u) << "a cut answer of fewer bytes than the full one";
  ASSERT_LT(count, tavrin::transport::walk::kSureWhole) << "a cut answer of fewer wraps than taken as whole";
  {
    std::ofstream out(dir_.path() / "preload.jsonl");
    out << std::ifstream(small).rdbuf() << std::ifstream(large).rdbuf();
  }
  LoopbackRelay relay(dir_.path() / "tls/leaf.pem", dir_.path() / "tls/leaf.key",
                      {"--lax", "0", "--preload", (dir_.path() / "preload.jsonl").string(), "--answer-bytes",
                       std::to_string(budget)});
  ASSERT_GT(relay.port(), 0);
  build({url_of(relay)});
  // The wraps are all known before the guardian answers, dating the wraps
  // back as a gift wrap may be: a walk reads them again at no cost to open.
  for (int poll = 0; poll < 3; ++poll) {
    tick();
    EXPECT_FALSE(broker_->poll_once());
  }
  const int acted_at = polls_until_an_hours_and_a_minutes_grant_act(url_of(relay));
  std::printf("a budget of %zu bytes, %zu wraps of %zu fit with %zu to spare: both acted at poll %d\n", budget, count, big, room, acted_at);
  EXPECT_GT(acted_at, 0) << "not within 20 polls";
  EXPECT_LE(acted_at, 3);
}

}  // namespace
}  // namespace tavrind::runtime
