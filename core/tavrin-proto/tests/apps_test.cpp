/*
 * Tests the GrantApps clause. from_value reads a parsed value and checks the version. from_text
 * rejects duplicate keys at any depth but does not check v. effective_at folds the holds in force
 * at a given time into the blocked and allowed lists and leaves the clause unchanged. Edge cases
 * cover the hold horizon, saturation near the top of uint64, the 64-hold cap and paused clauses.
 */
#include <gtest/gtest.h>

#include <limits>

#include "outcome.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/apps.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;
using testing::matches;
using testing::outcome;
using testing::Row;

TEST(GrantApps, ReaderTable) {
  const Row rows[] = {
      {"minimal", R"({"v":1,"posture":"allowlist","issuedAt":5})", "ok"},
      {"full", R"({"v":1,"posture":"blocklist","blocked":["a"],"allowed":["b"],"paused":null,"holds":[{"pkg":"a","state":"allowed","untilUnix":9}],"askFirst":["c"],"issuedAt":5})",
       "ok"},
      {"array form", R"([1,"allowlist",[],[],null,[],[],5])", "ok"},
      {"short array form", R"([1,"allowlist",[],[]])",
       "bad params: invalid length 4, expected struct GrantApps with 8 elements"},
      {"extra key", R"({"v":1,"posture":"allowlist","issuedAt":5,"theme":"dark"})", "ok"},
      {"version 2", R"({"v":2,"posture":"allowlist","issuedAt":5})", "unsupported version: 2"},
      {"posture capitalised", R"({"v":1,"posture":"Allowlist","issuedAt":5})",
       "bad params: unknown variant `Allowlist`, expected `blocklist` or `allowlist`"},
      {"no issuedAt", R"({"v":1,"posture":"allowlist"})", "bad params: missing field `issuedAt`"},
      {"blocked null", R"({"v":1,"posture":"allowlist","blocked":null,"issuedAt":5})",
       "bad params: invalid type: null, expected a sequence"},
      {"hold state unknown", R"({"v":1,"posture":"allowlist","holds":[{"pkg":"a","state":"open","untilUnix":1}],"issuedAt":5})",
       "bad params: unknown variant `open`, expected `allowed` or `blocked`"},
      {"hold without untilUnix", R"({"v":1,"posture":"allowlist","holds":[{"pkg":"a","state":"allowed"}],"issuedAt":5})",
       "bad params: missing field `untilUnix`"},
  };
  // parse_value(...).value() assumes the row text is well-formed JSON, so every row must parse as
  // a value.
  for (const auto& row : rows) {
    auto value = json::parse_value(row.text).value();
    EXPECT_TRUE(matches(outcome(GrantApps::from_value(value)), row.want)) << row.name;
  }
  // Omitted lists default to empty, and an omitted paused reads as not paused.
  auto minimal = GrantApps::from_value(json::parse_value(R"({"v":1,"posture":"allowlist","issuedAt":5})").value()).value();
  EXPECT_TRUE(minimal.blocked.empty() && minimal.allowed.empty() && minimal.holds.empty() && minimal.ask_first.empty());
  EXPECT_FALSE(minimal.is_paused());
}

TEST(GrantApps, TextReaderRefusesDuplicatesAndSkipsTheVersion) {
  // The text reader passes v = 2 through, which from_value would refuse.
  EXPECT_EQ(outcome(GrantApps::from_text(R"({"v":2,"posture":"allowlist","issuedAt":5})")), "ok");
  EXPECT_EQ(outcome(GrantApps::from_text(R"({"v":1,"posture":"allowlist","issuedAt":5,"issuedAt":6})")),
            "json: duplicate field `issuedAt`");
  // A duplicate key inside a nested hold is refused too, not only at the top level.
  EXPECT_EQ(outcome(GrantApps::from_text(R"({"v":1,"posture":"allowlist","holds":[{"pkg":"a","pkg":"b","state":"allowed","untilUnix":1}],"issuedAt":5})")),
            "json: duplicate field `pkg`");
}

AppHold hold(std::string pkg, HoldState s, std::uint64_t until) { return AppHold{std::move(pkg), s, until}; }

// Each clause gets ask_first = {"ask"}, so every row can check that effective_at passes it through
// untouched. issued defaults to 1000.
GrantApps clause(AppPosture posture, std::vector<std::string> blocked, std::vector<std::string> allowed,
                 std::vector<AppHold> holds, std::uint64_t issued = 1000) {
  GrantApps g;
  g.posture = posture;
  g.blocked = std::move(blocked);
  g.allowed = std::move(allowed);
  g.holds = std::move(holds);
  g.ask_first = {"ask"};
  g.issued_at = issued;
  return g;
}

using L = std::vector<std::string>;

TEST(GrantApps, EffectiveAt) {
  const auto A = AppPosture::Allowlist;
  const auto B = AppPosture::Blocklist;
  const auto allowed = HoldState::Allowed;
  const auto blocked = HoldState::Blocked;
  struct {
    const char* name;
    GrantApps g;
    std::uint64_t now;
    L want_blocked;
    L want_allowed;
  } rows[] = {
      {"blocked hold removes every copy", clause(A, {}, {"a", "b", "a"}, {hold("a", blocked, 2000)}), 1500, {}, {"b"}},
      {"allowed hold adds no duplicate", clause(A, {}, {"a"}, {hold("a", allowed, 2000)}), 1500, {}, {"a"}},
      {"allowed hold appends", clause(A, {}, {"a"}, {hold("c", allowed, 2000)}), 1500, {}, {"a", "c"}},
      {"until equal to now is not in force", clause(A, {}, {"a"}, {hold("a", blocked, 1500)}), 1500, {}, {"a"}},
      {"one second earlier it is", clause(A, {}, {"a"}, {hold("a", blocked, 1500)}), 1499, {}, {}},
      {"until issuedAt + 86400 applies", clause(A, {}, {"a"}, {hold("a", blocked, 1000 + 86400)}), 1000 + 86399, {}, {}},
      {"until issuedAt + 86401 never applies", clause(A, {}, {"a"}, {hold("a", blocked, 1000 + 86401)}), 0, {}, {"a"}},
      {"blocklist allowed hold on a package not blocked", clause(B, {"x"}, {"a"}, {hold("a", allowed, 2000)}), 1500,
       {"x"}, {"a"}},
      {"blocklist blocked hold adds", clause(B, {"x"}, {}, {hold("y", blocked, 2000), hold("x", blocked, 2000)}), 1500,
       {"x", "y"}, {}},
      {"later hold decides", clause(A, {}, {}, {hold("a", blocked, 2000), hold("a", allowed, 2000)}), 1500, {}, {"a"}},
  };
  for (auto& row : rows) {
    auto e = row.g.effective_at(row.now);
    EXPECT_EQ(e.blocked, row.want_blocked) << row.name;
    EXPECT_EQ(e.allowed, row.want_allowed) << row.name;
    EXPECT_TRUE(e.holds.empty()) << row.name;
    EXPECT_EQ(e.ask_first, L{"ask"}) << row.name;
    // Checks that effective_at left the clause's own holds in place.
    EXPECT_EQ(row.g.holds.empty(), false) << row.name;  // the clause itself is untouched
  }
}

// A paused clause ignores holds entirely: the hold blocking "a" has no effect and "a" stays
// allowed.
TEST(GrantApps, PausedClauseKeepsItsListsAndDropsHolds) {
  auto g = clause(AppPosture::Allowlist, {"b"}, {"a"}, {hold("a", HoldState::Blocked, 2000)});
  g.paused = true;
  auto e = g.effective_at(1500);
  EXPECT_EQ(e.allowed, L{"a"});
  EXPECT_EQ(e.blocked, L{"b"});
  EXPECT_TRUE(e.holds.empty());
}

// issuedAt max-10 plus the horizon would overflow, so the horizon saturates at max. The hold until
// max then applies at max-1.
TEST(GrantApps, HorizonSaturatesNearTheTopOfTime) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  auto g = clause(AppPosture::Allowlist, {}, {"a"}, {hold("a", HoldState::Blocked, max)}, max - 10);
  EXPECT_EQ(g.effective_at(max - 1).allowed, L{});
}

// 71 holds are given, but the expired one is not counted. Of the 70 in force, only p0 through p63
// are applied, in list order.
TEST(GrantApps, OnlyTheFirst64HoldsInForceApply) {
  std::vector<AppHold> holds;
  holds.push_back(hold("expired", HoldState::Allowed, 10));  // not in force: does not count
  for (int i = 0; i < 70; ++i) holds.push_back(hold("p" + std::to_string(i), HoldState::Allowed, 2000));
  auto e = clause(AppPosture::Allowlist, {}, {}, holds).effective_at(1500);
  ASSERT_EQ(e.allowed.size(), 64u);
  EXPECT_EQ(e.allowed.front(), "p0");
  EXPECT_EQ(e.allowed.back(), "p63");
}

// push_unique appends only a value not already present.
TEST(GrantApps, PushUnique) {
  L l{"a"};
  apps::push_unique(l, "a");
  apps::push_unique(l, "b");
  EXPECT_EQ(l, (L{"a", "b"}));
}

}  // namespace
}  // namespace tavrin::proto
