/*
 * Checks StatusPayload::to_json: the exact bytes and key order of a minimal payload, where
 * optional keys fall, a payload with every key set, and lossy writing of labels that are not
 * UTF-8. minimal() sets only the fields whose keys always appear, and each test then sets optional
 * fields and compares with literal expected text. keys_in_order scans the raw text itself to list
 * the top-level keys in the order they were written.
 */
#include <gtest/gtest.h>

#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/status.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;

// 64 hex characters, the length PubKey::from_hex is given here for subject and machine.
const std::string kS(64, '1');
const std::string kM(64, '2');

StatusPayload minimal() {
  StatusPayload s;
  s.subject = *primitives::PubKey::from_hex(kS);
  s.machine = *primitives::PubKey::from_hex(kM);
  s.ts = 1700000000;
  // dayKey is a plain string and is written exactly as given.
  s.day_key = "2026-12-15";
  s.used_today_secs = 60;
  s.window_left_secs = 1;
  s.quota_left_secs = 2;
  s.effective_secs = 1;
  s.locked = false;
  s.source = StatusSource::DeviceOnly;
  return s;
}

// A string that closes at depth 1 and is immediately followed by ':' is taken as a top-level key,
// so this relies on the writer putting no whitespace between a key and its colon. Depth counts
// both '{' and '[', so keys inside nested objects or arrays are skipped.
std::vector<std::string> keys_in_order(const std::string& text) {
  auto doc = json::parse(text).value();
  // Parse keeps byte order; read the key order from the text itself.
  std::vector<std::string> keys;
  int depth = 0;
  bool in_string = false;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // An escaped character is appended without its backslash, so an escaped quote does not end
        // the string.
        current += text[++i];
      } else if (c == '"') {
        in_string = false;
        if (depth == 1 && i + 1 < text.size() && text[i + 1] == ':') keys.push_back(current);
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // The scanned key count must equal the member count of the parsed root, which catches a key the
  // scanner missed or counted twice.
  EXPECT_EQ(keys.size(), doc.root.size());
  return keys;
}

// Machine text (login names, file names) is bytes: writing replaces each
// ill-formed piece with U+FFFD and leaves well-formed text as it is.
TEST(StatusPayload, LabelsThatAreNotUtf8AreWrittenLossily) {
  struct Case {
    std::string label;
    std::string written;
  };
  // Each case pairs raw label bytes with the bytes the label must hold after the written text is
  // parsed back; the last case is well-formed and must come back unchanged.
  const Case cases[] = {
      {"Caf\xE9", "Caf\xEF\xBF\xBD"},
      {"\xE0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    StatusPayload s = minimal();
    // The third AppRef field is nullopt; the full-payload test shows that this leaves out
    // "userInstalled".
    s.apps = std::vector<AppRef>{{"org.example", c.label, std::nullopt}};
    const std::string text = s.to_json();
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << text;
    // Comparing after parsing checks the decoded label, not how the writer chose to escape it.
    EXPECT_EQ(doc->root["apps"][0]["label"], c.written) << text;
  }
}

TEST(StatusPayload, OnlyTheElevenAlwaysKeys) {
  const std::string want = R"({"v":1,"subject":")" + kS + R"(","machine":")" + kM +
                           R"(","ts":1700000000,"dayKey":"2026-12-15","usedTodaySecs":60,"windowLeftSecs":1,"quotaLeftSecs":2,"effectiveSecs":1,"locked":false,"source":"device-only"})";
  // With only the required fields set, exactly eleven keys appear in fixed order, and the null
  // check below confirms that unset optionals are left out rather than written as null.
  EXPECT_EQ(minimal().to_json(), want);
  EXPECT_EQ(keys_in_order(want), (std::vector<std::string>{"v", "subject", "machine", "ts", "dayKey", "usedTodaySecs",
                                                           "windowLeftSecs", "quotaLeftSecs", "effectiveSecs", "locked",
                                                           "source"}));
  EXPECT_EQ(want.find("null"), std::string::npos);
}

TEST(StatusPayload, LockReasonSitsBetweenLockedAndSource) {
  auto s = minimal();
  s.locked = true;
  s.lock_reason = StatusLockReason::StandDown;
  s.source = StatusSource::Guardian;
  // lockReason is written right after locked and before source, using the word "standdown".
  EXPECT_NE(s.to_json().find(R"("locked":true,"lockReason":"standdown","source":"guardian"})"), std::string::npos);
}

TEST(StatusPayload, EveryKeyInDeclarationOrder) {
  auto s = minimal();
  s.week_key = "2026-12-13";
  // The u64 maximum is used for usedWeekSecs and ts, and the u32 maximum for dailyMinutes, so the
  // expected text checks that they are written as exact integers.
  s.used_week_secs = 18446744073709551615ull;
  s.learning_today_secs = 3;
  s.site_runtime_missing = true;
  s.active_minutes_today = "AA";
  s.daily_minutes = 4294967295u;
  s.weekly_minutes = 600;
  s.ts = 18446744073709551615ull;
  s.lock_reason = StatusLockReason::Budget;
  s.source = StatusSource::Unconstrained;
  s.pair_token = "tok";
  s.apps = std::vector<AppRef>{{"org.a", "A \"quoted\"\nline", std::nullopt}, {"org.b", "B", true}};
  s.app_version_code = 7;
  s.app_version_name = "1.2";
  // The nullopt second field writes no key at all, and the next key is "attempts".
  s.update_health = UpdateHealth{"org.a", std::nullopt, 2, 9, "net down"};
  // With no end time, endedAt is left out, but an empty changes list is still written as [].
  s.install_window = InstallWindowReport{100, std::nullopt, {}};
  s.groups = std::vector<GroupSpent>{{"games", 60, 120}};
  s.unrecognised_today_secs = 4;
  s.out_of_hours_today_secs = 5;
  s.out_of_hours_week_secs = 6;
  s.out_of_hours_nights_week = 1;
  s.enforcement_gap = EnforcementGap{2, 77};
  const std::string want =
      R"({"v":1,"subject":")" + kS + R"(","machine":")" + kM +
      R"(","ts":18446744073709551615,"dayKey":"2026-12-15","weekKey":"2026-12-13","usedTodaySecs":60,"usedWeekSecs":18446744073709551615,"learningTodaySecs":3,"siteRuntimeMissing":true,"activeMinutesToday":"AA","dailyMinutes":4294967295,"weeklyMinutes":600,"windowLeftSecs":1,"quotaLeftSecs":2,"effectiveSecs":1,"locked":false,"lockReason":"budget","source":"unconstrained","pairToken":"tok","apps":[{"pkg":"org.a","label":"A \"quoted\"\nline"},{"pkg":"org.b","label":"B","userInstalled":true}],"appVersionCode":7,"appVersionName":"1.2","updateHealth":{"packageName":"org.a","attempts":2,"sinceUnix":9,"lastError":"net down"},"installWindow":{"startedAt":100,"changes":[]},"groups":[{"id":"games","daySecs":60,"weekSecs":120}],"unrecognisedTodaySecs":4,"outOfHoursTodaySecs":5,"outOfHoursWeekSecs":6,"outOfHoursNightsWeek":1,"enforcementGap":{"unexplainedBoots":2,"lastNoticedAt":77}})";
  EXPECT_EQ(s.to_json(), want);
  // 31 top-level keys when every optional field is set, against 11 in the minimal payload.
  EXPECT_EQ(keys_in_order(want).size(), 31u);

  // Once an end time is set, endedAt appears between startedAt and changes.
  s.install_window = InstallWindowReport{100, 200, {InstallChange{"org.c", "C", InstallChangeKind::Updated, 150}}};
  EXPECT_NE(s.to_json().find(
                R"("installWindow":{"startedAt":100,"endedAt":200,"changes":[{"pkg":"org.c","label":"C","kind":"updated","at":150}]})"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::proto
