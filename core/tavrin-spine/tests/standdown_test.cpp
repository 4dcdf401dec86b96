/*
 * Tests standdown::stand_down_now, which reads a child's stand-down clause (child clause code 13)
 * and returns the grace seconds left, or nullopt when no clause is in force. On the first pass it
 * records a start under code 101 as {id, startedAt}; later calls, including through a new store
 * instance, count from that start, and a new clause id restarts the count.
 * usage_pool::load_consolidated is tested too, reading the usage sync stored under code 100.
 */
#include "tavrin/spine/standdown.hpp"

#include <gtest/gtest.h>

#include "sys_temp_dir.hpp"
#include "tavrin/spine/usage_pool.hpp"

namespace tavrin::spine {
namespace {

constexpr std::uint64_t kT = 1741165200;
const std::string kChild(64, 'c');

// Builds a stand-down body with version, issuedAt, id, expiresAt and graceSecs.
std::string clause(std::uint32_t v, std::uint64_t issued, std::string_view id, std::uint64_t expires,
                   std::uint64_t grace) {
  return "{\"v\":" + std::to_string(v) + ",\"issuedAt\":" + std::to_string(issued) + ",\"id\":\"" + std::string(id) +
         "\",\"expiresAt\":" + std::to_string(expires) + ",\"graceSecs\":" + std::to_string(grace) + "}";
}

class StandDown : public ::testing::Test {
 protected:
  void put(const std::string& body, std::uint64_t issued) {
    // value_or(false) makes a store error fail the assertion like a refused write.
    ASSERT_TRUE(store.put_child_clause(kChild, 13, issued, body).value_or(false));
  }
  std::optional<std::uint64_t> at(std::uint64_t now) { return standdown::stand_down_now(store, kChild, now); }
  // Assumes a start record exists; call only after stand_down_now has run.
  std::string start_record() { return store.get_child_clause(kChild, 101)->value().json; }

  sys::testing::TempDir dir;
  sys::RealChildClauseStore store{dir.path()};
};

// The first pass at kT+10 records the start, so kT+70 leaves 120-60=60. Remaining time stops at 0,
// and the clause ends at exactly expiresAt (kT+129600, 36 hours).
TEST_F(StandDown, GraceCountsFromTheFirstPassUntilExpiry) {
  EXPECT_EQ(at(kT), std::nullopt);
  put(clause(1, kT, "sd-1", kT + 129600, 120), kT);
  EXPECT_EQ(at(kT + 10), 120u);
  EXPECT_EQ(start_record(), R"({"id":"sd-1","startedAt":1741165210})");
  EXPECT_EQ(at(kT + 70), 60u);
  EXPECT_EQ(at(kT + 130), 0u);
  EXPECT_EQ(at(kT + 5000), 0u);
  EXPECT_EQ(at(kT + 129599), 0u);
  EXPECT_EQ(at(kT + 129600), std::nullopt);
  // A start that lies ahead counts as no time elapsed.
  EXPECT_EQ(at(kT + 5), 120u);
}

// The restart check uses a second store over the same directory: 250-100=150 seconds elapsed
// leaves 150. The new id sd-2 restarts the count at kT+400, so kT+500 leaves 200.
TEST_F(StandDown, ARestartKeepsTheGraceANewIdRestartsIt) {
  put(clause(1, kT, "sd-1", kT + 3600, 300), kT);
  EXPECT_EQ(at(kT + 100), 300u);
  {
    sys::RealChildClauseStore again(dir.path());
    EXPECT_EQ(standdown::stand_down_now(again, kChild, kT + 250), 150u);
  }
  put(clause(1, kT + 1, "sd-2", kT + 3600, 300), kT + 1);
  EXPECT_EQ(at(kT + 400), 300u);
  EXPECT_EQ(start_record(), R"({"id":"sd-2","startedAt":1741165600})");
  EXPECT_EQ(store.highest_issued_at(kChild, 101).value(), kT + 400);
  EXPECT_EQ(at(kT + 500), 200u);
}

// Rejected, each stored newer than the last: a span over 36 hours, version 2, an empty id, issued
// at expiry, already expired, missing fields, not JSON.
TEST_F(StandDown, ClausesNotInForce) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"span of 36 hours and a second", clause(1, kT, "sd", kT + 129601, 120)},
      {"version 2", clause(2, kT, "sd", kT + 600, 120)},
      {"empty id", clause(1, kT, "", kT + 600, 120)},
      {"issued at expiry", clause(1, kT + 600, "sd", kT + 600, 120)},
      {"expired", clause(1, kT - 700, "sd", kT, 120)},
      {"not a body", R"({"v":1,"id":"sd"})"},
      {"not JSON", "standdown"},
  };
  std::uint64_t issued = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.body, issued++);
    EXPECT_EQ(at(kT), std::nullopt);
  }
}

// Grace is held between 60 and 600 seconds: 0 gives 60, and 900 at kT+30 gives 600-30=570.
TEST_F(StandDown, GraceBoundsAndBrokenStartRecords) {
  put(clause(1, kT, "sd", kT + 600, 0), kT);
  EXPECT_EQ(at(kT), 60u);
  put(clause(1, kT + 1, "sd", kT + 600, 900), kT + 1);
  EXPECT_EQ(at(kT + 30), 570u);  // same id: the start stays at kT

  const char* broken[] = {R"({"id":"sd","startedAt":-5})", R"({"id":"sd","startedAt":1741165100.5})",
                          R"({"id":"sd","startedAt":"1741165100"})", R"({"id":"sd"})", R"(["sd",1741165100])",
                          "not json"};
  std::uint64_t now = kT + 100;
  // Each broken start record is stored as the newest; it counts as no start, so the full 600 is
  // given and startedAt is rewritten to now.
  for (const char* rec : broken) {
    SCOPED_TRACE(rec);
    const auto h = store.highest_issued_at(kChild, 101).value().value_or(0);
    ASSERT_TRUE(store.put_child_clause(kChild, 101, h + 1, rec).value());
    EXPECT_EQ(at(now), 600u);
    EXPECT_EQ(start_record(), R"({"id":"sd","startedAt":)" + std::to_string(now) + "}");
    now += 10;
  }
}

// With nothing stored there is no usage. Minutes 0 and 1439, the first and last of the day,
// round-trip through the base64url text.
TEST(UsagePool, ConsolidatedFromTheStoredSync) {
  sys::testing::TempDir dir;
  sys::RealChildClauseStore store(dir.path());
  EXPECT_EQ(usage_pool::load_consolidated(store, kChild), std::nullopt);

  const std::string head = R"({"v":1,"subject":")" + kChild + R"(","ts":5,"dayKey":"2025-03-05","spentElsewhereTodaySecs":600)";
  schedule::MinuteSet minutes;
  minutes.set(0);
  minutes.set(1439);
  ASSERT_TRUE(store.put_child_clause(kChild, 100, 1,
                                     head + R"(,"weekKey":"2025-03-03","spentElsewhereWeekSecs":4000,"elsewhereMinutesToday":")" +
                                         minutes.to_b64url() + "\"}")
                  .value());
  auto c = usage_pool::load_consolidated(store, kChild);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (schedule::ConsolidatedUsage{"2025-03-05", 600, minutes, "2025-03-03", 4000}));

  // A minute set one character short is left out; the rest still counts.
  const std::string short_set = minutes.to_b64url().substr(1);
  ASSERT_TRUE(store.put_child_clause(kChild, 100, 2, head + R"(,"elsewhereMinutesToday":")" + short_set + "\"}").value());
  c = usage_pool::load_consolidated(store, kChild);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (schedule::ConsolidatedUsage{"2025-03-05", 600, std::nullopt, std::nullopt, std::nullopt}));

  // Another version is no usage at all.
  std::string v2 = head + "}";
  // Swaps the 5-character "v":1 for "v":2.
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");
  ASSERT_TRUE(store.put_child_clause(kChild, 100, 3, v2).value());
  EXPECT_EQ(usage_pool::load_consolidated(store, kChild), std::nullopt);
}

}  // namespace
}  // namespace tavrin::spine
