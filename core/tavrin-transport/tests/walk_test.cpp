#include "tavrin/transport/walk.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "tavrin/crypto/event_sig.hpp"

namespace {

using namespace tavrin::transport;
using tavrin::crypto::Bytes32;
using tavrin::sys::relay::Filter;
using tavrin::sys::relay::Page;
using tavrin::sys::relay::PageOptions;

constexpr std::uint64_t kNow = 1'750'000'000;

// Answers each page with the next scripted answer, cut to the filter, and
// records what was asked. An answer's page may say how it ended and what it
// cost the line (`ends`, in the same order; none: at its EOSE, uncounted).
class ScriptedRelay final : public tavrin::sys::relay::RelayTransport {
 public:
  struct End {
    bool timed_out = false;
    bool closed = false;
    std::size_t bytes = 0;
  };
  std::deque<std::vector<NostrEvent>> answers;
  std::deque<End> ends;
  std::vector<Filter> asked;
  std::vector<std::pair<std::string, tavrin::sys::relay::PublishOutcome>> publish(const NostrEvent&) override {
    return {};
  }
  std::expected<std::vector<NostrEvent>, tavrin::sys::relay::RelayIoError> query(const Filter&) override {
    return std::vector<NostrEvent>{};
  }
  std::expected<Page, tavrin::sys::relay::RelayIoError> query_page(const std::string&, const Filter& f,
                                                                   const PageOptions& options) override {
    asked.push_back(f);
    Page page;
    if (answers.empty()) return page;
    for (auto& e : answers.front())
      if (f.matches(e)) {
        if (!options.stream) page.events.emplace_back(e);
        else if (!options.stream(tavrin::sys::relay::CheckedEvent(e))) break;
      }
    answers.pop_front();
    if (!ends.empty()) {
      page.timed_out = ends.front().timed_out;
      page.closed = ends.front().closed;
      page.bytes = ends.front().bytes;
      ends.pop_front();
    }
    return page;
  }
  // NIP-45 COUNT, answered by `counting` where set; each filter asked.
  std::function<std::optional<std::uint64_t>(const Filter&)> counting;
  std::vector<Filter> counted;
  std::expected<std::optional<std::uint64_t>, tavrin::sys::relay::RelayIoError> count(
      const std::string&, const Filter& f, std::chrono::steady_clock::time_point) override {
    counted.push_back(f);
    return counting ? counting(f) : std::nullopt;
  }
  std::vector<std::string> relays() const override { return {"wss://r.example"}; }
};

class StepClock final : public CpuClock {
 public:
  std::chrono::nanoseconds now() const override { return at_ += std::chrono::microseconds(100); }

 private:
  mutable std::chrono::nanoseconds at_{};
};

// Events signed over junk at `at`, addressed to `to`: they open to nothing.
std::vector<NostrEvent> junk(const PubKey& to, std::uint64_t at, int count) {
  std::vector<NostrEvent> out;
  for (int i = 0; i < count; ++i) {
    Bytes32 who;
    who.fill(static_cast<std::uint8_t>(0x40 + i % 100));
    out.push_back(*tavrin::crypto::event::sign_event(who, at, 1059, {{"p", to.to_hex()}}, "junk " + std::to_string(i)));
  }
  return out;
}

struct WalkTest : ::testing::Test {
  ScriptedRelay relay;
  StepClock cpu;
  WrapMemory memory, passed;
  Bytes32 machine_secret = [] {
    Bytes32 b;
    b.fill(0x11);
    b[0] = 0x01;
    return b;
  }();
  Bytes32 relay_key{};
  walk::PollShared poll;
  walk::RelayMarks marks;

  void SetUp() override {
    poll.since = kNow - 172800;
    poll.now = kNow;
    poll.latest = kNow + 172800;
    poll.max_age = 172800;
    poll.machine = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(machine_secret));
    poll.machine_secret = &machine_secret;
    poll.relay_key = &relay_key;
    poll.relay = &relay;
    poll.cpu = &cpu;
    poll.memory = &memory;
    poll.passed = &passed;
  }
  walk::End walk_from(walk::Mark from, std::size_t pages = 16) {
    auto end = walk::RelayWalk(poll, "wss://r.example", marks,
                               {std::move(from), pages, std::chrono::seconds(1),
                                std::chrono::steady_clock::time_point::max()})
                   .run();
    EXPECT_TRUE(end);
    return end ? *end : walk::End{};
  }
};

// The walk from the newest opens nothing dated past a few minutes ahead of
// now and goes on from there, with a limit; a page of as many as asked,
// all of one second, is followed by that second alone; an answer with
// fewer than the relay has given in full holds all there was, and the walk
// ends there.
TEST_F(WalkTest, OpensTheBandAboutNowFirstReadsAFullSecondAloneAndStopsAtAWholeAnswer) {
  relay.answers.push_back(junk(poll.machine, kNow + 3600, 50));
  relay.answers.push_back(junk(poll.machine, kNow - 10, walk::kPageLimit));
  relay.answers.push_back(junk(poll.machine, kNow - 10, 1200));
  relay.answers.push_back(junk(poll.machine, kNow - 20, 30));
  const auto end = walk_from({});
  ASSERT_EQ(relay.asked.size(), 4u);
  EXPECT_FALSE(relay.asked[0].until);
  EXPECT_EQ(relay.asked[0].limit, walk::kPageLimit);
  EXPECT_EQ(relay.asked[1].until, kNow + walk::kClockSlack);
  EXPECT_EQ(relay.asked[2].since, kNow - 10);
  EXPECT_EQ(relay.asked[2].until, kNow - 10);
  EXPECT_EQ(relay.asked[2].limit, walk::kSecondLimit);
  EXPECT_EQ(relay.asked[3].until, kNow - 11);
  EXPECT_EQ(relay.asked[3].limit, walk::kPageLimit);
  EXPECT_EQ(marks.full, walk::kPageLimit);
  EXPECT_FALSE(end.resume.until) << "the whole window was met";
  EXPECT_TRUE(end.skipped);
  EXPECT_EQ(end.opened, 1230u);
}

// Spent budget leaves a mark at the newest wrap not opened, with the ids of
// that second dealt with, and the walk going on starts there.
TEST_F(WalkTest, ABudgetSpentLeavesAMarkAtTheNewestWrapNotOpened) {
  relay.answers.push_back(junk(poll.machine, kNow - 10, 20000));
  auto end = walk::RelayWalk(poll, "wss://r.example", marks,
                             {{}, 16, std::chrono::milliseconds(10), std::chrono::steady_clock::time_point::max()})
                 .run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->resume.until, kNow - 10);
  EXPECT_EQ(end->resume.done.size(), end->opened);
  EXPECT_LT(end->opened, 200u);
  relay.answers.push_back(junk(poll.machine, kNow - 10, 300));
  const std::size_t before = relay.asked.size();
  const auto next = walk_from(end->resume);
  ASSERT_GT(relay.asked.size(), before);
  EXPECT_EQ(relay.asked[before].until, kNow - 10);
  EXPECT_EQ(next.opened, 300 - end->opened);
}

// A relay that has answered in full once and then ends a large answer
// early, saying it sent all, is read on below it: only a small answer ends
// the walk, so a relay cutting its answers on a budget of its own never
// leaves what lies below unread.
TEST_F(WalkTest, ALargeAnswerCutShortByTheRelayIsReadOnBelow) {
  const auto spread = [&](std::uint64_t top, int seconds, int each) {
    std::vector<NostrEvent> out;
    for (int s = 0; s < seconds; ++s)
      for (auto& e : junk(poll.machine, top - static_cast<std::uint64_t>(s), each)) out.push_back(std::move(e));
    return out;
  };
  relay.answers.push_back(spread(kNow - 1, 100, 10));   // as many as asked
  relay.answers.push_back(spread(kNow - 101, 60, 10));  // 600, then the relay's "that is all"
  relay.answers.push_back(spread(kNow - 201, 5, 10));
  const auto end = walk_from({});
  ASSERT_GE(relay.asked.size(), 3u);
  EXPECT_EQ(relay.asked[2].until, kNow - 160) << "again from the oldest second given";
  EXPECT_EQ(end.opened, 1650u);
  EXPECT_FALSE(end.resume.until);
}

// How an answer ended decides where the walk goes next: one that the
// relay ended with EOSE on a budget of bytes of its own (fewer wraps than
// asked, but more bytes than an answer it sent in full) is read on below;
// one the relay cut by closing the connection is read on below where it
// stopped; a read of one second alone that was cut passes that second.
TEST_F(WalkTest, AnAnswerCutShortIsReadOnBelowWhereItStopped) {
  const struct {
    const char* name;
    ScriptedRelay::End second;  // how the second answer ended
    bool alone;                 // the second answer is of one second
    std::uint64_t next_until;   // the "until" asked next
  } cases[] = {
      {"EOSE past the bytes of a full answer", {false, false, 2'000'000}, false, kNow - 120},
      {"the connection closed", {true, true, 4000}, false, kNow - 120},
      {"a second alone, the connection closed", {true, true, 4000}, true, kNow - 101},
  };
  for (const auto& c : cases) {
    relay = ScriptedRelay{};
    marks = walk::RelayMarks{};
    std::vector<NostrEvent> full;
    for (int s = 0; s < 100; ++s)
      for (auto& e : junk(poll.machine, kNow - 1 - static_cast<std::uint64_t>(s), 10)) full.push_back(std::move(e));
    relay.answers.push_back(full);
    relay.ends.push_back({false, false, 1'000'000});
    // Below the full answer: one second (its oldest, read alone), or 30
    // wraps down to two minutes back.
    std::vector<NostrEvent> second;
    if (c.alone) {
      relay.answers.push_back(junk(poll.machine, kNow - 100, walk::kPageLimit));  // the full answer's oldest second
      relay.ends.push_back({});
      second = junk(poll.machine, kNow - 100, static_cast<int>(walk::kPageLimit) + 40);
      second.erase(second.begin(), second.begin() + static_cast<long>(walk::kPageLimit));  // 40 not sent before
    } else {
      for (int s = 0; s < 3; ++s)
        for (auto& e : junk(poll.machine, kNow - 101 - 9 * static_cast<std::uint64_t>(s) - (s == 2 ? 1 : 0), 10))
          second.push_back(std::move(e));
    }
    relay.answers.push_back(second);
    relay.ends.push_back(c.second);
    relay.answers.push_back(junk(poll.machine, kNow - 3600, 1));
    relay.ends.push_back({false, false, 500});
    walk_from({});
    const std::size_t next = c.alone ? 3 : 2;
    ASSERT_GT(relay.asked.size(), next) << c.name << ": the walk ended at the cut answer";
    EXPECT_EQ(relay.asked[next].until, c.next_until) << c.name;
    if (c.alone) {
      EXPECT_EQ(relay.asked[next - 1].since, kNow - 100) << c.name;
    }
  }
}

}  // namespace

namespace {

// A relay's count may leave unread again only what the walk dealt with:
// where a walk going on ran out of budget inside an answer, the wraps it
// left are in the span that answer read, and the next walk going on, from
// the newest of them, opens every one whatever the relay counts (here
// truthfully, and as the relay would count the span read).
TEST_F(WalkTest, ACountNeverPassesWrapsLeftForWantOfBudget) {
  const struct {
    const char* name;
    int seconds, each;  // the answer: `each` wraps a second, newest first
    std::uint64_t top;
  } rows[] = {
      {"a full answer of 30 seconds", 30, 10, kNow - 1},
      {"a whole answer of 9 seconds", 9, 10, kNow - 100},
  };
  for (const auto& row : rows) {
    relay = ScriptedRelay{};
    marks = walk::RelayMarks{};
    marks.full = walk::kPageLimit;
    std::vector<NostrEvent> held;
    for (int s = 0; s < row.seconds; ++s)
      for (auto& e : junk(poll.machine, row.top - static_cast<std::uint64_t>(s), row.each)) held.push_back(std::move(e));
    relay.counting = [&](const Filter& f) {
      std::uint64_t n = 0;
      for (const auto& e : held) n += f.matches(e);
      return std::optional<std::uint64_t>{n};
    };
    const std::size_t total = held.size();
    relay.answers.push_back(held);
    auto first = walk::RelayWalk(poll, "wss://r.example", marks,
                                 {walk::Mark{row.top, {}, false, {}}, 16, std::chrono::milliseconds(4),
                                  std::chrono::steady_clock::time_point::max()})
                     .run();
    ASSERT_TRUE(first) << row.name;
    ASSERT_LT(first->opened, total / 2) << row.name << ": the budget should run out inside the answer";
    ASSERT_TRUE(first->resume.until) << row.name;
    for (int i = 0; i < 4; ++i) relay.answers.push_back(held);
    poll.now += 60;
    const auto next = walk_from(first->resume);
    EXPECT_EQ(first->opened + next.opened, total)
        << row.name << ": " << relay.counted.size() << " counts, " << relay.asked.size() << " answers";
  }
}

// A span whose count moved is read down to its oldest second with the
// "since" raised there: nothing new coming of it says nothing of what lies
// below, which the walk goes on to read, whether or not the relay has ever
// answered a page in full.
TEST_F(WalkTest, ASpanWhoseCountMovedIsReadAndTheWalkGoesOnBelowIt) {
  for (const std::uint64_t full : {std::uint64_t{0}, walk::kPageLimit}) {
    relay = ScriptedRelay{};
    marks = walk::RelayMarks{};
    marks.full = full;
    const std::uint64_t top = kNow - 1000 - full;
    std::vector<NostrEvent> held;
    for (int s = 0; s < 6; ++s)
      for (auto& e : junk(poll.machine, top - static_cast<std::uint64_t>(2 * s), 1)) held.push_back(std::move(e));
    for (auto& e : junk(poll.machine, top - 30, 5)) held.push_back(std::move(e));
    // Read whole once with 5 of its 6 wraps; one more came since.
    marks.counted[top] = walk::Counted{top - 10, 5, poll.now};
    relay.counting = [&](const Filter& f) {
      std::uint64_t n = 0;
      for (const auto& e : held) n += f.matches(e);
      return std::optional<std::uint64_t>{n};
    };
    for (int i = 0; i < 8; ++i) relay.answers.push_back(held);
    const auto end = walk_from(walk::Mark{top, {}, false, {}});
    EXPECT_EQ(end.opened, held.size()) << "full " << full << ": " << relay.asked.size() << " answers";
  }
}

}  // namespace
