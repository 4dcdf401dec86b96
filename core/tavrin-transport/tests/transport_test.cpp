#include "tavrin/transport/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/sys/relay_real.hpp"

namespace {

using namespace tavrin::transport;
using tavrin::crypto::Bytes32;
using tavrin::primitives::Tags;
using tavrin::sys::relay::Filter;

// Records every query and publish; answers queries from a script. Once the
// script is used up, a query is answered from the last answer: its events
// dated at or before "until", when it has one.
class FakeRelay final : public RelayTransport {
 public:
  std::vector<std::string> urls = {"wss://one.example", "wss://two.example"};
  std::deque<std::expected<std::vector<NostrEvent>, RelayIoError>> answers;
  std::vector<Filter> queries;
  std::vector<NostrEvent> published;

  PublishOutcomes publish(const NostrEvent& event) override {
    published.push_back(event);
    return {{urls[0], PublishOutcome::sent()}, {urls[1], PublishOutcome::failed("rejected by relay")}};
  }
  std::expected<std::vector<NostrEvent>, RelayIoError> query(const Filter& filter) override {
    queries.push_back(filter);
    if (filter.until && answers.empty()) {
      std::vector<NostrEvent> older;
      if (last_)
        for (const auto& e : *last_)
          if (e.created_at <= *filter.until) older.push_back(e);
      return older;
    }
    if (answers.empty()) return last_.value_or(std::vector<NostrEvent>{});
    auto a = std::move(answers.front());
    answers.pop_front();
    if (a) last_ = *a;
    return a;
  }
  std::vector<std::string> relays() const override { return urls; }

 private:
  std::optional<std::vector<NostrEvent>> last_;
};

// A kind-1059 event to `to` whose id holds and whose signature does not.
NostrEvent forged_wrap(const PubKey& to, std::uint64_t at, int n) {
  NostrEvent e;
  e.pubkey = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey([n] {
    Bytes32 b;
    b.fill(static_cast<std::uint8_t>(n));
    b[0] = 0x70;
    return b;
  }()));
  e.created_at = at;
  e.kind = 1059;
  e.tags = {{"p", to.to_hex()}};
  e.content = "forged " + std::to_string(n);
  e.id = tavrin::crypto::event::compute_id(e);
  e.sig.bytes.fill(static_cast<std::uint8_t>(n));
  return e;
}

// Relays that hold events as a relay does: each answers newest first (ties
// in the order held, as a relay orders them by id), at most `cap` events or
// the filter's limit, by the filter (so "until" pages back), and the answer
// is read as the relay client reads one, frame by frame. Counts the queries.
// Time is the fake's own: an answer of a relay in `slow` takes that long,
// and one that would end past its deadline ends there with nothing; a relay
// in `drips` answers every query with one new wrap and never ends its
// answer, so the answer lasts until its deadline (at most 8 s, the
// facade's time-out); a relay in `cut_after` cannot send more than that
// many events of an answer before its deadline; a relay in `forging` ends
// every answer with a run of forgeries.
class StoreRelay final : public RelayTransport {
 public:
  std::vector<std::string> urls;
  std::map<std::string, std::vector<NostrEvent>> held;  // by URL
  std::size_t cap = 500;
  int queries = 0;
  std::map<std::string, int> queries_of;
  std::vector<Filter> asked;
  std::set<std::string> drips;
  std::function<NostrEvent()> drip;
  std::map<std::string, std::chrono::milliseconds> slow;
  std::map<std::string, std::size_t> cut_after;
  std::set<std::string> forging;
  std::map<std::string, std::vector<std::string>> junk_first;  // frames sent ahead of every answer
  // Events held as text that does not read as one: sent in their place by
  // date, and `unread` makes each one's frame.
  std::map<std::string, std::vector<NostrEvent>> unreadable;
  std::function<std::string(const NostrEvent&)> unread;
  bool unreadable_first = false;  // sent ahead of the held events of their second
  // How many times each forgery, and each frame refused unread, was paid
  // for (checked, or refused unknown), over all answers.
  std::map<EventId, int> forged_found;
  // Answers of a relay in `junk_every` begin with frames refused unread,
  // one in that many of all its queries, whatever was asked.
  std::map<std::string, int> junk_every;
  std::chrono::steady_clock::time_point clock{};
  // Relays that answer NIP-45 COUNT with what they hold; how many asked.
  std::set<std::string> counting;
  int counts = 0;
  // The bytes every answer brought, and of them the frames of the events
  // the caller's `known` did not name as they came.
  std::size_t bytes = 0, fresh_bytes = 0;

  PublishOutcomes publish(const NostrEvent&) override { return {}; }
  std::expected<std::vector<NostrEvent>, RelayIoError> query(const Filter&) override {
    ADD_FAILURE() << "the poll walks the relays one by one";
    return std::vector<NostrEvent>{};
  }
  std::expected<tavrin::sys::relay::Page, RelayIoError> query_page(
      const std::string& url, const Filter& filter, const tavrin::sys::relay::PageOptions& options) override {
    ++queries;
    ++queries_of[url];
    asked.push_back(filter);
    // Gift wraps are small in structure: no page reads a dense frame.
    EXPECT_EQ(options.max_frame_marks, tavrin::sys::relay::kSmallFrameMarks);
    tavrin::sys::relay::Page page;
    if (drips.contains(url)) {
      const auto end = std::min(clock + std::chrono::seconds(8), options.deadline.value_or(std::chrono::steady_clock::time_point::max()));
      clock = std::max(clock, end);
      page.events.emplace_back(drip());
      page.timed_out = true;
      return page;
    }
    if (auto it = slow.find(url); it != slow.end()) {
      if (options.deadline && clock + it->second > *options.deadline) {
        clock = std::max(clock, *options.deadline);
        page.timed_out = true;
        return page;
      }
      clock += it->second;
    }
    std::vector<NostrEvent> sent;
    std::set<EventId> unread_ids;
    if (!unreadable_first)
      for (const auto& e : held[url])
        if (filter.matches(e)) sent.push_back(e);
    for (const auto& e : unreadable[url])
      if (filter.matches(e)) {
        sent.push_back(e);
        unread_ids.insert(e.id);
      }
    if (unreadable_first)
      for (const auto& e : held[url])
        if (filter.matches(e)) sent.push_back(e);
    std::stable_sort(sent.begin(), sent.end(),
                     [](const NostrEvent& a, const NostrEvent& b) { return a.created_at > b.created_at; });
    const std::size_t most = filter.limit ? std::min<std::size_t>(cap, *filter.limit) : cap;
    if (sent.size() > most) sent.resize(most);
    if (auto it = cut_after.find(url); it != cut_after.end() && sent.size() > it->second) {
      sent.resize(it->second);
      page.timed_out = true;
    }
    if (forging.contains(url)) {
      const std::uint64_t at = sent.empty() ? filter.until.value_or(*filter.since) : sent.back().created_at;
      for (int i = 0; i < 64; ++i) sent.push_back(forged_wrap(filter.p_tags.front(), at, 10000 + queries * 64 + i));
    }
    tavrin::sys::relay::real::AnswerReader reader(filter, options.known, options.max_frame_marks, &options.stream,
                                                     &options.passed);
    bool ended = false;
    std::vector<std::string> frames = junk_first[url];
    if (auto it = junk_every.find(url); it != junk_every.end() && queries_of[url] % it->second == 0)
      frames.insert(frames.begin(), 100, std::string(20000, '[') + std::string(20000, ']'));
    for (const auto& e : sent)
      frames.push_back(R"(["EVENT","tavrin",)" + (unread_ids.contains(e.id) ? unread(e) : e.to_text()) + "]");
    const std::size_t first_event = frames.size() - sent.size();
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const auto& frame = frames[f];
      page.bytes += frame.size();
      bytes += frame.size();
      if (f >= first_event && options.known && !options.known(sent[f - first_event].id)) fresh_bytes += frame.size();
      if (!reader.take(frame)) {
        ended = true;
        break;
      }
    }
    if (!ended && !page.timed_out) reader.take(R"(["EOSE","tavrin"])");
    page.forging = reader.forging();
    page.forged = reader.forged();
    for (const auto& [at, id] : page.forged) ++forged_found[id];
    for (const auto& f : reader.refused_frames())
      if (!f.known) ++forged_found[f.id];
    page.refused = reader.refused();
    page.refused_frames = reader.refused_frames();
    page.events = std::move(reader).events();
    return page;
  }
  std::expected<std::optional<std::uint64_t>, RelayIoError> count(const std::string& url, const Filter& filter,
                                                                  std::chrono::steady_clock::time_point) override {
    ++counts;
    if (!counting.contains(url)) return std::optional<std::uint64_t>{};
    std::uint64_t n = 0;
    for (const auto& e : held[url]) n += filter.matches(e);
    return std::optional<std::uint64_t>{n};
  }
  std::chrono::steady_clock::time_point clock_now() const override { return clock; }
  std::vector<std::string> relays() const override { return urls; }
};

// The polling thread's CPU clock, as a poll sees it: each reading is `step`
// later than the one before, so a poll spends its budget by how often it
// looks (about once for each wrap it may open) whatever the machine.
class StepCpuClock final : public CpuClock {
 public:
  explicit StepCpuClock(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::nanoseconds now() const override { return at_ += step_; }

 private:
  std::chrono::nanoseconds step_;
  mutable std::chrono::nanoseconds at_{};
};
// The pace these tests were written at: some 256 wraps a poll.
constexpr std::size_t kPacedOpens = 256;
constexpr std::chrono::nanoseconds kPacedStep = std::chrono::nanoseconds(TavrinTransport::kPollOpening) / kPacedOpens;

// Hands out scripted 32-byte draws in order and records each request.
class ScriptedEntropy final : public Entropy {
 public:
  std::deque<Bytes32> draws;
  std::vector<std::size_t> sizes;
  void fill(std::span<std::uint8_t> buffer) override {
    sizes.push_back(buffer.size());
    ASSERT_FALSE(draws.empty()) << "unexpected draw";
    ASSERT_EQ(buffer.size(), 32u);
    std::copy(draws.front().begin(), draws.front().end(), buffer.begin());
    draws.pop_front();
  }
};

Bytes32 bytes(std::uint8_t first, std::uint8_t fill = 0x11) {
  Bytes32 b;
  b.fill(fill);
  b[0] = first;
  return b;
}
PubKey pub_of(const Bytes32& secret) { return PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(secret)); }

const Bytes32 kMachine = bytes(0x01);
const Bytes32 kGuardian = bytes(0x02);
const Bytes32 kStranger = bytes(0x03);
constexpr std::uint64_t kNow = 1'750'000'000;

Rumor signed_rumor(const Bytes32& author, std::uint16_t kind, std::string content, std::uint64_t at = kNow) {
  auto e = *tavrin::crypto::event::sign_event(author, at, kind, {{"t", "x"}}, std::move(content));
  return Rumor{e.id, e.pubkey, e.created_at, e.kind, e.tags, e.content, e.sig};
}

// A gift wrap from `sender` to `recipient`, dated `at`.
NostrEvent gift(const Rumor& r, const Bytes32& sender, const PubKey& recipient, std::uint64_t at,
                std::uint8_t salt = 0x40) {
  WrapParams p;
  p.ephemeral_secret = bytes(salt, 0x21);
  p.seal_nonce = bytes(salt, 0x22);
  p.wrap_nonce = bytes(salt, 0x23);
  p.seal_created_at = at;
  p.wrap_created_at = at;
  auto w = nip59::wrap(r, sender, recipient, p);
  EXPECT_TRUE(w);
  return *w;
}

struct TransportTest : ::testing::Test {
  FakeRelay relay;
  ScriptedEntropy entropy;
  StepCpuClock cpu{kPacedStep};
  TavrinTransport transport{relay, entropy, kMachine, pub_of(kGuardian), {}, cpu};
};

TEST_F(TransportTest, PublishDrawsKeyThenSealNonceThenWrapNonce) {
  Rumor rumor{std::nullopt, transport.machine_pubkey(), 5, 31111, {{"t", "tavrin-device"}}, R"({"op":"x"})",
              std::nullopt};
  const Bytes32 d1 = bytes(0x51), d2 = bytes(0x52), d3 = bytes(0x53);
  entropy.draws = {d1, d2, d3, d1, d2, d3};

  const auto outcomes = transport.publish_rumor(rumor, kNow);
  EXPECT_EQ(entropy.sizes, (std::vector<std::size_t>{32, 32, 32}));
  ASSERT_EQ(relay.published.size(), 1u);
  EXPECT_EQ(outcomes, (PublishOutcomes{{"wss://one.example", PublishOutcome::sent()},
                                       {"wss://two.example", PublishOutcome::failed("rejected by relay")}}));

  // The same wrap, built by hand with the draws in their fixed roles.
  WrapParams p;
  p.ephemeral_secret = d1;
  p.seal_nonce = d2;
  p.wrap_nonce = d3;
  p.seal_created_at = kNow;
  p.wrap_created_at = kNow;
  const auto expected = nip59::wrap(rumor, kMachine, pub_of(kGuardian), p);
  ASSERT_TRUE(expected);
  const NostrEvent sent = relay.published[0];
  EXPECT_EQ(sent.to_text(), expected->to_text());
  EXPECT_EQ(sent.pubkey, pub_of(d1));
  EXPECT_EQ(sent.created_at, kNow);
  EXPECT_EQ(sent.tags, (Tags{{"p", pub_of(kGuardian).to_hex()}}));

  // The guardian opens it; the rumor went unchanged, the seal was the machine's.
  auto opened = nip59::unwrap_with_author(sent, kGuardian, kNow, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->rumor, rumor);
  EXPECT_EQ(opened->author, transport.machine_pubkey());

  // Same draws, same rumor, same time: byte-identical again.
  transport.emit_audit(rumor, kNow);
  ASSERT_EQ(relay.published.size(), 2u);
  EXPECT_EQ(relay.published[1].to_text(), sent.to_text());
}

TEST_F(TransportTest, FailedWrapGivesTheLocalPairAndSendsNothing) {
  Bytes32 zero{};
  Bytes32 over{};
  over.fill(0xff);  // above the group order
  for (const Bytes32& bad_key : {zero, over}) {
    entropy.draws = {bad_key, bytes(0x52), bytes(0x53)};
    const auto outcomes = transport.submit_request(Rumor{}, kNow);
    EXPECT_EQ(outcomes, (PublishOutcomes{{"<local>", PublishOutcome::failed("wrap failed")}}));
    EXPECT_TRUE(entropy.draws.empty()) << "all three values are drawn before wrapping";
  }
  EXPECT_TRUE(relay.published.empty());
}

TEST_F(TransportTest, PollFiltersAndKeepsOnlySignedRumorsOfTheKind) {
  const PubKey me = transport.machine_pubkey();
  Rumor grant = signed_rumor(kGuardian, 31112, "grant");
  Rumor clause = signed_rumor(kGuardian, 31113, "clause");
  Rumor unsigned_grant = grant;
  unsigned_grant.sig.reset();
  Rumor no_id = grant;
  no_id.id.reset();
  Rumor stranger = signed_rumor(kStranger, 31112, "from a stranger");
  NostrEvent not_a_wrap = gift(grant, kGuardian, me, kNow);
  not_a_wrap.kind = 1;
  NostrEvent tampered = gift(grant, kGuardian, me, kNow);
  tampered.content[10] = tampered.content[10] == 'A' ? 'B' : 'A';
  // Its id holds, its signature does not: this port checks nothing, so the
  // opener must.
  NostrEvent forged_sig = gift(signed_rumor(kGuardian, 31112, "forged"), kGuardian, me, kNow, 0x41);
  forged_sig.sig.bytes[3] ^= 1;

  relay.answers.push_back(std::vector<NostrEvent>{
      gift(grant, kGuardian, me, kNow),
      gift(clause, kGuardian, me, kNow),
      gift(unsigned_grant, kGuardian, me, kNow),
      gift(no_id, kGuardian, me, kNow),
      gift(grant, kGuardian, pub_of(kStranger), kNow),  // for someone else
      not_a_wrap,
      tampered,
      forged_sig,
      gift(stranger, kStranger, me, kNow),  // opens; who wrote it is the caller's concern
      // The guardian's signed grant, sealed by a stranger.
      gift(signed_rumor(kGuardian, 31112, "resealed"), kStranger, me, kNow, 0x42),
  });
  // A stranger's grant opens, and is dropped: only the guardian's count.
  auto got = transport.poll_grants(1234, kNow);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].first.content, "grant");
  EXPECT_EQ((*got)[0].first.id, *grant.id);
  EXPECT_EQ((*got)[0].second, pub_of(kGuardian));

  // The first relay is asked, always with a limit, then for the one
  // second it gave alone, with the largest limit asked, then past that
  // second; the second relay of this port is empty.
  ASSERT_EQ(relay.queries.size(), 3u);
  Filter expected;
  expected.kinds = {1059};
  expected.p_tags = {me};
  expected.since = 1234;
  expected.limit = 1000;
  EXPECT_EQ(relay.queries[0], expected);
  Filter alone = expected;
  alone.since = alone.until = kNow;
  alone.limit = 5000;
  EXPECT_EQ(relay.queries[1], alone);
  expected.until = kNow - 1;
  EXPECT_EQ(relay.queries[2], expected);
}

// A poll opens what its CPU budget allows (here some 256 wraps, its pages
// costing a little of it too) and leaves the rest for the next.
TEST_F(TransportTest, PollOpensWhatItsBudgetAllowsAndEachWrapOnce) {
  std::vector<NostrEvent> wraps;
  for (int i = 0; i < 300; ++i)
    wraps.push_back(gift(signed_rumor(kGuardian, 31113, std::to_string(i)), kGuardian, transport.machine_pubkey(),
                         kNow, static_cast<std::uint8_t>(0x40 + i % 100)));
  relay.answers.push_back(wraps);

  auto first = transport.poll_wraps(0, kNow);
  ASSERT_TRUE(first);
  const std::size_t opened = first->opened.size();
  EXPECT_GE(opened, kPacedOpens - 8);
  EXPECT_LE(opened, kPacedOpens);
  for (std::size_t i = 0; i < opened; ++i) EXPECT_EQ(first->opened[i].rumor.content, std::to_string(i));
  EXPECT_EQ(first->stats.opened, opened);
  EXPECT_EQ(first->stats.deferred, 300 - opened);

  // The next poll opens only those left over, and answers in relay order.
  auto second = transport.poll_inner(31113, 0, kNow);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ((*second)[i].first.content, std::to_string(i));

  auto third = transport.poll_wraps(0, kNow);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->stats.opened, 0u);
  EXPECT_EQ(third->stats.remembered, 300u);
  EXPECT_EQ(third->opened.size(), 300u);
}

TEST_F(TransportTest, AgeWindowIs48HoursEitherWay) {
  const struct {
    std::uint64_t at;
    bool kept;
  } cases[] = {
      {kNow - 172800, true}, {kNow - 172801, false}, {kNow + 172800, true}, {kNow + 172801, false}, {kNow, true}};
  for (const auto& c : cases) {
    // A transport of its own: a message met before comes again with each
    // later poll of the one that met it.
    TavrinTransport fresh{relay, entropy, kMachine, pub_of(kGuardian), {}, cpu};
    relay.answers.push_back(std::vector<NostrEvent>{
        gift(signed_rumor(kGuardian, 31115, "sync"), kGuardian, fresh.machine_pubkey(), c.at)});
    auto got = fresh.poll_inner(31115, 0, kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.kept ? 1u : 0u) << "wrap at now " << (static_cast<std::int64_t>(c.at - kNow));
  }
}

TEST_F(TransportTest, RelayErrorIsPassedOn) {
  relay.answers.push_back(std::unexpected(RelayIoError{"boom"}));
  auto got = transport.poll_inner(31112, 0, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "boom");
  relay.answers.push_back(std::unexpected(RelayIoError{"again"}));
  auto offers = transport.poll_pair_offers(0, kNow);
  ASSERT_FALSE(offers);
  EXPECT_EQ(offers.error().message, "again");
}


// Floods cost polls, never messages: a clause and a grant of the guardian,
// back-dated an hour as NIP-59 allows, behind wraps that anyone can address
// to the machine. Relays answer newest first, at most 500 events at a time.
TEST(TransportFlood, EveryWrapInTheWindowIsOpenedOnceWithinAFewPolls) {
  const PubKey me = pub_of(kMachine);
  const std::uint64_t back = kNow - 3600;
  const NostrEvent clause = gift(signed_rumor(kGuardian, 31113, "clause", back), kGuardian, me, back, 0x31);
  const NostrEvent grant = gift(signed_rumor(kGuardian, 31112, "grant", back), kGuardian, me, back, 0x32);
  std::vector<NostrEvent> strangers;  // validly signed, dated now or a few seconds before
  for (int i = 0; i < 1000; ++i) {
    const Bytes32 who = bytes(0x80, static_cast<std::uint8_t>(i % 251));
    const std::uint64_t at = kNow - static_cast<std::uint64_t>(i % 3);
    strangers.push_back(gift(signed_rumor(who, 31113, "s" + std::to_string(i), at), who, me, at,
                             static_cast<std::uint8_t>(i)));
  }
  std::vector<NostrEvent> forged;
  for (int i = 0; i < 3000; ++i) forged.push_back(forged_wrap(me, kNow, i));
  NostrEvent forged_grant = grant;  // the grant's own id, a signature that fails
  forged_grant.sig.bytes[5] ^= 1;

  struct Row {
    const char* name;
    std::vector<std::vector<NostrEvent>> relays;  // what each relay holds, in relay order
    int polls;                                    // the poll at which both arrive
    std::size_t cap = 500;                        // events per answer
    // One poll reaches the whole window, so the messages come back every
    // poll after (from memory); else when the walk comes round again.
    bool every_poll = true;
  };
  std::vector<NostrEvent> flood_then_messages = strangers;
  flood_then_messages.push_back(clause);
  flood_then_messages.push_back(grant);
  std::vector<NostrEvent> forgeries = forged;
  forgeries.push_back(forged_grant);
  std::vector<NostrEvent> first_600(strangers.begin(), strangers.begin() + 600);
  std::vector<NostrEvent> spread;  // one a second: more than 16 answers of 20 hold
  for (int i = 0; i < 600; ++i) {
    const Bytes32 who = bytes(0x90, static_cast<std::uint8_t>(i % 251));
    const std::uint64_t at = kNow - static_cast<std::uint64_t>(i);
    spread.push_back(gift(signed_rumor(who, 31113, "t" + std::to_string(i), at), who, me, at,
                          static_cast<std::uint8_t>(i)));
  }
  spread.push_back(clause);
  spread.push_back(grant);
  const std::vector<Row> rows = {
      {"1000 strangers on the same relay", {flood_then_messages}, 4},
      {"a first relay of forged events", {forgeries, {clause, grant}}, 1},
      {"a first relay of valid strangers", {first_600, {clause, grant}}, 1},
      // At this pace a poll opens about 250 wraps, its pages costing a few.
      {"the flood split over both relays", {strangers, flood_then_messages}, 5},
      {"a relay answering 20 events at a time", {spread}, 4, 20, false},
  };
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.cap = row.cap;
    for (std::size_t i = 0; i < row.relays.size(); ++i) {
      relay.urls.push_back("wss://r" + std::to_string(i) + ".example");
      relay.held[relay.urls.back()] = row.relays[i];
    }
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    int arrived_at = 0;
    std::size_t opened = 0;
    for (int poll = 1; poll <= 8; ++poll) {
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      ASSERT_TRUE(got) << row.name;
      EXPECT_LE(got->stats.opened, kPacedOpens) << row.name;
      opened += got->stats.opened;
      auto has = [&](const std::string& content) {
        return std::any_of(got->opened.begin(), got->opened.end(), [&](const Unwrapped& u) {
          return u.rumor.content == content && u.author == pub_of(kGuardian);
        });
      };
      if (!arrived_at && has("clause") && has("grant")) arrived_at = poll;
      if (arrived_at && row.every_poll) {
        // Once there, a message comes back every poll, from memory.
        EXPECT_TRUE(has("clause") && has("grant")) << row.name << ", poll " << poll;
      }
    }
    EXPECT_EQ(arrived_at, row.polls) << row.name;
    // Each genuine wrap was opened once; forgeries never.
    std::set<EventId> genuine;
    for (const auto& held : row.relays)
      for (const auto& e : held)
        if (tavrin::crypto::event::is_genuine(e)) genuine.insert(e.id);
    EXPECT_EQ(opened, genuine.size()) << row.name;
    auto last = transport.poll_wraps(kNow - 172800, kNow);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->stats.opened, 0u) << row.name;
    EXPECT_EQ(last->stats.deferred, 0u) << row.name;
  }
}

// A message at the given time, wrapped by `author` to the machine.
NostrEvent message(const Bytes32& author, std::uint16_t kind, std::string content, std::uint64_t at,
                   std::uint8_t salt) {
  return gift(signed_rumor(author, kind, std::move(content), at), author, pub_of(kMachine), at, salt);
}

// `count` validly signed wraps from strangers, dated `at` down to a few
// seconds before, each carrying `size` bytes of a rumor of `kind`.
std::vector<NostrEvent> strangers_wraps(int count, std::uint64_t at, std::uint16_t kind, std::size_t size = 0,
                                        int first = 0) {
  std::vector<NostrEvent> out;
  for (int i = first; i < first + count; ++i) {
    const Bytes32 who = bytes(0x80, static_cast<std::uint8_t>(i % 251));
    std::string content = "s" + std::to_string(i);
    if (content.size() < size) content.resize(size, 'z');
    out.push_back(message(who, kind, std::move(content), at - static_cast<std::uint64_t>(i % 3),
                          static_cast<std::uint8_t>(i)));
  }
  return out;
}

bool holds(const WrapPoll& p, const std::string& content) {
  return std::any_of(p.opened.begin(), p.opened.end(), [&](const Unwrapped& u) { return u.rumor.content == content; });
}

// The poll at which the grant arrives, each asking the relay no more than
// its pages; 0 when not within `within` polls.
int polls_until_grant(TavrinTransport& transport, const StoreRelay& relay, int within, const std::string& name) {
  for (int poll = 1; poll <= within; ++poll) {
    const int before = relay.queries;
    auto got = transport.poll_wraps(kNow - 172800, kNow);
    EXPECT_TRUE(got) << name;
    if (!got) return 0;
    EXPECT_LE(relay.queries - before, static_cast<int>(TavrinTransport::kMaxPagesPerRelay)) << name;
    EXPECT_LE(got->stats.opened, kPacedOpens) << name;
    if (holds(*got, "grant")) return poll;
  }
  return 0;
}

// Where a relay answers NIP-45 COUNT, the walk going on leaves the spans it
// read whole unread again while their count has not moved: a grant dated
// among 20,000 wraps already opened (9 MB), 10,000 of them above it, moves
// its span's count and arrives within 2 polls. A relay may forget an old wrap as the grant comes, which
// leaves the number as it was: the grant waits no longer than a span is
// trusted on its count, and arrives within 4 polls after.
TEST(TransportFlood, ACountThatHasNotMovedLeavesASpanUnreadForAnHourAtMost) {
  const PubKey me = pub_of(kMachine);
  const struct {
    const char* name;
    bool one_forgotten;  // a wrap of the grant's second goes as the grant comes
    std::uint64_t later;  // the polls after the grant come this long after it
    int within;
  } rows[] = {
      {"the count moves", false, 0, 2},
      {"the count stays: past the hour", true, tavrin::transport::walk::kCountedFor + 1, 4},
  };
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.cap = 1000;
    relay.urls = {"wss://r.example"};
    relay.counting = {relay.urls[0]};
    auto& held = relay.held[relay.urls[0]];
    for (int i = 0; i < 20000; ++i)
      held.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)),
                                                        kNow - 600 * static_cast<std::uint64_t>(i) / 20000, 1059,
                                                        {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
    ScriptedEntropy entropy;
    StepCpuClock cpu{std::chrono::microseconds(100)};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    for (int poll = 0; poll < 10; ++poll) ASSERT_TRUE(transport.poll_wraps(kNow - 172800, kNow)) << row.name;
    const int counts = relay.counts;
    // Below the band about now, among the wraps of five minutes back.
    const std::uint64_t at = held[10000].created_at;
    if (row.one_forgotten) held.erase(held.begin() + 10000);
    held.push_back(message(kGuardian, 31112, "grant", at, 0x32));
    int arrived_at = 0;
    for (int poll = 1; poll <= 4 && !arrived_at; ++poll) {
      auto got = transport.poll_wraps(kNow - 172800, kNow + row.later);
      ASSERT_TRUE(got) << row.name;
      if (holds(*got, "grant")) arrived_at = poll;
    }
    // Past the hour no span stands on its count.
    if (row.later == 0) {
      EXPECT_GT(relay.counts, counts) << row.name << ": the relay was never asked to count";
    }
    EXPECT_GT(arrived_at, 0) << row.name << ": not within 4 polls";
    EXPECT_LE(arrived_at, row.within) << row.name;
  }
}

// A span holding wraps a walk left for want of budget is not read whole,
// however much of it came: on a relay that counts, 3,000 new wraps opened
// at some 256 a poll are each opened, and the grant below them arrives in
// the polls it takes to reach it, as on a relay that does not count.
TEST(TransportFlood, OnARelayThatCountsWrapsLeftForWantOfBudgetAreStillOpened) {
  const PubKey me = pub_of(kMachine);
  for (const bool counting : {false, true}) {
    StoreRelay relay;
    relay.cap = 1000;
    relay.urls = {"wss://r.example"};
    if (counting) relay.counting = {relay.urls[0]};
    auto& held = relay.held[relay.urls[0]];
    for (int i = 0; i < 3000; ++i)
      held.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)),
                                                        kNow - 600 * static_cast<std::uint64_t>(i) / 3000, 1059,
                                                        {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
    held.push_back(message(kGuardian, 31112, "grant", kNow - 3600, 0x32));
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    const int at = polls_until_grant(transport, relay, 20, counting ? "counting" : "not counting");
    EXPECT_GT(at, 0) << (counting ? "counting" : "not counting") << ": not within 20 polls";
    EXPECT_LE(at, 16) << (counting ? "counting" : "not counting");
  }
}

// At the pace of a real poll (about 10,000 wraps a second of CPU, the
// budget of one poll), genuine wraps that anyone can post cost a few polls
// however many: a grant an hour back behind 20,000 of them over the last
// ten minutes, or in the second of 900 of them (fewer than a relay that
// caps its answers at 1,000 sends of one second), or a grant dated now
// beside 5,000 or 20,000 dated over the next two hours, arrives within 3
// polls (2 for the one dated now), on a relay answering up to 1,000 or
// 5,000 events at a time.
TEST(TransportFlood, AtTheRealPaceGenuineWrapsCostAFewPolls) {
  const PubKey me = pub_of(kMachine);
  auto spread = [&](int count, std::uint64_t top, std::uint64_t span) {
    std::vector<NostrEvent> out;
    for (int i = 0; i < count; ++i) {
      const Bytes32 who = bytes(0x80, static_cast<std::uint8_t>(i % 251));
      out.push_back(*tavrin::crypto::event::sign_event(who, top - span * static_cast<std::uint64_t>(i) / count, 1059,
                                                        {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
    }
    return out;
  };
  const struct {
    const char* name;
    std::vector<NostrEvent> flood;
    std::uint64_t grant_at;
    int within;
  } rows[] = {
      {"20000 over the last 600 s", spread(20000, kNow, 600), kNow - 3600, 3},
      {"900 in the grant's second", spread(900, kNow - 3600, 0), kNow - 3600, 3},
      {"5000 over the next 2 h", spread(5000, kNow + 7200, 7200), kNow, 2},
      {"20000 over the next 2 h", spread(20000, kNow + 7200, 7200), kNow, 2},
  };
  for (const auto& row : rows)
    for (const std::size_t cap : {1000u, 5000u}) {
      const std::string name = std::string(row.name) + ", " + std::to_string(cap) + " an answer";
      StoreRelay relay;
      relay.cap = cap;
      relay.urls = {"wss://r.example"};
      auto& held = relay.held[relay.urls[0]];
      held = row.flood;
      held.push_back(message(kGuardian, 31112, "grant", row.grant_at, 0x32));
      ScriptedEntropy entropy;
      constexpr std::chrono::microseconds kStep{100};
      StepCpuClock cpu{kStep};
      TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
      int at = 0;
      for (int poll = 1; poll <= 10 && !at; ++poll) {
        auto got = transport.poll_wraps(kNow - 172800, kNow);
        ASSERT_TRUE(got) << name;
        EXPECT_LE(got->stats.opened, static_cast<std::size_t>(TavrinTransport::kPollOpening / kStep)) << name;
        if (holds(*got, "grant")) at = poll;
      }
      EXPECT_GT(at, 0) << name << ": not within 10 polls";
      EXPECT_LE(at, row.within) << name;
    }
}

// A memory that is full, by ids or by kept rumor text, costs re-opened
// wraps and never a message: a back-dated clause and grant (or pairing
// offer), behind newer wraps, arrive within the polls it takes to open
// everything once at half the budget a poll. The memory here is small (100
// ids, or 100 kB of rumors against wraps of 39-kB rumors) so that a few
// hundred wraps fill it many times over.
TEST(TransportFlood, AFullMemoryCostsReopenedWrapsNeverAMessage) {
  const std::uint64_t back = kNow - 3600;
  const NostrEvent clause = message(kGuardian, 31113, "clause", back, 0x31);
  const NostrEvent grant = message(kGuardian, 31112, "grant", back, 0x32);
  const NostrEvent offer = message(kGuardian, 31117, "offer", back, 0x33);
  const auto small = strangers_wraps(1000, kNow, 31113);
  const auto big = strangers_wraps(300, kNow, 31113, 39000);
  const auto big_offers = strangers_wraps(300, kNow, 31117, 39000);
  std::vector<NostrEvent> big_guardian;  // the guardian's own, newer than the clause
  for (int i = 0; i < 10; ++i)
    big_guardian.push_back(message(kGuardian, 31115, "sync " + std::string(39000, 'g') + std::to_string(i),
                                   kNow - 60 - static_cast<std::uint64_t>(i), static_cast<std::uint8_t>(0xa0 + i)));

  struct Row {
    const char* name;
    std::vector<NostrEvent> flood;
    WrapMemory::Limits limits;
    WrapInterest interest = WrapInterest::GuardianMessages;
  };
  auto with = [](std::vector<NostrEvent> a, const std::vector<NostrEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Row> rows = {
      {"ids full by count", small, {.max_ids = 100}},
      {"strangers' big rumors, never kept", big, {.max_kept_bytes = 100'000}},
      {"the guardian's big rumors fill the bytes", with(big, big_guardian), {.max_kept_bytes = 100'000}},
      {"pairing offers, ids full by count", small, {.max_ids = 100}, WrapInterest::PairOffers},
      {"big pairing offers fill the bytes", big_offers, {.max_kept_bytes = 100'000}, WrapInterest::PairOffers},
  };
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.urls = {"wss://r.example"};
    auto& held = relay.held[relay.urls[0]];
    held = row.flood;
    held.insert(held.end(), {clause, grant, offer});
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), row.limits, cpu);
    // Half the budget of every poll walks on down through the window.
    const int bound = static_cast<int>((held.size() + kPacedOpens / 2 - 1) /
                                       (kPacedOpens / 2));
    int arrived_at = 0;
    for (int poll = 1; poll <= bound && !arrived_at; ++poll) {
      auto got = transport.poll_wraps(kNow - 172800, kNow, row.interest);
      ASSERT_TRUE(got) << row.name;
      EXPECT_LE(got->stats.opened, kPacedOpens) << row.name;
      const bool there = row.interest == WrapInterest::PairOffers ? holds(*got, "offer")
                                                                  : holds(*got, "clause") && holds(*got, "grant");
      if (there) arrived_at = poll;
    }
    EXPECT_GT(arrived_at, 0) << row.name << ": not within " << bound << " polls";
  }
}

// A flood faster than the budget, on every poll, cannot keep a back-dated
// grant out: the walk down through older wraps has half of every poll.
TEST(TransportFlood, ASteadyFloodAboveTheBudgetLetsABackDatedGrantThrough) {
  const struct {
    int per_poll;
    int within;
  } cases[] = {{100, 1}, {300, 10}};
  for (const auto& c : cases) {
    StoreRelay relay;
    relay.urls = {"wss://r.example"};
    auto& held = relay.held[relay.urls[0]];
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    int arrived_at = 0;
    for (int poll = 1; poll <= c.within && !arrived_at; ++poll) {
      const std::uint64_t now = kNow + 10 * static_cast<std::uint64_t>(poll);
      if (poll == 1) held.push_back(message(kGuardian, 31112, "grant", now - 3600, 0x32));
      auto fresh = strangers_wraps(c.per_poll, now, 31113, 0, poll * 1000);
      held.insert(held.end(), fresh.begin(), fresh.end());
      auto got = transport.poll_wraps(now - 172800, now);
      ASSERT_TRUE(got);
      if (holds(*got, "grant")) arrived_at = poll;
    }
    EXPECT_GT(arrived_at, 0) << c.per_poll << " new wraps a poll: no grant within " << c.within << " polls";
  }
}

// At the pace of a real poll, a steady flood of genuine wraps (30 a second,
// 300 between polls 10 s apart) never holds a message: a grant an hour
// back acts within 3 polls, and one sent dated now while the flood goes on
// within 3 polls of it.
TEST(TransportFlood, ASteadyFloodAtTheRealPaceHoldsNoMessage) {
  StoreRelay relay;
  relay.urls = {"wss://r.example"};
  relay.cap = 1000;
  auto& held = relay.held[relay.urls[0]];
  ScriptedEntropy entropy;
  StepCpuClock cpu{std::chrono::microseconds(100)};
  TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
  int back_at = 0, late_at = 0;
  constexpr int kLateFrom = 20;
  for (int poll = 1; poll <= kLateFrom + 3 && !late_at; ++poll) {
    const std::uint64_t now = kNow + 10 * static_cast<std::uint64_t>(poll);
    if (poll == 1) held.push_back(message(kGuardian, 31112, "back", now - 3600, 0x32));
    if (poll == kLateFrom) held.push_back(message(kGuardian, 31112, "late", now, 0x33));
    auto fresh = strangers_wraps(300, now, 31113, 0, poll * 1000);
    held.insert(held.end(), fresh.begin(), fresh.end());
    auto got = transport.poll_wraps(now - 172800, now);
    ASSERT_TRUE(got);
    if (!back_at && holds(*got, "back")) back_at = poll;
    if (poll >= kLateFrom && holds(*got, "late")) late_at = poll - kLateFrom + 1;
  }
  EXPECT_GT(back_at, 0);
  EXPECT_LE(back_at, 3);
  EXPECT_GT(late_at, 0) << "the grant sent during the flood: not within 3 polls";
}

// Wraps to the machine are public, so anyone may date wraps in a new
// message's own second, with ids that a relay sends ahead of it, and a
// client cannot page inside one second. Such a second is read alone, as a
// stream, and walked on by ids from poll to poll: on a relay that sends up
// to 5,000 events an answer, a grant dated now or an hour back, behind
// 2,000 strangers' wraps (more than an answer we keep holds) or 80 of 1 MiB
// (more than its memory share) in its own second, arrives within the polls
// it takes to open them at 256 a poll.
TEST(TransportFlood, WrapsInTheMessagesOwnSecondCostPollsNeverTheMessage) {
  const PubKey me = pub_of(kMachine);
  const struct {
    const char* name;
    int count;
    std::size_t size;  // of each stranger's wrap; 0: an ordinary small one
    int within;
  } cases[] = {{"2000 small wraps", 2000, 0, 10}, {"80 wraps of 1 MiB", 80, 1'000'000, 3}};
  for (const auto& c : cases) {
    for (const std::uint64_t at : {kNow, kNow - 3600}) {
      StoreRelay relay;
      relay.cap = 5000;
      relay.urls = {"wss://r.example"};
      auto& held = relay.held[relay.urls[0]];
      for (int i = 0; i < c.count; ++i) {
        const Bytes32 who = bytes(0x80, static_cast<std::uint8_t>(i % 251));
        held.push_back(c.size ? *tavrin::crypto::event::sign_event(who, at, 1059, {{"p", me.to_hex()}},
                                                                   std::string(c.size, 'A' + i % 26))
                              : message(who, 31113, "s" + std::to_string(i), at, static_cast<std::uint8_t>(i)));
      }
      held.push_back(message(kGuardian, 31112, "grant", at, 0x32));  // sent after the strangers
      ScriptedEntropy entropy;
      StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
      int arrived_at = 0;
      for (int poll = 1; poll <= c.within && !arrived_at; ++poll) {
        auto got = transport.poll_wraps(kNow - 172800, kNow);
        ASSERT_TRUE(got) << c.name;
        if (holds(*got, "grant")) arrived_at = poll;
      }
      EXPECT_GT(arrived_at, 0) << c.name << ", dated now - " << kNow - at << ": not within " << c.within << " polls";
    }
  }
}

// The walk going on comes round only after the whole window, and may be
// held for many polls by wraps it must open again, while the walk from the
// newest reaches the same few pages each poll: a grant back-dated below
// that reach, among thousands of wraps already opened, arrives within a
// few polls whatever the walk going on is doing. Wraps one a second, 20 to
// an answer; the memory full of ids or not.
TEST(TransportFlood, AGrantBelowTheReachOfTheNewestArrivesWithinAFewPolls) {
  const PubKey me = pub_of(kMachine);
  constexpr int kSpam = 3000;
  std::vector<NostrEvent> spam;  // valid signatures over junk: opened, and remembered as nothing
  for (int i = 0; i < kSpam; ++i)
    spam.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)),
                                                      kNow - static_cast<std::uint64_t>(i), 1059,
                                                      {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
  const struct {
    const char* name;
    std::size_t max_ids;
    int warm;  // polls before the grant comes: where the walk going on is then
  } cases[] = {{"memory roomy, walk going on midway", 1u << 17, 30},
               {"memory roomy, walk going on further down", 1u << 17, 37},
               {"memory full, walk going on held at the oldest", 2700, 40},
               {"memory full, a poll later", 2700, 41}};
  for (const auto& c : cases) {
    StoreRelay relay;
    relay.cap = 20;
    relay.urls = {"wss://r.example"};
    auto& held = relay.held[relay.urls[0]];
    held = spam;
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {.max_ids = c.max_ids}, cpu);
    for (int poll = 0; poll < c.warm; ++poll) ASSERT_TRUE(transport.poll_wraps(kNow - 172800, kNow)) << c.name;
    held.push_back(message(kGuardian, 31112, "grant", kNow - 400, 0x32));  // 20 answers down
    constexpr int kWithin = 6;
    int arrived_at = 0;
    for (int poll = 1; poll <= kWithin && !arrived_at; ++poll) {
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      ASSERT_TRUE(got) << c.name;
      if (holds(*got, "grant")) arrived_at = poll;
    }
    EXPECT_GT(arrived_at, 0) << c.name << ": no grant within " << kWithin << " polls";
  }
}

// Past its bound of ids the memory forgets the wraps dated oldest: with
// strangers' wraps all dated from now to 2 hours ahead, those lie between
// now and a grant dated an hour back, and every walk down to the grant must
// open them again. The sweep below the newest's reach passes what it has no
// budget for, each answer's oldest first, so the grant arrives within 10
// polls, on relays that send 500 or 5,000 events an answer (here 6,000
// wraps against a memory of 3,000 ids, warm).
TEST(TransportFlood, AGrantBelowTheBandAFullMemoryForgotArrivesWithinTenPolls) {
  const PubKey me = pub_of(kMachine);
  constexpr int kSpam = 6000;
  std::vector<NostrEvent> spam;  // valid signatures over junk: opened, and remembered as nothing
  for (int i = 0; i < kSpam; ++i)
    spam.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)),
                                                      kNow + 7200 - static_cast<std::uint64_t>(i) * 7200 / kSpam, 1059,
                                                      {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
  for (const std::size_t cap : {500u, 5000u}) {
    StoreRelay relay;
    relay.cap = cap;
    relay.urls = {"wss://r.example"};
    auto& held = relay.held[relay.urls[0]];
    held = spam;
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {.max_ids = kSpam / 2}, cpu);
    for (int poll = 0; poll < 2 * kSpam / static_cast<int>(kPacedOpens); ++poll)
      ASSERT_TRUE(transport.poll_wraps(kNow - 172800, kNow));
    held.push_back(message(kGuardian, 31112, "grant", kNow - 3600, 0x32));
    const std::string name = std::to_string(cap) + " events an answer";
    EXPECT_GT(polls_until_grant(transport, relay, 10, name), 0) << name << ": no grant within 10 polls";
  }
}

// `count` of the smallest wraps anyone can post to the machine (validly
// signed, opening to nothing), the i-th dated at(i).
std::vector<NostrEvent> junk_wraps(int count, const std::function<std::uint64_t(int)>& at, int first = 0,
                                   std::size_t size = 0) {
  const PubKey me = pub_of(kMachine);
  std::vector<NostrEvent> out;
  for (int i = first; i < first + count; ++i) {
    std::string content = "junk " + std::to_string(i);
    if (content.size() < size) content.resize(size, 'j');
    out.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)), at(i), 1059,
                                                      {{"p", me.to_hex()}}, std::move(content)));
  }
  return out;
}

// Once a relay's wraps are all known, however a poster dates them, a poll
// reads again at most kMaxRereadBytes of them, and a grant posted then
// still arrives, each of those polls within the same bytes (past them by
// a second read whole at most): 5,000 wraps in the second the walk from
// the newest starts at (now, or two days back where nothing is newer),
// which the walks of one poll read more than once and every poll, on a
// machine ten times slower too, or with the grant last in that second;
// 5,000 in each of three seconds, 20,000 over ten minutes with a second
// of 5,000, 1,000 of 60 kB at the top (the first answer of every poll,
// 60 MB), 20,000 small or 1,000 of 60 kB dated ahead of a grant dated
// now, 20,000 over the whole window; a grant an hour or a minute back,
// or below them, within as many polls as it takes the walk going on to
// read the wraps above it again at the pace the bound leaves it (64
// behind the 60 MB).
TEST(TransportReread, OnceTheWrapsAreKnownAPollReadsAtMostTheBoundAndAGrantStillArrives) {
  constexpr std::uint64_t kDay = 86400;
  struct Row {
    const char* name;
    std::vector<NostrEvent> flood;
    std::uint64_t grant_at;
    int within;
    std::size_t cap = 5000;  // events an answer: a relay that sends all of a second of 5,000
    std::chrono::microseconds step{100};  // what looking at the CPU clock costs: 10,000 opened a poll
  };
  auto with = [](std::vector<NostrEvent> a, const std::vector<NostrEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto one_second = [](std::uint64_t at) { return [at](int) { return at; }; };
  const std::vector<Row> rows = {
      {"5000 in the second now, grant an hour back", junk_wraps(5000, one_second(kNow - 5)), kNow - 3600, 3},
      {"5000 in the second now, grant a minute back", junk_wraps(5000, one_second(kNow - 5)), kNow - 60, 2},
      {"5000 in each of three seconds now, grant an hour back",
       with(with(junk_wraps(5000, one_second(kNow - 5)), junk_wraps(5000, one_second(kNow - 6), 5000)),
            junk_wraps(5000, one_second(kNow - 70), 10000)),
       kNow - 3600, 10},
      {"20000 over the next 290 s, grant now",
       junk_wraps(20000, [](int i) { return kNow + 290 - 290 * static_cast<std::uint64_t>(i) / 20000; }), kNow - 10, 5},
      {"1000 of 60 kB over the next 290 s, grant now",
       junk_wraps(1000, [](int i) { return kNow + 290 - 290 * static_cast<std::uint64_t>(i) / 1000; }, 0, 60000),
       kNow - 10, 64},
      {"4999 in the second now, the grant last in it", junk_wraps(4999, one_second(kNow - 5)), kNow - 5, 3},
      {"5000 in the second now, a machine ten times slower", junk_wraps(5000, one_second(kNow - 5)), kNow - 60, 3,
       5000, std::chrono::microseconds(1000)},
      {"5000 in one second 47 h back, grant below", junk_wraps(5000, one_second(kNow - 47 * 3600)),
       kNow - 47 * 3600 - 60, 10},
      {"20000 over 600 s with 5000 in one second, grant an hour back",
       with(junk_wraps(20000, [](int i) { return kNow - 600 * static_cast<std::uint64_t>(i) / 20000; }),
            junk_wraps(5000, one_second(kNow - 300), 20000)),
       kNow - 3600, 10},
      {"1000 of 60 kB over the last 100 s, grant an hour back",
       junk_wraps(1000, [](int i) { return kNow - static_cast<std::uint64_t>(i) / 10; }, 0, 60000), kNow - 3600, 64},
      {"20000 over 48 h, grant 47 h back",
       junk_wraps(20000, [](int i) { return kNow - 2 * kDay * static_cast<std::uint64_t>(i) / 20000; }),
       kNow - 47 * 3600, 40},
  };
  const std::size_t bound = TavrinTransport::kMaxRereadBytes;
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.cap = row.cap;
    relay.urls = {"wss://r.example"};
    auto& held = relay.held[relay.urls[0]];
    held = row.flood;
    ScriptedEntropy entropy;
    StepCpuClock cpu{row.step};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    int known_at = 0;
    for (int poll = 1; poll <= 40 && !known_at; ++poll) {
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      ASSERT_TRUE(got) << row.name;
      if (got->stats.opened == 0 && got->stats.deferred == 0) known_at = poll;
    }
    ASSERT_GT(known_at, 0) << row.name << ": the wraps not all opened within 40 polls";
    // A second is read whole, so a poll that reads one dearer than the
    // bound goes past it by about that second; over the polls, by no more
    // than one such second a round of the walk going on.
    std::map<std::uint64_t, std::size_t> second_bytes;
    std::size_t dearest = 0;
    for (const auto& e : row.flood)
      dearest = std::max(dearest, second_bytes[e.created_at] += e.to_text().size() + 20);
    std::size_t most = 0, total = 0;
    int polls = 0;
    const auto poll_within = [&](const char* phase, int poll) {
      relay.bytes = relay.fresh_bytes = 0;
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      EXPECT_TRUE(got) << row.name;
      const std::size_t again = relay.bytes - relay.fresh_bytes;
      most = std::max(most, again);
      total += again;
      ++polls;
      EXPECT_LE(again, std::max(bound, dearest + bound / 4))
          << row.name << ": " << phase << " poll " << poll << " read " << relay.bytes << " bytes, "
          << relay.fresh_bytes << " of them new";
      return got && holds(*got, "grant");
    };
    for (int poll = 1; poll <= 6; ++poll) poll_within("known", poll);
    EXPECT_LE(total, static_cast<std::size_t>(polls) * bound + dearest) << row.name << ": " << total << " bytes read again over " << polls << " polls";
    held.push_back(message(kGuardian, 31112, "grant", row.grant_at, 0x32));
    int arrived_at = 0;
    for (int poll = 1; poll <= 80 && !arrived_at; ++poll)
      if (poll_within("grant", poll)) arrived_at = poll;
    std::printf("%s: all known at poll %d; read again at most %zu bytes a poll, %zu on average; the grant at poll %d\n",
                row.name, known_at, most, total / polls, arrived_at);
    EXPECT_GT(arrived_at, 0) << row.name << ": no grant within 80 polls";
    EXPECT_LE(arrived_at, row.within) << row.name;
  }
}

// A relay that never gets a whole answer out before its deadline is walked
// on from where each cut answer stopped: the back-dated grant under 600
// newer wraps arrives though no answer ever holds more than 50 wraps.
TEST(TransportTimeBudget, ARelayWhoseAnswersAreAlwaysCutIsWalkedOnFromWhereTheyStopped) {
  StoreRelay relay;
  relay.urls = {"wss://r.example"};
  auto& held = relay.held[relay.urls[0]];
  for (int i = 0; i < 600; ++i)
    held.push_back(message(bytes(0x90, static_cast<std::uint8_t>(i % 251)), 31113, "t" + std::to_string(i),
                           kNow - static_cast<std::uint64_t>(i), static_cast<std::uint8_t>(i)));
  held.push_back(message(kGuardian, 31112, "grant", kNow - 3600, 0x32));
  relay.cut_after[relay.urls[0]] = 50;
  ScriptedEntropy entropy;
  StepCpuClock cpu{kPacedStep};
  TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
  // One cut answer a poll, and every other poll it is the walk going on.
  const int within = 2 * (601 / 50 + 1);
  int arrived_at = 0;
  for (int poll = 1; poll <= within && !arrived_at; ++poll) {
    auto got = transport.poll_wraps(kNow - 172800, kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stats.timed_out, 1u);
    if (holds(*got, "grant")) arrived_at = poll;
  }
  EXPECT_GT(arrived_at, 0) << "no grant within " << within << " polls";
}

// A relay that cannot get one whole answer out in time from the top, for
// all it holds dated ahead (frames too big or too many to send before the
// deadline), costs the walks from the newest that deadline once: they ask
// from a few minutes ahead of now from then on, and the grant dated now
// arrives within 3 polls, however slowly what lies above goes by.
TEST(TransportTimeBudget, WrapsAheadThatNoAnswerGetsThroughInTimeHoldNoGrantDatedNow) {
  StoreRelay relay;
  relay.urls = {"wss://r.example"};
  auto& held = relay.held[relay.urls[0]];
  for (int i = 0; i < 3000; ++i)
    held.push_back(message(bytes(0x90, static_cast<std::uint8_t>(i % 251)), 31113, "t" + std::to_string(i),
                           kNow + 600 + static_cast<std::uint64_t>(i / 10), static_cast<std::uint8_t>(i)));
  held.push_back(message(kGuardian, 31112, "grant", kNow, 0x32));
  relay.cut_after[relay.urls[0]] = 2;
  ScriptedEntropy entropy;
  StepCpuClock cpu{kPacedStep};
  TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
  int arrived_at = 0;
  for (int poll = 1; poll <= 3 && !arrived_at; ++poll) {
    auto got = transport.poll_wraps(kNow - 172800, kNow);
    ASSERT_TRUE(got);
    if (holds(*got, "grant")) arrived_at = poll;
  }
  EXPECT_GT(arrived_at, 0) << "no grant within 3 polls";
}

// Relays are visited in order, each within its time: a relay listed first
// that drips one fresh wrap an answer and never ends it, or one that pages
// slowly through thousands, does not keep the poll from the good relay.
TEST(TransportTimeBudget, ASlowOrDrippingRelayCannotHoldThePollFromTheNext) {
  using namespace std::chrono_literals;
  const NostrEvent grant = message(kGuardian, 31112, "grant", kNow - 3600, 0x32);
  std::vector<NostrEvent> spread;  // one a second, 20 to an answer
  for (int i = 0; i < 600; ++i)
    spread.push_back(message(bytes(0x90, static_cast<std::uint8_t>(i % 251)), 31113, "t" + std::to_string(i),
                             kNow - static_cast<std::uint64_t>(i), static_cast<std::uint8_t>(i)));
  const struct {
    const char* name;
    bool drips;
    std::chrono::milliseconds answer_time;
  } cases[] = {{"drips", true, 0ms}, {"pages slowly", false, 3s}};
  for (const auto& c : cases) {
    StoreRelay relay;
    relay.urls = {"wss://first.example", "wss://good.example"};
    relay.cap = 20;
    relay.held[relay.urls[1]] = {grant};
    if (c.drips) {
      relay.drips = {relay.urls[0]};
      relay.drip = [n = 0]() mutable {
        ++n;
        return message(bytes(0x90, static_cast<std::uint8_t>(n % 251)), 31113, "d" + std::to_string(n), kNow,
                       static_cast<std::uint8_t>(n));
      };
    } else {
      relay.held[relay.urls[0]] = spread;
      relay.slow[relay.urls[0]] = c.answer_time;
    }
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    for (int poll = 1; poll <= 3; ++poll) {
      const auto start = relay.clock;
      const int before = relay.queries_of[relay.urls[0]];
      auto got = transport.poll_wraps(kNow - 172800, kNow);
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(holds(*got, "grant")) << c.name << ", poll " << poll;
      EXPECT_LE(relay.clock - start, TavrinTransport::kRelayTimeBudget) << c.name;
      if (c.drips) {
        EXPECT_EQ(relay.queries_of[relay.urls[0]] - before, 1) << "an answer that ended at its deadline ends the relay";
        EXPECT_EQ(relay.clock - start, 8s);
        EXPECT_EQ(got->stats.timed_out, 1u);
      }
    }
  }
}

// Forgeries and junk cost polls, never a message. A relay that stores
// events without checking them holds forgeries dated ahead of a grant (or
// in its own second, sent first, or in one second beyond the window), or
// sends frames we refuse unread ahead of every answer; the grant (dated
// now) and a clause dated an hour back arrive within 3 polls, the
// forgeries are passed by id rather than met again at the top of every
// poll, and no relay is asked more than its pages a poll. A relay that is
// found sending junk is asked once a poll, and once more to pass what that
// junk named.
TEST(TransportForgeries, ARunOfForgeriesOrJunkCostsPollsNeverAMessage) {
  const PubKey me = pub_of(kMachine);
  const NostrEvent grant = message(kGuardian, 31112, "grant", kNow, 0x32);
  const NostrEvent clause = message(kGuardian, 31113, "clause", kNow - 3600, 0x31);
  auto forgeries = [&](int n, auto at) {
    std::vector<NostrEvent> out;
    for (int i = 0; i < n; ++i) out.push_back(forged_wrap(me, at(i), i));
    return out;
  };
  const auto ahead = [](int) { return kNow + 600; };
  const auto one_a_second = [](int i) { return kNow + 1 + static_cast<std::uint64_t>(i); };
  const auto same_second = [](int) { return kNow; };
  const auto far_ahead = [](int) { return kNow + 10 * TavrinTransport::kMaxWrapAge; };
  const std::string junk = std::string(20000, '[') + std::string(20000, ']');  // over the marks bound
  struct Row {
    const char* name;
    std::vector<NostrEvent> held;  // on the first relay, ahead of the grant and clause
    std::size_t junk_frames = 0;   // ahead of every answer of the first relay
    bool second_relay = false;     // the grant and clause on a good relay listed after it
    // Events per answer: a relay's own cap on one answer of one second is
    // beyond what any client can page past.
    std::size_t cap = 500;
  };
  const std::vector<Row> rows = {
      {"64 forgeries ahead", forgeries(64, ahead)},
      {"1000 forgeries ahead", forgeries(1000, ahead)},
      {"1000 forgeries, one a second ahead", forgeries(1000, one_a_second)},
      {"1000 forgeries in the grant's own second", forgeries(1000, same_second), 0, false, 5000},
      {"20000 forgeries in one second far ahead", forgeries(20000, far_ahead), 0, false, 5000},
      {"junk, then a good relay", {}, 100, true},
  };
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.cap = row.cap;
    relay.urls = {"wss://lax.example"};
    relay.held[relay.urls[0]] = row.held;
    relay.junk_first[relay.urls[0]] = std::vector<std::string>(row.junk_frames, junk);
    if (row.second_relay) relay.urls.push_back("wss://good.example");
    auto& good = relay.held[relay.urls.back()];
    good.insert(good.end(), {grant, clause});
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    int arrived_at = 0;
    for (int poll = 1; poll <= 3 && !arrived_at; ++poll) {
      const int before = relay.queries_of[relay.urls[0]];
      auto got = transport.poll_wraps(kNow - 172800, kNow + 3600);
      ASSERT_TRUE(got) << row.name;
      const int asked = relay.queries_of[relay.urls[0]] - before;
      EXPECT_LE(asked, static_cast<int>(TavrinTransport::kMaxPagesPerRelay)) << row.name;
      if (row.junk_frames > 0) {
        // Once, and once more past the frames it named: junk that names
        // nothing new ends the relay's part of the poll.
        EXPECT_LE(asked, 2) << row.name << ", poll " << poll;
      }
      if (holds(*got, "grant") && holds(*got, "clause")) arrived_at = poll;
    }
    EXPECT_GT(arrived_at, 0) << row.name << ": not within 3 polls";
  }
}

// Frames that name no date: the text of a forged wrap whose signature is
// no hex, or that holds more marks than a wrap's frame may. A relay that
// stores them without checking sends them in their place by date, and each
// answer that meets them ends in junk. Messages below them, between them
// and now, and above them all arrive within the polls counted here (a step
// of the narrowing a poll), and the relay is asked no more than its pages
// in any poll.
TEST(TransportForgeries, FramesThatNameNoDateCostPollsNeverAMessage) {
  const PubKey me = pub_of(kMachine);
  auto not_hex = [](const NostrEvent& e) {
    std::string t = e.to_text();
    const auto at = t.find(R"("sig":")") + 7;
    return t.replace(at, 128, "not a signature");
  };
  auto dense = [](const NostrEvent& e) {
    NostrEvent d = e;
    d.tags.insert(d.tags.end(), 20000, std::vector<std::string>{});
    return d.to_text();
  };
  struct Row {
    const char* name;
    int count;
    std::uint64_t junk_at;  // the date the relay holds them at
    std::function<std::string(const NostrEvent&)> unread;
    std::vector<std::pair<const char*, std::uint64_t>> messages;
    int within;  // polls
  };
  const std::uint64_t now = kNow + 3600;
  const std::vector<Row> rows = {
      {"64 not hex, ahead", 64, kNow + 600, not_hex, {{"grant", kNow}, {"clause", kNow - 3600}}, 10},
      {"1000 dense, ahead", 1000, kNow + 600, dense, {{"grant", kNow}, {"clause", kNow - 3600}}, 10},
      {"1000 not hex, at the time asked", 1000, now, not_hex, {{"grant", kNow}, {"clause", kNow - 3600}}, 8},
      {"1000 not hex, between", 1000, kNow - 1800, not_hex, {{"grant", kNow}, {"clause", kNow - 3600}}, 8},
      {"64 dense, just above a message", 64, kNow + 1, dense, {{"grant", kNow}}, 20},
      {"1000 not hex, far ahead", 1000, now + TavrinTransport::kMaxWrapAge + 100, not_hex,
       {{"grant", kNow}, {"clause", kNow - 3600}}, 2},
  };
  for (const auto& row : rows) {
    StoreRelay relay;
    relay.urls = {"wss://lax.example"};
    relay.unread = row.unread;
    for (int i = 0; i < row.count; ++i) relay.unreadable[relay.urls[0]].push_back(forged_wrap(me, row.junk_at, i));
    std::uint8_t salt = 0x30;
    for (const auto& [content, at] : row.messages)
      relay.held[relay.urls[0]].push_back(message(kGuardian, 31112, content, at, salt++));
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    std::set<std::string> arrived;
    int polls = 0;
    while (arrived.size() < row.messages.size() && polls < 100) {
      ++polls;
      const int before = relay.queries;
      auto got = transport.poll_wraps(kNow - 172800, now);
      ASSERT_TRUE(got) << row.name;
      EXPECT_LE(relay.queries - before, static_cast<int>(TavrinTransport::kMaxPagesPerRelay)) << row.name;
      for (const auto& [content, at] : row.messages)
        if (holds(*got, content)) arrived.insert(content);
    }
    EXPECT_EQ(arrived.size(), row.messages.size()) << row.name << ": not within 100 polls";
    EXPECT_LE(polls, row.within) << row.name;
  }
}

// Frames refused unread in a message's own second, which a relay sends
// ahead of it (ties go by ascending id): each is passed by what it is, the
// id it names or else the hash of its bytes, so the second is read through
// and never stepped below. 100 and 1,000 of them in the second of a grant
// dated now, or an hour back, on the only relay: the grant acts within 10
// polls.
TEST(TransportForgeries, UnreadableFramesInTheMessagesOwnSecondCostPollsNeverTheMessage) {
  const PubKey me = pub_of(kMachine);
  auto not_hex = [](const NostrEvent& e) {
    std::string t = e.to_text();
    const auto at = t.find(R"("sig":")") + 7;
    return t.replace(at, 128, "not a signature");
  };
  auto no_id = [&](const NostrEvent& e) {  // names nothing: passed by the hash of its bytes
    std::string t = not_hex(e);
    const auto at = t.find(R"("id":")") + 6;
    return t.replace(at, 64, "no id");
  };
  auto dense = [](const NostrEvent& e) {
    NostrEvent d = e;
    d.tags.insert(d.tags.end(), 20000, std::vector<std::string>{});
    return d.to_text();
  };
  const struct {
    const char* name;
    std::function<std::string(const NostrEvent&)> unread;
  } forms[] = {{"not hex", not_hex}, {"naming no id", no_id}, {"dense", dense}};
  for (const auto& form : forms)
    for (const int count : {100, 1000})
      for (const std::uint64_t at : {kNow, kNow - 3600}) {
        const std::string name = std::to_string(count) + " " + form.name + ", grant at now - " + std::to_string(kNow - at);
        StoreRelay relay;
        relay.cap = 5000;
        relay.urls = {"wss://lax.example"};
        relay.unread = form.unread;
        relay.unreadable_first = true;
        for (int i = 0; i < count; ++i) relay.unreadable[relay.urls[0]].push_back(forged_wrap(me, at, i));
        relay.held[relay.urls[0]] = {message(kGuardian, 31112, "grant", at, 0x32),
                                     message(kGuardian, 31113, "clause", at - 3600, 0x31)};
        ScriptedEntropy entropy;
        StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
        EXPECT_GT(polls_until_grant(transport, relay, 10, name), 0) << name << ": no grant within 10 polls";
      }
}

// Forgeries met once are remembered, by relay, beside the wraps opened, so
// that later walks pass them unread: on the only relay, 20,000 forgeries
// dated over the next 2 hours let a grant dated now and a clause an hour
// back act within 5 polls; 100,000 over the next day, within 20, and a
// second grant within 2 polls more. No forgery is checked twice, and no
// poll checks more than 64 an answer of its pages.
TEST(TransportForgeries, ForgeriesMetOnceArePassedUnreadByLaterWalks) {
  const PubKey me = pub_of(kMachine);
  const PubKey signer = pub_of(bytes(0x77));
  auto forgery = [&](std::uint64_t at, int n) {
    NostrEvent e;
    e.pubkey = signer;
    e.created_at = at;
    e.kind = 1059;
    e.tags = {{"p", me.to_hex()}};
    e.content = "forged " + std::to_string(n);
    e.id = tavrin::crypto::event::compute_id(e);
    e.sig.bytes.fill(0x5a);
    return e;
  };
  const struct {
    int count;
    std::uint64_t over;  // seconds ahead of now they are spread over
    int within;
    int next_within;
  } cases[] = {{20000, 7200, 5, 2}, {100000, 86400, 20, 2}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.count) + " forgeries ahead";
    StoreRelay relay;
    relay.urls = {"wss://lax.example"};
    auto& held = relay.held[relay.urls[0]];
    for (int i = 0; i < c.count; ++i)
      held.push_back(forgery(kNow + 1 + static_cast<std::uint64_t>(i) * c.over / c.count, i));
    const auto rec = message(kGuardian, 31112, "grant", kNow, 0x32);
    held.push_back(rec);
    held.push_back(message(kGuardian, 31113, "clause", kNow - 3600, 0x31));
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    auto checked = [&] {
      std::size_t n = 0;
      for (const auto& [id, times] : relay.forged_found) n += static_cast<std::size_t>(times);
      return n;
    };
    auto polls_until = [&](const std::vector<std::string>& contents, int within, std::uint64_t now) {
      for (int poll = 1; poll <= within; ++poll) {
        const std::size_t before = checked();
        const int asked = relay.queries;
        auto got = transport.poll_wraps(now - 172800, now);
        EXPECT_TRUE(got) << name;
        if (!got) return 0;
        EXPECT_LE(checked() - before, tavrin::sys::relay::real::AnswerReader::kForgedRun *
                                          static_cast<std::size_t>(relay.queries - asked))
            << name;
        if (std::all_of(contents.begin(), contents.end(), [&](const std::string& s) { return holds(*got, s); }))
          return poll;
      }
      return 0;
    };
    EXPECT_GT(polls_until({"grant", "clause"}, c.within, kNow), 0) << name << ": not within " << c.within;
    held.push_back(message(kGuardian, 31112, "second grant", kNow + 20, 0x33));
    EXPECT_GT(polls_until({"second grant"}, c.next_within, kNow + 20), 0) << name << ": the next not within "
                                                                        << c.next_within;
    for (const auto& [id, times] : relay.forged_found) {
      EXPECT_EQ(times, 1) << name << ": a forgery paid for " << times << " times";
      if (times != 1) break;
    }
  }
}

// A relay that ends only some answers in junk, whatever was asked, costs
// polls, never a message: one junk answer is no date to search below, so
// the walks do not skip all above it, and a grant back among thousands of
// wraps arrives as the walk going on comes round.
TEST(TransportForgeries, JunkNowAndThenCostsPollsNeverAMessage) {
  const PubKey me = pub_of(kMachine);
  std::vector<NostrEvent> spam;  // valid signatures over junk, one a second down from now
  for (int i = 0; i < 3000; ++i)
    spam.push_back(*tavrin::crypto::event::sign_event(bytes(0x80, static_cast<std::uint8_t>(i % 251)),
                                                      kNow - static_cast<std::uint64_t>(i), 1059,
                                                      {{"p", me.to_hex()}}, "junk " + std::to_string(i)));
  const struct {
    int every;  // one answer in that many begins with junk
    std::uint64_t grant_at;
  } cases[] = {{2, kNow - 400}, {3, kNow - 400}, {5, kNow - 400}, {2, kNow - 2000}, {3, kNow - 2000}};
  for (const auto& c : cases) {
    const std::string name = "junk one answer in " + std::to_string(c.every) + ", grant " +
                             std::to_string(kNow - c.grant_at) + " s back";
    StoreRelay relay;
    relay.cap = 20;
    relay.urls = {"wss://flaky.example"};
    relay.junk_every[relay.urls[0]] = c.every;
    auto& held = relay.held[relay.urls[0]];
    held = spam;
    ScriptedEntropy entropy;
    StepCpuClock cpu{kPacedStep};
    TavrinTransport transport(relay, entropy, kMachine, pub_of(kGuardian), {}, cpu);
    for (int poll = 0; poll < 10; ++poll) ASSERT_TRUE(transport.poll_wraps(kNow - 172800, kNow)) << name;
    held.push_back(message(kGuardian, 31112, "grant", c.grant_at, 0x32));
    // The walk going on comes round at what the relay lets through: as
    // little as one answer of 20 wraps a poll.
    EXPECT_GT(polls_until_grant(transport, relay, 400, name), 0) << name << ": no grant within 400 polls";
  }
}

// Bounds forget the wraps dated oldest, not the first remembered, and a
// kept rumor is never turned into "opened to nothing": its id goes with it.
TEST(WrapMemory, ForgetsTheOldestDatedAtEitherBoundAndTheOutdated) {
  auto id = [](int n) {
    EventId e;
    e.bytes.fill(0);
    e.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    e.bytes[1] = static_cast<std::uint8_t>(n);
    return e;
  };
  WrapMemory m({.max_ids = 64, .max_kept_bytes = 10000});
  // Remembered newest first, as a walk down a relay meets them.
  for (int i = 0; i < 64; ++i) m.remember(id(i), 2000 - static_cast<std::uint64_t>(i), {});
  EXPECT_EQ(m.size(), 64u);
  m.remember(id(500), 2001, {});
  EXPECT_LE(m.size(), 64u);
  EXPECT_TRUE(m.seen(id(0))) << "remembered first, dated newest";
  EXPECT_TRUE(m.seen(id(500)));
  EXPECT_FALSE(m.seen(id(63))) << "dated oldest";
  EXPECT_FALSE(m.recall(id(63)));

  m.forget_before(2000 - 10);
  EXPECT_FALSE(m.seen(id(11)));
  EXPECT_TRUE(m.seen(id(10)));

  // Rumor text is bounded on its own; wraps holding nothing cost none of it.
  WrapMemory big({.max_ids = 64, .max_kept_bytes = 10000});
  Unwrapped u;
  u.rumor.content.assign(3000, 'x');
  for (int i = 0; i < 3; ++i) big.remember(id(i), 100 + static_cast<std::uint64_t>(i), {u});
  for (int i = 10; i < 40; ++i) big.remember(id(i), 50, {});
  const std::size_t three = big.rumor_bytes();
  big.remember(id(3), 103, {u});
  EXPECT_LE(big.rumor_bytes(), 10000u);
  EXPECT_EQ(big.rumor_bytes(), three);
  EXPECT_FALSE(big.recall(id(0))) << "a kept rumor pushed out is forgotten, id and all";
  for (int i = 10; i < 40; ++i) EXPECT_TRUE(big.seen(id(i)));
  big.remember(id(4), 110, {u});
  EXPECT_FALSE(big.seen(id(1))) << "the kept rumor dated oldest goes first";
  EXPECT_TRUE(big.seen(id(3)));
  ASSERT_TRUE(big.recall(id(4)));
  ASSERT_TRUE(big.recall(id(4))->opened);
  EXPECT_EQ(big.recall(id(4))->opened->rumor.content.size(), u.rumor.content.size());
  // Too big to keep at all: not remembered, so it is opened again.
  u.rumor.content.assign(10001, 'y');
  big.remember(id(7), 120, {u});
  EXPECT_FALSE(big.seen(id(7)));
  EXPECT_TRUE(big.recall(id(4)));
}

NostrEvent curator_event(const Bytes32& author, std::string d, Tags entries, std::uint64_t at = 500) {
  Tags tags = {{"d", std::move(d)}, {"L", "app.tavrin.web"}};
  tags.insert(tags.end(), entries.begin(), entries.end());
  return *tavrin::crypto::event::sign_event(author, at, 30100, std::move(tags), "");
}

TEST_F(TransportTest, CuratorListsOnlyFromTheCuratorsAskedFor) {
  const Bytes32 kCurA = bytes(0x61), kCurB = bytes(0x62), kEvil = bytes(0x66);
  const PubKey a = pub_of(kCurA), b = pub_of(kCurB);

  NostrEvent good_a = curator_event(kCurA, "kids", {{"r", "kids.example", "kid-safe"}});
  NostrEvent good_b = curator_event(kCurB, "", {{"r", "bad.example", "block"}}, 700);
  // Signed correctly, but by a key nobody asked for: it would unblock sites.
  NostrEvent self_signed = curator_event(kEvil, "kids", {{"r", "casino.example", "kid-safe"}});
  NostrEvent forged_sig = curator_event(kCurA, "forged", {{"r", "x.example", "kid-safe"}});
  forged_sig.sig = self_signed.sig;
  NostrEvent changed = good_a;
  changed.tags.push_back({"r", "added.example", "kid-safe"});  // id no longer matches
  NostrEvent unlabelled = *tavrin::crypto::event::sign_event(kCurA, 500, 30100, {{"d", "u"}}, "");
  NostrEvent other_kind = *tavrin::crypto::event::sign_event(kCurA, 500, 30101, {{"L", "app.tavrin.web"}}, "");

  relay.answers.push_back(
      std::vector<NostrEvent>{self_signed, good_a, forged_sig, changed, unlabelled, other_kind, good_b});
  const std::vector<PubKey> asked = {a, b};
  auto got = transport.poll_curator_lists(asked, 100);
  ASSERT_TRUE(got);
  const std::vector<FetchedCuratorList> expected = {
      {"kids", {a.to_hex(), {{"kids.example", tavrin::content::Rating::kid_safe()}}}, a, 500},
      {"", {b.to_hex(), {{"bad.example", tavrin::content::Rating::block()}}}, b, 700},
  };
  EXPECT_EQ(*got, expected);

  ASSERT_EQ(relay.queries.size(), 1u);
  Filter f;
  f.kinds = {30100};
  f.authors = asked;
  f.since = 100;
  EXPECT_EQ(relay.queries[0], f);

  // Nobody asked for: no query at all (an empty author list matches anyone).
  auto none = transport.poll_curator_lists({}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(relay.queries.size(), 1u);
}

TEST_F(TransportTest, PairOffersAcceptUnsignedRumors) {
  const PubKey me = transport.machine_pubkey();
  const std::string token(32, 'A');
  Rumor offer{std::nullopt, pub_of(kGuardian), kNow, 31117, {},
              R"({"token":")" + token + R"(","relays":["ws://plain","wss://r.example"],"ts":7})", std::nullopt};
  Rumor bad_offer = offer;
  bad_offer.content = R"({"token":"short","relays":["wss://r.example"],"ts":7})";
  Rumor wrong_kind = offer;
  wrong_kind.kind = 31112;
  relay.answers.push_back(std::vector<NostrEvent>{gift(offer, kGuardian, me, kNow), gift(bad_offer, kGuardian, me, kNow),
                                                  gift(wrong_kind, kGuardian, me, kNow)});
  auto got = transport.poll_pair_offers(10, kNow);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].author, pub_of(kGuardian));
  EXPECT_EQ((*got)[0].offer.token, std::string(32, 'a'));
  EXPECT_EQ((*got)[0].offer.relays, std::vector<std::string>{"wss://r.example"});
  EXPECT_EQ(relay.queries.at(0).kinds, std::vector<std::uint16_t>{1059});
}

TEST(TransportDeathTest, InvalidMachineSecretStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRelay relay;
  ScriptedEntropy entropy;
  EXPECT_DEATH(TavrinTransport(relay, entropy, Bytes32{}, pub_of(kGuardian)), "valid machine secret: BadSecretKey");
}

}  // namespace

