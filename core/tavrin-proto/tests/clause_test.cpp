/*
 * Tests the clause payloads and the bodies carried inside them, plus the release and usage sync
 * payloads. Most tables read text through from_json. These check version refusal, duplicate keys,
 * required fields, array forms, and exact round trips back to the same text. Gift and stand-down
 * bodies are read with json::from_text and reported with the same "json: " prefix.
 */
#include <gtest/gtest.h>

#include "outcome.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/clause.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/proto/usage_sync.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;
using testing::matches;
using testing::outcome;
using testing::Row;

// 64 lowercase hex characters, the form PubKey accepts for subject and machine.
const std::string kS(64, '5');

// Each ClauseKind enumerator's number must match its word's position here. Reordering the enum or
// the wire words fails this test.
TEST(ClauseKinds, WordsInOrder) {
  const char* words[] = {"schedule", "budget",  "content", "apps",        "learning",  "apprules", "tethering",
                         "update",   "lifeline", "buckets", "gift",        "maintenance", "standdown", "listening",
                         "alwaysavailable"};
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(clause::wire(static_cast<ClauseKind>(i)), words[i]);
    EXPECT_EQ(clause::parse_kind(words[i]).value(), static_cast<ClauseKind>(i));
  }
}

TEST(ClausePayload, ReaderTable) {
  // Shows that subject may be absent or null, body may be null, and the array form has five
  // elements.
  const Row rows[] = {
      {"with subject", R"({"v":1,"kind":"schedule","subject":")" + kS + R"(","issuedAt":5,"body":{"x":1}})", "ok"},
      {"without subject", R"({"v":1,"kind":"apps","issuedAt":5,"body":{}})", "ok"},
      {"null subject", R"({"v":1,"kind":"apps","subject":null,"issuedAt":5,"body":{}})", "ok"},
      {"null body", R"({"v":1,"kind":"gift","issuedAt":5,"body":null})", "ok"},
      {"array form", R"([1,"budget",null,5,[1,2]])", "ok"},
      {"extra key", R"({"v":1,"kind":"apps","issuedAt":5,"body":{},"sig":"x"})", "ok"},
      {"version 2", R"({"v":2,"kind":"apps","issuedAt":5,"body":{}})", "unsupported version: 2"},
      {"no body", R"({"v":1,"kind":"apps","issuedAt":5})", "json: missing field `body`"},
      {"kind twice", R"({"v":1,"kind":"apps","kind":"budget","issuedAt":5,"body":{}})", "json: duplicate field `kind`"},
      {"kind capitalised", R"({"v":1,"kind":"Schedule","issuedAt":5,"body":{}})", "json: unknown variant `Schedule`*"},
      {"unknown kind", R"({"v":1,"kind":"bedtime","issuedAt":5,"body":{}})", "json: unknown variant `bedtime`*"},
      {"upper-case subject", R"({"v":1,"kind":"apps","subject":")" + std::string(64, 'A') + R"(","issuedAt":5,"body":{}})",
       "json: non-lowercase-hex character"},
      {"negative issuedAt", R"({"v":1,"kind":"apps","issuedAt":-5,"body":{}})", "json: invalid value: integer `-5`*"},
  };
  for (const auto& row : rows) EXPECT_TRUE(matches(outcome(ClausePayload::from_json(row.text)), row.want)) << row.name;

  // The duplicate "b" sits inside the body, which is read as a generic value. The text reader
  // refuses duplicates only in the record's own keys.
  auto c = ClausePayload::from_json(R"({"v":1,"kind":"schedule","subject":")" + kS +
                                    R"(","issuedAt":5,"body":{"b":1,"b":2}})")
               .value();
  EXPECT_EQ(c.kind, ClauseKind::Schedule);
  EXPECT_EQ(c.subject->to_hex(), kS);
  EXPECT_EQ(c.issued_at, 5u);
  EXPECT_EQ(json::dump(c.body), R"({"b":2})");  // a body is a generic value: the last key wins
  // Writing and reading back gives an equal payload, subject and body included.
  EXPECT_EQ(ClausePayload::from_json(c.to_json()).value(), c);
  // A null subject reads as an empty optional.
  EXPECT_FALSE(ClausePayload::from_json(R"({"v":1,"kind":"gift","issuedAt":5,"body":null})").value().subject);
}

TEST(GiftAndStandDownBodies, ReaderTable) {
  const Row gifts[] = {
      {"gift", R"({"v":1,"issuedAt":5,"id":"g1","minutes":30,"expiresAt":9,"groupId":"games"})", "ok"},
      {"gift without groupId", R"({"v":1,"issuedAt":5,"id":"g1","minutes":0,"expiresAt":9})", "ok"},
      {"gift version not checked", R"({"v":7,"issuedAt":5,"id":"g1","minutes":1,"expiresAt":9})", "ok"},
      {"gift 70000 minutes", R"({"v":1,"issuedAt":5,"id":"g1","minutes":70000,"expiresAt":9})",
       "json: invalid value: integer `70000`, expected u16"},
      {"gift -5 minutes", R"({"v":1,"issuedAt":5,"id":"g1","minutes":-5,"expiresAt":9})",
       "json: invalid value: integer `-5`, expected u16"},
      {"gift minutes twice", R"({"v":1,"issuedAt":5,"id":"g1","minutes":1,"minutes":2,"expiresAt":9})",
       "json: duplicate field `minutes`"},
  };
  for (const auto& row : gifts) {
    auto r = json::from_text<GiftBody>(row.text);
    std::string got = r ? "ok" : "json: " + r.error().message;
    EXPECT_TRUE(matches(got, row.want)) << row.name;
  }
  // Without groupId the optional group_id stays empty.
  EXPECT_FALSE(json::from_text<GiftBody>(R"({"v":1,"issuedAt":5,"id":"g","minutes":1,"expiresAt":9})")->group_id);

  const Row stands[] = {
      {"standdown", R"({"v":1,"issuedAt":5,"id":"s1","expiresAt":9,"graceSecs":30})", "ok"},
      {"array form", R"([1,5,"s1",9,30])", "ok"},
      {"no graceSecs", R"({"v":1,"issuedAt":5,"id":"s1","expiresAt":9})", "json: missing field `graceSecs`"},
  };
  for (const auto& row : stands) {
    auto r = json::from_text<StandDownBody>(row.text);
    std::string got = r ? "ok" : "json: " + r.error().message;
    EXPECT_TRUE(matches(got, row.want)) << row.name;
  }
}

// grace_secs() maps 0 to 60, keeps 1 through 600 as given, and caps larger values at 600.
TEST(StandDownBody, GracePeriodIsBetweenOneAndSixHundredSeconds) {
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {{0, 60}, {1, 1}, {30, 30}, {600, 600}, {601, 600}, {5000, 600}};
  for (auto [raw, want] : rows) {
    StandDownBody s;
    s.raw_grace_secs = raw;
    EXPECT_EQ(s.grace_secs(), want) << raw;
  }
}

TEST(ReleasePayload, ReaderTable) {
  const Row rows[] = {
      {"release", R"({"v":1,"machine":")" + kS + R"(","issuedAt":5})", "ok"},
      {"array form", R"([1,")" + kS + R"(",5])", "ok"},
      {"extra key", R"({"v":1,"machine":")" + kS + R"(","issuedAt":5,"why":"moving"})", "ok"},
      {"version 2", R"({"v":2,"machine":")" + kS + R"(","issuedAt":5})", "unsupported version: 2"},
      {"short machine", R"({"v":1,"machine":"abc","issuedAt":5})", "json: incorrect hex length"},
      {"no issuedAt", R"({"v":1,"machine":")" + kS + R"("})", "json: missing field `issuedAt`"},
      {"machine twice", R"({"v":1,"machine":")" + kS + R"(","machine":")" + kS + R"(","issuedAt":5})",
       "json: duplicate field `machine`"},
  };
  for (const auto& row : rows) EXPECT_TRUE(matches(outcome(ReleasePayload::from_json(row.text)), row.want)) << row.name;
  auto r = ReleasePayload::from_json(rows[0].text).value();
  // The written text equals the input byte for byte, so key order and number format are stable.
  EXPECT_EQ(r.to_json(), rows[0].text);
}

TEST(UsageSyncPayload, ReaderTable) {
  // The five required keys. Rows add optionals or faults after them, and closing with "}" makes
  // the minimal payload.
  const std::string head = R"({"v":1,"subject":")" + kS + R"(","ts":50,"dayKey":"2026-12-15","spentElsewhereTodaySecs":600)";
  const Row rows[] = {
      {"five keys", head + "}", "ok"},
      {"all keys", head + R"(,"weekKey":"2026-12-13","spentElsewhereWeekSecs":4000,"elsewhereMinutesToday":"AAAA"})",
       "ok"},
      {"optionals null", head + R"(,"weekKey":null,"spentElsewhereWeekSecs":null,"elsewhereMinutesToday":null})", "ok"},
      {"minute set not decoded here", head + R"(,"elsewhereMinutesToday":"!!"})", "ok"},
      {"extra key", head + R"(,"device":"phone"})", "ok"},
      {"version 2", R"({"v":2,"subject":")" + kS + R"(","ts":50,"dayKey":"d","spentElsewhereTodaySecs":1})",
       "unsupported version: 2"},
      {"no dayKey", R"({"v":1,"subject":")" + kS + R"(","ts":50,"spentElsewhereTodaySecs":1})",
       "json: missing field `dayKey`"},
      {"ts twice", head + R"(,"ts":51})", "json: duplicate field `ts`"},
      {"today as text", R"({"v":1,"subject":")" + kS + R"(","ts":50,"dayKey":"d","spentElsewhereTodaySecs":"1"})",
       "json: invalid type: string \"1\", expected u64"},
  };
  for (const auto& row : rows) EXPECT_TRUE(matches(outcome(UsageSyncPayload::from_json(row.text)), row.want)) << row.name;
}

// The input lists keys in reverse with a null weekKey. The output uses the writer's fixed order
// and leaves weekKey out.
TEST(UsageSyncPayload, WrittenBackExactlyAsRead) {
  const std::string five = R"({"v":1,"subject":")" + kS + R"(","ts":50,"dayKey":"2026-12-15","spentElsewhereTodaySecs":600})";
  auto u = UsageSyncPayload::from_json(
               R"({"spentElsewhereTodaySecs":600,"weekKey":null,"dayKey":"2026-12-15","ts":50,"subject":")" + kS +
               R"(","v":1})")
               .value();
  EXPECT_EQ(u.to_json(), five);
  u.week_key = "2026-12-13";
  // The largest uint64 is written as a plain integer and reads back equal.
  u.spent_elsewhere_week_secs = 18446744073709551615ull;
  u.elsewhere_minutes_today = "AA";
  const std::string all = R"({"v":1,"subject":")" + kS +
                          R"(","ts":50,"dayKey":"2026-12-15","spentElsewhereTodaySecs":600,"weekKey":"2026-12-13","spentElsewhereWeekSecs":18446744073709551615,"elsewhereMinutesToday":"AA"})";
  EXPECT_EQ(u.to_json(), all);
  EXPECT_EQ(UsageSyncPayload::from_json(all).value(), u);
}

}  // namespace
}  // namespace tavrin::proto
