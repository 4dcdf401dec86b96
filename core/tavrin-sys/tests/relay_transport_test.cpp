// The relay client against scripted loopback relays behind TLS with a CA
// made by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay_fake_relay.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/transport.hpp"

namespace tavrin::sys::relay::real {
namespace {

using namespace std::chrono_literals;
using primitives::PubKey;
using testing::FakeRelay;
using testing::LeafSpec;
using testing::RelayConn;
using testing::TestCert;

// Exchanges that end on a deadline use the short time-out; the others a
// roomy one, so that a slow machine cannot cut them short.
constexpr std::chrono::milliseconds kTimeout = 500ms;
constexpr std::chrono::milliseconds kRoomy = 10s;

PubKey key(char digit) { return *PubKey::from_hex(std::string(64, digit)); }

// A signed event (id and signature hold).
NostrEvent make_event(std::uint64_t n, std::uint16_t kind = 1059, std::string content = {}) {
  crypto::Bytes32 secret{};
  secret.fill(0x5b);
  auto e = crypto::event::sign_event(secret, 1000 + n, kind, {{"p", std::string(64, '1'), "wss://r.example"}},
                                     content.empty() ? "event " + std::to_string(n) : std::move(content));
  EXPECT_TRUE(e);
  return *e;
}
// The same with a signature that fails.
NostrEvent forged_event(std::uint64_t n) {
  auto e = make_event(n);
  e.sig.bytes[7] ^= 1;
  return e;
}

std::string event_frame(std::string_view sub, const NostrEvent& e) {
  return R"(["EVENT",")" + std::string(sub) + "\"," + e.to_text() + "]";
}
std::string eose_frame(std::string_view sub) { return R"(["EOSE",")" + std::string(sub) + "\"]"; }

Filter wrap_filter() {
  Filter f;
  f.kinds = {1059};
  f.p_tags = {key('1')};
  return f;
}

std::vector<std::uint64_t> times_of(const std::vector<NostrEvent>& es) {
  std::vector<std::uint64_t> out;
  for (const auto& e : es) out.push_back(e.created_at - 1000);
  return out;
}
std::vector<std::uint64_t> times_of(const std::vector<CheckedEvent>& es) {
  std::vector<std::uint64_t> out;
  for (const auto& e : es) out.push_back(e->created_at - 1000);
  return out;
}

// A device and its guardian, for whole polls over the client.
struct Household {
  crypto::Bytes32 machine = crypto::sha256("chatter test machine");
  crypto::Bytes32 guardian = crypto::sha256("chatter test guardian");
  std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));

  static PubKey pub(const crypto::Bytes32& k) { return PubKey::from_bytes(*crypto::xonly_pubkey(k)); }
  // A grant from the guardian wrapped to the device a minute ago, its
  // nonces drawn from `nonces`.
  NostrEvent grant(const std::string& text, const std::string& nonces) const {
    using namespace tavrin::transport;
    const auto rumor = *crypto::event::sign_event(guardian, now - 60, 31112, {{"t", "x"}}, text);
    WrapParams params;
    params.ephemeral_secret = crypto::sha256("eph " + nonces);
    params.seal_nonce = crypto::sha256("seal " + nonces);
    params.wrap_nonce = crypto::sha256("wrap " + nonces);
    params.seal_created_at = params.wrap_created_at = now - 60;
    return *nip59::wrap(Rumor{rumor.id, rumor.pubkey, rumor.created_at, rumor.kind, rumor.tags, rumor.content,
                              rumor.sig},
                        guardian, pub(machine), params);
  }
};

struct FixedEntropy : tavrin::transport::Entropy {
  void fill(std::span<std::uint8_t> buffer) override { std::fill(buffer.begin(), buffer.end(), 0x42); }
};

class RelayTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCert(testing::make_root("tavrin-test-ca"));
    leaf_ = new TestCert(testing::make_leaf(*ca_, LeafSpec{}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete leaf_;
  }

  static RealRelayTransport transport(std::vector<std::string> relays, std::chrono::milliseconds timeout = kRoomy) {
    return RealRelayTransport(std::move(relays), timeout, TrustSet::from_pem({ca_->cert_pem}));
  }

  static TestCert* ca_;
  static TestCert* leaf_;
};
TestCert* RelayTransportTest::ca_ = nullptr;
TestCert* RelayTransportTest::leaf_ = nullptr;

// The longest one exchange with a relay may take at time-out t, with room
// for a slow machine.
std::chrono::milliseconds exchange_bound(std::chrono::milliseconds t) { return 2 * t + kCloseAllowance + 750ms; }

// Runs f on a thread; fails the test when it has not returned within
// `bound` (the relay is then stopped, which frees any stuck client).
template <class F>
auto bounded(FakeRelay& relay, std::chrono::milliseconds bound, F f) {
  auto task = std::packaged_task<decltype(f())()>(std::move(f));
  auto fut = task.get_future();
  std::thread t(std::move(task));
  bool in_time = fut.wait_for(bound) == std::future_status::ready;
  if (!in_time) relay.stop();
  t.join();
  EXPECT_TRUE(in_time) << "the call did not return within " << bound.count() << " ms";
  return fut.get();
}

TEST_F(RelayTransportTest, QueryKeepsMatchingEventsUntilItsEose) {
  const auto wanted1 = make_event(1);
  const auto other_kind = make_event(2, 1);
  auto forged = make_event(3);
  forged.content = "changed after hashing";
  const auto other_sub = make_event(4);
  const auto wanted2 = make_event(5);
  const auto after_eose = make_event(6);
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", wanted1));
    c.send_text(event_frame("tavrin", other_kind));
    c.send_text(event_frame("tavrin", forged));
    c.send_text(event_frame("tavrin", forged_event(7)));
    c.send_text(event_frame("other", other_sub));
    c.send_text(eose_frame("other"));
    c.send_text(event_frame("tavrin", wanted2));
    c.send_text(eose_frame("tavrin"));
    c.send_text(event_frame("tavrin", after_eose));
    c.drain();
  });
  const auto filter = wrap_filter();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto t = transport({relay.url(host)});
    auto got = t.query(filter);
    ASSERT_TRUE(got);
    EXPECT_EQ(times_of(*got), (std::vector<std::uint64_t>{1, 5})) << host;
  }
  EXPECT_EQ(relay.frames(), (std::vector<std::string>{req_message("tavrin", filter), close_message("tavrin"),
                                                      req_message("tavrin", filter), close_message("tavrin")}));
  // Server-name indication for the DNS name, none for the IP literal.
  EXPECT_EQ(relay.server_names(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(RelayTransportTest, QueryWithoutEoseKeepsWhatArrivedAndStillCloses) {
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", make_event(1)));
    c.send_text(event_frame("tavrin", make_event(2)));
    c.drain();  // no EOSE ever
  });
  auto t = transport({relay.url()}, kTimeout);
  auto got = bounded(relay, 10s, [&] { return t.query(wrap_filter()); });
  ASSERT_TRUE(got);
  EXPECT_EQ(times_of(*got), (std::vector<std::uint64_t>{1, 2}));
  auto frames = relay.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], close_message("tavrin"));
}

// A page says whether its answer ended at a deadline or at the relay's
// EOSE, and the caller's deadline cuts the page short of the time-out: a
// relay that drips events and never ends its answer costs the caller no
// more than the deadline it gave.
TEST_F(RelayTransportTest, APageEndsAtTheCallersDeadlineAndSaysSo) {
  const struct {
    const char* name;
    bool eose;
    std::chrono::milliseconds deadline;  // from the call; 0: none
    bool timed_out;
  } cases[] = {
      {"EOSE, no deadline", true, 0ms, false},
      {"EOSE before the deadline", true, 5s, false},
      {"drips under the deadline", false, 300ms, true},
      {"drips under the time-out", false, 0ms, true},
  };
  for (const auto& c : cases) {
    FakeRelay relay(*leaf_, [&](RelayConn& conn) {
      conn.read_text();
      conn.send_text(event_frame("tavrin", make_event(1)));
      if (c.eose) conn.send_text(eose_frame("tavrin"));
      conn.drain();
    });
    // Without a deadline of its own the dripping page waits out the time-out.
    auto t = transport({relay.url()}, c.eose || c.deadline == 0ms ? kTimeout : kRoomy);
    PageOptions options;
    const auto start = std::chrono::steady_clock::now();
    if (c.deadline > 0ms) options.deadline = start + c.deadline;
    auto page = bounded(relay, 10s, [&] { return t.query_page(relay.url(), wrap_filter(), options); });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(times_of(page->events), std::vector<std::uint64_t>{1}) << c.name;
    EXPECT_EQ(page->timed_out, c.timed_out) << c.name;
    EXPECT_FALSE(page->closed) << c.name << ": the relay kept the connection open";
    // The event's frame and the EOSE's at least, as the line carried them.
    EXPECT_GT(page->bytes, event_frame("tavrin", make_event(1)).size()) << c.name;
    if (c.deadline > 0ms && c.timed_out) {
      EXPECT_LT(took, c.deadline + kCloseAllowance + 750ms) << c.name;
    }
  }
}

// An answer the connection ends before the relay's EOSE is cut as one at a
// deadline is: the relay may hold more than it sent. A caller that took it
// for the whole answer would think it had read all the relay holds below,
// and a relay that drops or refuses a connection now and then would have
// every walk down it start again from the top.
TEST_F(RelayTransportTest, APageThatTheConnectionEndsBeforeTheEoseIsCut) {
  std::uint16_t dead_port;  // a port nobody listens on
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = acc.local_endpoint().port();
  }
  const struct {
    const char* name;
    bool listens;
    bool eose;
    std::vector<std::uint64_t> kept;
    bool timed_out;
    bool closed;  // before any deadline
  } cases[] = {
      {"EOSE, then the relay closes", true, true, {1}, false, false},
      {"one event, then the relay closes", true, false, {1}, true, true},
      {"nobody listens", false, false, {}, true, true},
  };
  for (const auto& c : cases) {
    std::optional<FakeRelay> relay;
    if (c.listens)
      relay.emplace(*leaf_, [&](RelayConn& conn) {
        conn.read_text();
        conn.send_text(event_frame("tavrin", make_event(1)));
        if (c.eose) conn.send_text(eose_frame("tavrin"));
      });
    const std::string url = relay ? relay->url() : "wss://127.0.0.1:" + std::to_string(dead_port) + "/";
    auto t = transport({url}, kRoomy);
    const auto page = t.query_page(url, wrap_filter(), PageOptions{});
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(times_of(page->events), c.kept) << c.name;
    EXPECT_EQ(page->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(page->closed, c.closed) << c.name;
    EXPECT_EQ(page->bytes > 0, c.listens) << c.name;
    EXPECT_FALSE(page->forging) << c.name;
  }
}

// A deadline that passes while connecting ends the page as timed out too.
TEST_F(RelayTransportTest, APageWhoseDeadlinePassesWhileConnectingIsTimedOut) {
  FakeRelay relay(*leaf_, nullptr, FakeRelay::Mode::SilentTcp);
  auto t = transport({relay.url()}, kRoomy);
  PageOptions options;
  options.deadline = std::chrono::steady_clock::now() + 300ms;
  auto page = bounded(relay, 300ms + 750ms, [&] { return t.query_page(relay.url(), wrap_filter(), options); });
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_TRUE(page->timed_out);
  EXPECT_FALSE(page->closed);
}

// A count is asked of one relay with the filter a REQ would carry, and
// read out of whatever else the relay sends; what is no exact count for
// our subscription gives none, and a relay that says nothing, or nothing
// of it without end, costs the caller no more than the deadline it gave.
TEST_F(RelayTransportTest, ACountIsTheRelaysExactAnswerOrNone) {
  const std::string ours = R"(["COUNT","tavrin",{"count":7}])";
  const std::string others = R"(["COUNT","other",{"count":9}])";
  const struct {
    const char* name;
    std::vector<std::string> frames;
    bool endless;  // `frames` again and again until the client is gone
    std::optional<std::uint64_t> want;
    // Those that end on it have a short one, the others a roomy one.
    std::chrono::milliseconds deadline = kRoomy;
  } cases[] = {
      {"a count", {ours}, false, 7},
      {"after other subscriptions' counts and notices",
       {others, R"(["NOTICE","slow down"])", R"(["EOSE","tavrin"])", "not json", ours},
       false,
       7},
      {"an approximate one", {R"(["COUNT","tavrin",{"count":7,"approximate":true}])", ours}, false, std::nullopt},
      {"a refusal", {R"(["CLOSED","tavrin","unsupported: COUNT"])", ours}, false, std::nullopt},
      {"a notice of a refusal", {R"(["NOTICE","error: bad msg: unknown cmd"])", ours}, false, std::nullopt},
      {"silence", {}, false, std::nullopt, 1s},
      {"other subscriptions' counts without end", {others}, true, std::nullopt, 1s},
  };
  for (const auto& c : cases) {
    FakeRelay relay(*leaf_, [&](RelayConn& conn) {
      conn.read_text();
      do
        for (const auto& f : c.frames)
          if (!conn.send_text(f)) return;
      while (c.endless);
      conn.drain();
    });
    auto t = transport({relay.url()}, kRoomy);
    const auto start = std::chrono::steady_clock::now();
    const auto got = bounded(relay, 30s, [&] { return t.count(relay.url(), wrap_filter(), start + c.deadline); });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    if (c.deadline < kRoomy) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + kCloseAllowance + 750ms) << c.name;
    }
    const auto frames = relay.frames();
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.front(), count_message(kSubId, wrap_filter())) << c.name;
  }
}

TEST_F(RelayTransportTest, QueryIgnoresGarbageBinaryAndOtherMessages) {
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_binary(event_frame("tavrin", make_event(9)));
    c.send_binary(std::string("\xff\x00\x01", 3));
    for (const char* junk : {"not json", "{}", "[]", "[1,2]", R"(["NOTICE","slow down"])", R"(["EVENT","tavrin"])",
                             R"(["EVENT","tavrin",{"id":"zz"}])", R"(["OK","x",true,""])", R"(["EOSE"])",
                             R"(["CLOSED","other","x"])"})
      c.send_text(junk);
    c.send_text(event_frame("tavrin", make_event(1)));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto t = transport({relay.url()});
  auto got = t.query(wrap_filter());
  ASSERT_TRUE(got);
  EXPECT_EQ(times_of(*got), (std::vector<std::uint64_t>{1}));
}

TEST_F(RelayTransportTest, APageSkipsFramesOfMoreMarksThanItsCallerAllows) {
  // A genuine wrap with 20,000 empty tags: about 60,000 marks.
  crypto::Bytes32 secret{};
  secret.fill(0x5b);
  std::vector<std::vector<std::string>> tags(20'000);
  tags.front() = {"p", std::string(64, '1')};
  const auto dense = *crypto::event::sign_event(secret, 1002, 1059, tags, "dense");
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", dense));
    c.send_text(event_frame("tavrin", make_event(1)));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto t = transport({relay.url()});
  PageOptions options;
  auto page = t.query_page(relay.url(), wrap_filter(), options);
  ASSERT_TRUE(page);
  EXPECT_EQ(times_of(page->events), (std::vector<std::uint64_t>{2, 1}));
  options.max_frame_marks = kSmallFrameMarks;
  page = t.query_page(relay.url(), wrap_filter(), options);
  ASSERT_TRUE(page);
  EXPECT_EQ(times_of(page->events), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(page->timed_out);
}

TEST_F(RelayTransportTest, QueryKeepsAtMost1024EventsPerRelayAndSendsCloseWhereAStreamTakesAll) {
  // Forgeries take no place among the 1024 (one before each of the first
  // 63 events: too few to end the answer).
  std::vector<std::string> frames;
  for (int i = 0; i < 2000; ++i) {
    if (i < 63) frames.push_back(event_frame("tavrin", forged_event(5000 + i)));
    frames.push_back(event_frame("tavrin", make_event(i)));
  }
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    for (const auto& f : frames) c.send_text(f);
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto t = transport({relay.url()});
  auto got = t.query(wrap_filter());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1024u);
  EXPECT_EQ(got->front().created_at, 1000u);
  EXPECT_EQ(got->back().created_at, 1000u + 1023);
  auto received = relay.frames();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], close_message("tavrin"));

  // A streamed answer is read to its end, each event handed on as it
  // comes: none is kept, and the cap on kept events does not apply.
  std::vector<std::uint64_t> times;
  PageOptions options;
  options.stream = [&](CheckedEvent&& e) {
    times.push_back(e->created_at);
    return true;
  };
  const auto page = t.query_page(relay.url(), wrap_filter(), options);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(page->timed_out);
  ASSERT_EQ(times.size(), 2000u);
  EXPECT_EQ(times.back(), 1000u + 1999);
}

// A relay that floods forgeries and never ends its answer: the client
// stops reading it after a run of them, long before the deadline, without
// checking the genuine event behind them; the rest of the poll's relays are
// read as usual, and within the same reading the forging relay is not asked
// again.
TEST_F(RelayTransportTest, ARunOfForgeriesEndsThatRelaysAnswerForThePoll) {
  FakeRelay flood(*leaf_, [&](RelayConn& c) {
    c.read_text();
    for (int i = 0; i < 200; ++i) c.send_text(event_frame("tavrin", forged_event(100 + i)));
    c.send_text(event_frame("tavrin", make_event(1)));
    c.drain();
  });
  const auto remembered = forged_event(3);  // once checked, never again
  FakeRelay good(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", make_event(2)));
    c.send_text(event_frame("tavrin", remembered));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto t = transport({flood.url(), good.url()});
  const auto got = bounded(flood, 5s, [&] { return t.query(wrap_filter()); });
  ASSERT_TRUE(got);
  EXPECT_EQ(times_of(*got), (std::vector<std::uint64_t>{2}));

  // The page says why it ended, so that the poll asks that relay nothing more.
  const auto first = bounded(flood, 5s, [&] { return t.query_page(flood.url(), wrap_filter(), PageOptions{}); });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->events.empty());
  EXPECT_TRUE(first->forging);
  EXPECT_EQ(first->forged.size(), AnswerReader::kForgedRun);
  EXPECT_FALSE(first->timed_out);
  // Such a relay gets no orderly close, whose frame could wait behind all
  // it sends meanwhile.
  const auto sent = flood.frames();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back(), close_message("tavrin"));

  PageOptions knowing;
  knowing.known = [&](const primitives::EventId& id) { return id == remembered.id; };
  const auto from_good = t.query_page(good.url(), wrap_filter(), knowing);
  ASSERT_TRUE(from_good);
  EXPECT_EQ(times_of(from_good->events), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(from_good->forging);
}

// Frames refused unread count with forgeries, so a relay that sends 1 MiB
// frames of nested arrays until the client closes has its answer ended
// after a few of them, long before any deadline, and the page says why.
TEST_F(RelayTransportTest, RefusedFramesEndAnAnswerAsForgeriesDo) {
  const std::string nested = std::string(kMaxMessageBytes / 2, '[') + std::string(kMaxMessageBytes / 2, ']');
  std::atomic<std::size_t> sent{0};
  FakeRelay junk(*leaf_, [&](RelayConn& c) {
    c.read_text();
    while (c.send_text(nested)) ++sent;
  });
  auto t = transport({junk.url()});
  PageOptions options;
  options.max_frame_marks = kSmallFrameMarks;
  const auto page = bounded(junk, 10s, [&] { return t.query_page(junk.url(), wrap_filter(), options); });
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->forging);
  EXPECT_FALSE(page->timed_out);
  // Each frame counts as a failure for each 64 KiB of it.
  EXPECT_EQ(page->refused, 4u);
  EXPECT_TRUE(page->forged.empty());
  EXPECT_GE(sent.load(), 3u);
}

// A relay that sends frames giving the exchange nothing, as fast as they
// are read, ends a page as junk and a publish as sent (no verdict) after a
// share of them, long before the exchange's time is up.
TEST_F(RelayTransportTest, EndlessFramesThatGiveNothingEndAPageAndAPublish) {
  const std::string big(kMaxMessageBytes - 64, 'x');
  const std::string notice = R"(["NOTICE",")" + big + "\"]";
  const struct {
    const char* name;
    bool binary;
    const std::string& frame;
  } kinds[] = {{"binary frames of 1 MiB", true, big}, {"notices of 1 MiB", false, notice}};
  for (const auto& k : kinds) {
    std::atomic<std::size_t> sent{0};
    FakeRelay relay(*leaf_, [&](RelayConn& c) {
      c.read_text();
      while (k.binary ? c.send_binary(k.frame) : c.send_text(k.frame)) ++sent;
    });
    auto t = transport({relay.url()}, 5s);
    PageOptions options;
    options.max_frame_marks = kSmallFrameMarks;
    const auto page = bounded(relay, 10s, [&] { return t.query_page(relay.url(), wrap_filter(), options); });
    ASSERT_TRUE(page) << k.name;
    EXPECT_TRUE(page->forging) << k.name;
    EXPECT_FALSE(page->timed_out) << k.name;
    EXPECT_TRUE(page->forged.empty()) << k.name;
    // What was read, and what the sockets' buffers hold.
    EXPECT_LT(sent.load(), 2 * IdleFrames::kMaxBytes / big.size()) << k.name;

    sent = 0;
    const auto published = bounded(relay, 10s, [&] { return t.publish(make_event(7)); });
    ASSERT_EQ(published.size(), 1u) << k.name;
    EXPECT_EQ(published[0].second, PublishOutcome::sent()) << k.name;
    EXPECT_LT(sent.load(), 2 * IdleFrames::kMaxBytes / big.size()) << k.name;
  }
}

// Below the messages: a relay can make one message cost any number of TLS
// records and WebSocket frames, and empty frames complete no read at all;
// or any number of reads, its bytes handed over a few at a time.
// What that costs beyond the message sent plainly counts on the share of
// frames that give nothing, while the message is still being read, so such
// a relay ends the answer (and a publish) as junk ahead of what it would
// send next; messages framed plainly enough, however many, are read
// through, wanted ones included.
TEST_F(RelayTransportTest, WhatAMessageCostsBelowItsFramesCountsOnTheShare) {
  const std::string notice = R"(["NOTICE",")" + std::string(kMaxMessageBytes - 64, 'x') + "\"]";
  const std::string unwanted = event_frame("tavrin", make_event(2, 1));  // another kind
  const auto wanted = make_event(1);
  const auto big = make_event(3, 1059, std::string(std::size_t{512} << 10, 'b'));
  // Twice as many as the share holds at a frame's cost alone.
  constexpr std::size_t kEmptyFrames = 2 * IdleFrames::kMaxBytes / IdleFrames::kFrameCost;
  const struct {
    const char* name;
    std::function<bool(RelayConn&)> ahead;  // false: the relay stops there
    bool cut;
    std::vector<std::uint64_t> kept;
    // With a size, the relay's bytes come that many to a TCP segment.
    std::size_t segment = 0;
  } cases[] = {
      {"a notice that never ends: empty continuation frames",
       [](RelayConn& c) { return c.send_text_in_pieces(R"(["NOTICE",")", 0); }, true, {}},
      {"a short notice held open by empty frames",
       [](RelayConn& c) { return c.send_text_then_empty_frames(R"(["NOTICE","slow down"])", kEmptyFrames); }, true,
       {}},
      {"a notice of 1 MiB in frames of 16 bytes", [&](RelayConn& c) { return c.send_text_in_pieces(notice, 16); },
       true, {}},
      {"a notice of 1 MiB in frames of 4 KiB", [&](RelayConn& c) { return c.send_text_in_pieces(notice, 4096); },
       false, {1}},
      {"5,000 short events the filter leaves out, a frame each",
       [&](RelayConn& c) {
         for (int i = 0; i < 5000; ++i)
           if (!c.send_text(unwanted)) return false;
         return true;
       },
       false, {1}},
      {"5,000 short events the filter leaves out, many to a record",
       [&](RelayConn& c) { return c.send_texts_in_one_write(std::vector<std::string>(5000, unwanted)); }, false,
       {1}},
      {"a wanted event of 512 KiB in frames of 1 KiB",
       [&](RelayConn& c) { return c.send_text_in_pieces(event_frame("tavrin", big), 1024); }, false, {3, 1}},
      {"a notice of 1 MiB a byte to a TCP segment", [&](RelayConn& c) { return c.send_text(notice); }, true, {}, 1},
      {"a wanted event of 512 KiB in TCP segments of 536 bytes",
       [&](RelayConn& c) { return c.send_text(event_frame("tavrin", big)); }, false, {3, 1}, 536},
  };
  for (const auto& k : cases) {
    FakeRelay relay(*leaf_, [&](RelayConn& c) {
      const auto req = c.read_text();
      if (!k.ahead(c)) return;
      if (req && req->starts_with(R"(["EVENT")")) {
        c.send_text(R"(["OK",")" + wanted.id.to_hex() + R"(",false,"blocked"])");
      } else {
        c.send_text(event_frame("tavrin", wanted));
        c.send_text(eose_frame("tavrin"));
      }
      c.drain();
    });
    std::optional<testing::SegmentingProxy> proxy;
    if (k.segment != 0) proxy.emplace(relay.port(), k.segment);
    const std::string url = proxy ? proxy->url() : relay.url();
    auto t = transport({url}, 5s);
    const auto page = bounded(relay, 15s, [&] { return t.query_page(url, wrap_filter(), PageOptions{}); });
    ASSERT_TRUE(page) << k.name;
    EXPECT_EQ(page->forging, k.cut) << k.name;
    EXPECT_FALSE(page->timed_out) << k.name;
    EXPECT_EQ(times_of(page->events), k.kept) << k.name;

    // The relay's "OK" refuses the event; a publish that ends at the share
    // ahead of it has nothing against it.
    const auto published = bounded(relay, 15s, [&] { return t.publish(wanted); });
    ASSERT_EQ(published.size(), 1u) << k.name;
    EXPECT_EQ(published[0].second,
              k.cut ? PublishOutcome::sent() : PublishOutcome::failed("rejected by relay"))
        << k.name;
  }
}

// The orderly close of a complete answer reads what the relay sends
// meanwhile; that counts on the caller's share as well.
TEST_F(RelayTransportTest, WhatTheCloseReadsCountsOnTheShare) {
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", make_event(1)));
    c.send_text(eose_frame("tavrin"));
    c.send_text_in_pieces(R"(["NOTICE",")", 0);
  });
  auto t = transport({relay.url()});
  IdleAllowance idle;
  PageOptions options;
  options.idle = &idle;
  const auto page = bounded(relay, exchange_bound(kRoomy), [&] { return t.query_page(relay.url(), wrap_filter(), options); });
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->forging);
  EXPECT_FALSE(page->timed_out);
  EXPECT_EQ(times_of(page->events), (std::vector<std::uint64_t>{1}));
  EXPECT_GT(idle.spent, 0u);
}

// A relay that answers every REQ with notices of 1 MiB, one short of a
// share of frames that give nothing, then a grant and a fresh wrap to the
// device: no answer of its alone ends as junk, nothing it sends behind the
// notices is lost, and a walk asks on past each fresh wrap. Such frames are
// bounded over the relay's whole poll, so each poll reads one answer of it
// whole and ends the next at the share, however many pages the walk would
// ask; the grant behind it on a good relay arrives in the same poll, and
// the next poll asks the chattering relay again.
TEST_F(RelayTransportTest, FramesThatGiveNothingHaveOneShareForARelaysWholePoll) {
  using namespace tavrin::transport;
  const Household house;
  const auto& machine = house.machine;
  const auto& guardian = house.guardian;
  const auto pub = &Household::pub;
  const std::uint64_t now = house.now;
  const auto grant = house.grant("grant", "good");
  const auto behind = house.grant("grant behind the notices", "chatter");

  const std::string notice = R"(["NOTICE",")" + std::string(kMaxMessageBytes - 64, 'x') + "\"]";
  constexpr std::size_t kNotices = IdleFrames::kMaxBytes / IdleFrames::cost(kMaxMessageBytes) - 1;
  static_assert(kNotices > 1);
  std::atomic<std::size_t> asked{0};
  std::atomic<std::uint64_t> fresh{0};
  FakeRelay chatter(*leaf_, [&](RelayConn& c) {
    c.read_text();
    ++asked;
    for (std::size_t i = 0; i < kNotices; ++i)
      if (!c.send_text(notice)) return;
    c.send_text(event_frame("tavrin", behind));
    // Each a second older than the last, so that every page's "until"
    // lets it through.
    const std::uint64_t n = ++fresh;
    const auto wrap = crypto::event::sign_event(crypto::sha256("stranger " + std::to_string(n)), now - 600 - n,
                                                1059, {{"p", pub(machine).to_hex()}}, "not a seal");
    c.send_text(event_frame("tavrin", *wrap));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  FakeRelay good(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", grant));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto relay = transport({chatter.url(), good.url()});
  FixedEntropy entropy;
  TavrinTransport poller(relay, entropy, machine, pub(guardian));
  for (int poll = 1; poll <= 2; ++poll) {
    const std::size_t asked_before = asked.load();
    const std::uint64_t fresh_before = fresh.load();
    const auto got = bounded(chatter, 60s, [&] { return poller.poll_wraps(now - 172800, now); });
    ASSERT_TRUE(got);
    const auto opened = [&](std::string_view text) {
      return std::any_of(got->opened.begin(), got->opened.end(),
                         [&](const Unwrapped& u) { return u.rumor.content == text; });
    };
    EXPECT_TRUE(opened("grant")) << "poll " << poll;
    // The next poll's walk of the relay goes on below it.
    if (poll == 1) {
      EXPECT_TRUE(opened("grant behind the notices"));
    }
    EXPECT_GT(fresh.load(), fresh_before) << "poll " << poll;
    // The answer read whole, and the one that ended at the share.
    EXPECT_EQ(asked.load() - asked_before, 2u) << "poll " << poll;
  }
}

// A relay listed first that closes every answer after one fresh wrap, each
// dated below the last so that every page's "until" lets it through, is
// walked on below each cut answer, and costs the poll no more than its
// pages: the grant on the good relay behind it acts at every poll.
TEST_F(RelayTransportTest, ARelayThatClosesEveryAnswerEarlyCostsAPollItsPages) {
  using namespace tavrin::transport;
  const Household house;
  const auto grant = house.grant("grant", "good");
  std::atomic<std::size_t> asked{0};
  std::atomic<std::uint64_t> fresh{0};
  FakeRelay closer(*leaf_, [&](RelayConn& c) {
    c.read_text();
    ++asked;
    const std::uint64_t n = ++fresh;
    const auto wrap = crypto::event::sign_event(crypto::sha256("closer " + std::to_string(n)), house.now - 600 - n,
                                                1059, {{"p", Household::pub(house.machine).to_hex()}}, "not a seal");
    c.send_text(event_frame("tavrin", *wrap));
  });
  FakeRelay good(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", grant));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto relay = transport({closer.url(), good.url()});
  FixedEntropy entropy;
  TavrinTransport poller(relay, entropy, house.machine, Household::pub(house.guardian));
  for (int poll = 1; poll <= 2; ++poll) {
    const std::size_t asked_before = asked.load();
    const auto got = bounded(closer, 60s, [&] { return poller.poll_wraps(house.now - 172800, house.now); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::any_of(got->opened.begin(), got->opened.end(),
                            [](const Unwrapped& u) { return u.rumor.content == "grant"; }))
        << "poll " << poll;
    EXPECT_GT(asked.load() - asked_before, 1u) << "poll " << poll << ": walked on below the cut answer";
    EXPECT_LE(asked.load() - asked_before, TavrinTransport::kMaxPagesPerRelay) << "poll " << poll;
  }
}

// A relay listed first whose answers never end below their messages costs
// each poll its share of frames that give nothing, not its time-out: its
// answer ends as junk, not at a deadline, the grant on the good relay
// behind it arrives, and the next poll asks it again.
TEST_F(RelayTransportTest, AnAnswerThatNeverEndsBelowItsMessagesCostsAPollItsShare) {
  using namespace tavrin::transport;
  const Household house;
  const auto grant = house.grant("grant", "good");
  std::atomic<std::size_t> asked{0};
  FakeRelay endless(*leaf_, [&](RelayConn& c) {
    c.read_text();
    ++asked;
    c.send_text_in_pieces(R"(["NOTICE",")", 0);
  });
  FakeRelay good(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", grant));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto relay = transport({endless.url(), good.url()}, 5s);
  FixedEntropy entropy;
  TavrinTransport poller(relay, entropy, house.machine, Household::pub(house.guardian));
  for (int poll = 1; poll <= 2; ++poll) {
    const std::size_t asked_before = asked.load();
    const auto got = bounded(endless, 30s, [&] { return poller.poll_wraps(house.now - 172800, house.now); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::any_of(got->opened.begin(), got->opened.end(),
                            [](const Unwrapped& u) { return u.rumor.content == "grant"; }))
        << "poll " << poll;
    EXPECT_EQ(got->stats.timed_out, 0u) << "poll " << poll;
    EXPECT_EQ(asked.load() - asked_before, 1u) << "poll " << poll;
  }
}

TEST_F(RelayTransportTest, AMessageOverOneMebibyteEndsThatRelaysExchange) {
  const auto big = make_event(2, 1059, std::string((1 << 20) + 1, 'x'));
  const auto just_fits = make_event(1, 1059, std::string((1 << 20) - 600, 'y'));
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", just_fits));
    c.send_text(event_frame("tavrin", big));
    c.send_text(event_frame("tavrin", make_event(3)));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  auto t = transport({relay.url()});
  auto got = t.query(wrap_filter());
  ASSERT_TRUE(got);
  EXPECT_EQ(times_of(*got), (std::vector<std::uint64_t>{1}));
}

TEST_F(RelayTransportTest, QueryMergesRelaysInOrderDropsRepeatsAndForgeriesThenCuts) {
  const auto e1 = make_event(1), e2 = make_event(2), e3 = make_event(3);
  auto forged_e3 = e3;
  forged_e3.content = "not what was signed";  // same id, other content
  auto unsigned_e3 = e3;
  unsigned_e3.sig.bytes[0] ^= 1;  // same id and content, a signature that fails
  FakeRelay a(*leaf_, [&](RelayConn& c) {
    c.read_text();
    for (const auto& e : {e1, forged_e3, unsigned_e3, e2, e1}) c.send_text(event_frame("tavrin", e));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  FakeRelay b(*leaf_, [&](RelayConn& c) {
    c.read_text();
    for (const auto& e : {e3, e2}) c.send_text(event_frame("tavrin", e));
    c.send_text(eose_frame("tavrin"));
    c.drain();
  });
  // A port nobody listens on.
  std::uint16_t dead_port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = acc.local_endpoint().port();
  }
  const std::string dead = "wss://127.0.0.1:" + std::to_string(dead_port) + "/";
  auto t = transport({dead, a.url(), b.url("127.0.0.1")});
  auto all = t.query(wrap_filter());
  ASSERT_TRUE(all);
  EXPECT_EQ(times_of(*all), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(all->back(), e3);

  auto limited = wrap_filter();
  limited.limit = 2;
  auto cut = t.query(limited);
  ASSERT_TRUE(cut);
  EXPECT_EQ(times_of(*cut), (std::vector<std::uint64_t>{1, 2}));

  EXPECT_TRUE(transport({}).query(wrap_filter())->empty());
}

TEST_F(RelayTransportTest, PublishOutcomes) {
  const auto ev = make_event(7);
  const std::string id = ev.id.to_hex();
  struct Case {
    const char* name;
    std::function<void(RelayConn&)> script;
    PublishOutcome want;
    std::chrono::milliseconds timeout = kRoomy;
  };
  const Case cases[] = {
      {"ok true",
       [&](RelayConn& c) {
         c.read_text();
         c.send_text(R"(["OK",")" + id + R"(",true,""])");
         c.drain();
       },
       PublishOutcome::sent()},
      {"ok false after noise",
       [&](RelayConn& c) {
         c.read_text();
         c.send_binary("x");
         c.send_text("garbage");
         c.send_text(R"(["OK",")" + std::string(64, 'f') + R"(",true,""])");
         c.send_text(R"(["OK",")" + id + R"(","false"])");
         c.send_text(R"(["OK",")" + id + R"(",false,"blocked: no"])");
         c.drain();
       },
       PublishOutcome::failed("rejected by relay")},
      {"no verdict", [&](RelayConn& c) { c.drain(); }, PublishOutcome::sent(), kTimeout},
      {"closed before a verdict", [&](RelayConn& c) { c.read_text(); }, PublishOutcome::sent()},
  };
  for (const auto& c : cases) {
    FakeRelay relay(*leaf_, c.script);
    auto t = transport({relay.url()}, c.timeout);
    auto got = bounded(relay, c.timeout == kTimeout ? exchange_bound(kTimeout) : 10s, [&] { return t.publish(ev); });
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].first, relay.url()) << c.name;
    EXPECT_EQ(got[0].second, c.want) << c.name << ": " << got[0].second.reason;
    auto frames = relay.frames();
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames[0], event_message(ev)) << c.name;
    EXPECT_EQ(frames.size(), 1u) << c.name << ": no CLOSE after a publish";
  }
}

TEST_F(RelayTransportTest, PublishReportsEveryRelayInOrder) {
  FakeRelay good(*leaf_, [&](RelayConn& c) {
    auto text = c.read_text();
    c.send_text(R"(["OK",")" + make_event(7).id.to_hex() + R"(",true,""])");
    c.drain();
  });
  std::uint16_t dead_port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = acc.local_endpoint().port();
  }
  const std::string dead = "wss://127.0.0.1:" + std::to_string(dead_port) + "/";
  const std::string bad_url = std::string("wss://127.0.0.1\0:1/", 20);
  auto t = transport({dead, bad_url, good.url()});
  auto got = t.publish(make_event(7));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, dead);
  EXPECT_FALSE(got[0].second.is_sent());
  EXPECT_TRUE(got[0].second.reason.starts_with("connect: ")) << got[0].second.reason;
  EXPECT_EQ(got[1].first, bad_url);
  EXPECT_EQ(got[1].second, PublishOutcome::failed("connect: relay URL holds a blank or control character"));
  EXPECT_EQ(got[2], (std::pair{good.url(), PublishOutcome::sent()}));
  EXPECT_TRUE(transport({}).publish(make_event(7)).empty());
}

TEST_F(RelayTransportTest, CertificatesThatMustBeRefused) {
  const auto other_ca = testing::make_root("someone-else");
  const auto not_a_ca = testing::make_root("not-a-ca", /*ca=*/false);
  LeafSpec wrong_names;
  wrong_names.dns = {"relay.example"};
  wrong_names.ips = {"10.9.9.9"};
  LeafSpec expired;
  expired.not_before_secs = -7200;
  expired.not_after_secs = -3600;
  LeafSpec client_only;
  client_only.server_auth = false;
  struct Case {
    const char* name;
    TestCert leaf;
  };
  const Case cases[] = {
      {"untrusted CA", testing::make_leaf(other_ca, LeafSpec{})},
      {"wrong host name and IP", testing::make_leaf(*ca_, wrong_names)},
      {"expired", testing::make_leaf(*ca_, expired)},
      {"not for servers", testing::make_leaf(*ca_, client_only)},
      {"self-signed", testing::make_self_signed_leaf(LeafSpec{})},
      {"issuer not a CA", testing::make_leaf(not_a_ca, LeafSpec{})},
  };
  for (const auto& c : cases) {
    FakeRelay relay(c.leaf, [&](RelayConn& conn) {
      conn.read_text();
      conn.send_text(event_frame("tavrin", make_event(1)));
      conn.send_text(eose_frame("tavrin"));
      conn.drain();
    });
    // The issuer of the bad CA case trusted too, where one exists, so that
    // only the named fault is left.
    auto t = RealRelayTransport({relay.url("localhost"), relay.url("127.0.0.1")}, kRoomy,
                                TrustSet::from_pem({ca_->cert_pem, not_a_ca.cert_pem}));
    auto got = t.query(wrap_filter());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << c.name;
    for (const auto& [url, outcome] : t.publish(make_event(1))) {
      EXPECT_FALSE(outcome.is_sent()) << c.name << " " << url;
      EXPECT_TRUE(outcome.reason.starts_with("connect: certificate verify failed")) << c.name << ": " << outcome.reason;
    }
    EXPECT_TRUE(relay.frames().empty()) << c.name;
  }
}

TEST_F(RelayTransportTest, BuiltInRootsRefuseTheTestCa) {
  FakeRelay relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(eose_frame("tavrin"));
  });
  RealRelayTransport t({relay.url()}, kRoomy);
  auto got = t.publish(make_event(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.reason.starts_with("connect: certificate verify failed")) << got[0].second.reason;
  EXPECT_GT(TrustSet::built_in().pems().size(), 50u);
  EXPECT_THROW(RealRelayTransport({}, kTimeout, TrustSet::from_pem({"no certificate here"})), std::invalid_argument);
}

TEST_F(RelayTransportTest, ARelayThatNeverSpeaksTlsCostsOneTimeout) {
  FakeRelay relay(*leaf_, nullptr, FakeRelay::Mode::SilentTcp);
  auto t = transport({relay.url()}, kTimeout);
  auto events = bounded(relay, kTimeout + 750ms, [&] { return t.query(wrap_filter()); });
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  auto outcomes = bounded(relay, kTimeout + 750ms, [&] { return t.publish(make_event(1)); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, PublishOutcome::failed("connect timeout"));
}

TEST_F(RelayTransportTest, ARelayThatStopsReadingCannotHoldTheCaller) {
  // Long enough that the handshake itself never runs out on a loaded machine:
  // only the send may time out.
  constexpr auto kT = 2000ms;
  FakeRelay relay(*leaf_, [](RelayConn& c) { c.hold(); });
  auto t = transport({relay.url()}, kT);
  auto events = bounded(relay, exchange_bound(kT), [&] { return t.query(wrap_filter()); });
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  // An event far larger than the socket buffers: the send cannot finish.
  const auto huge = make_event(1, 1059, std::string(16 << 20, 'z'));
  auto outcomes = bounded(relay, exchange_bound(kT), [&] { return t.publish(huge); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, PublishOutcome::failed("send timeout"));
}

// A relay that answers at once but never answers the close frame costs the
// close allowance, not another time-out.
TEST_F(RelayTransportTest, ARelayThatNeverAnswersTheCloseCostsOnlyTheAllowance) {
  constexpr auto kLong = 2000ms;
  const auto ev = make_event(7);
  FakeRelay query_relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(event_frame("tavrin", make_event(1)));
    c.send_text(eose_frame("tavrin"));
    c.hold();
  });
  auto q = transport({query_relay.url()}, kLong);
  auto events = bounded(query_relay, kCloseAllowance + 1000ms, [&] { return q.query(wrap_filter()); });
  ASSERT_TRUE(events);
  EXPECT_EQ(times_of(*events), (std::vector<std::uint64_t>{1}));

  FakeRelay publish_relay(*leaf_, [&](RelayConn& c) {
    c.read_text();
    c.send_text(R"(["OK",")" + ev.id.to_hex() + R"(",true,""])");
    c.hold();
  });
  auto p = transport({publish_relay.url()}, kLong);
  auto outcomes = bounded(publish_relay, kCloseAllowance + 1000ms, [&] { return p.publish(ev); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, PublishOutcome::sent());
}

// A handshake slowed to most of the time-out, then silence: one exchange
// still ends within twice the time-out and the close allowance. The delay
// leaves half a second of the connect time-out for a loaded test machine.
TEST_F(RelayTransportTest, ASlowHandshakeAndThenSilenceStayWithinOneExchange) {
  constexpr auto kT = 2000ms;
  FakeRelay relay(*leaf_, [](RelayConn& c) { c.hold(); }, FakeRelay::Mode::WebSocket, kT * 3 / 4);
  auto t = transport({relay.url()}, kT);
  auto events = bounded(relay, 2 * kT + kCloseAllowance + 500ms, [&] { return t.query(wrap_filter()); });
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  auto outcomes = bounded(relay, 2 * kT + kCloseAllowance + 500ms, [&] { return t.publish(make_event(1)); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, PublishOutcome::sent());
}

// A name look-up that hangs is started once, however many calls wait for it.
TEST_F(RelayTransportTest, AHangingLookupIsInFlightOncePerHostName) {
  // Shared with the look-up threads, which may outlive the test's frame.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> lookups{0};
  };
  auto gate = std::make_shared<Gate>();
  NameResolver resolver([gate](const std::string& host) -> std::expected<NameResolver::Addresses, std::string> {
    ++gate->lookups;
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->release; });
    return std::unexpected("no such host " + host);
  });
  auto t = RealRelayTransport({"wss://slow.example/", "wss://slow.example:444/"}, 200ms,
                              TrustSet::from_pem({ca_->cert_pem}), resolver);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      for (const auto& [url, outcome] : t.publish(make_event(1)))
        EXPECT_EQ(outcome, PublishOutcome::failed("connect timeout")) << url;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(gate->lookups.load(), 1);
  {
    std::lock_guard lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  // Once released, a call gets the look-up's answer (from the ending flight
  // or from a new one).
  auto again = RealRelayTransport({"wss://slow.example/"}, 2000ms, TrustSet::from_pem({ca_->cert_pem}), resolver)
                   .publish(make_event(1));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].second, PublishOutcome::failed("connect: no such host slow.example"));
  EXPECT_LE(gate->lookups.load(), 2);
}

}  // namespace
}  // namespace tavrin::sys::relay::real
