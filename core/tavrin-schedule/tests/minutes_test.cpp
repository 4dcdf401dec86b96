/*
 * Tests for MinuteSet, a set of the 1440 minutes of a day kept as 240 base64url characters of six
 * bits each, since 240 × 6 = 1440. mark_span fills the set from a span of seconds that ends at an
 * instant, read on a zone's wall clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tavrin/schedule/minutes.hpp"

using tavrin::schedule::MinuteSet;

namespace {

// Unix seconds for a UTC civil time: whole days from sys_days, plus the time of day.
std::int64_t utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + hh * 3600 + mm * 60 + ss;
}

std::vector<unsigned> minutes(const MinuteSet& s) {
  std::vector<unsigned> out;
  for (unsigned m = 0; m < MinuteSet::kMinutes; ++m)
    if (s.test(m)) out.push_back(m);
  return out;
}

TEST(MinuteSet, TextForm) {
  MinuteSet empty;
  // An empty set is all 'A' and a full one all '_'. Setting a single minute changes exactly one
  // character.
  EXPECT_EQ(empty.to_b64url(), std::string(240, 'A'));
  MinuteSet first;
  first.set(0);
  std::string t = first.to_b64url();
  EXPECT_EQ(t[1], 'Q');
  EXPECT_EQ(std::count(t.begin(), t.end(), 'A'), 239);
  MinuteSet last;
  last.set(1439);
  t = last.to_b64url();
  EXPECT_EQ(t[238], 'C');
  EXPECT_EQ(std::count(t.begin(), t.end(), 'A'), 239);
  MinuteSet full;
  for (unsigned m = 0; m < 1440; ++m) full.set(m);
  EXPECT_EQ(full.to_b64url(), std::string(240, '_'));
  EXPECT_EQ(full.count(), 1440u);

  // Exactly 240 characters of the URL-safe alphabet are required. The last case's two non-ASCII
  // bytes bring the byte length to 240, and it is still refused.
  for (const std::string& bad : {std::string(239, 'A'), std::string(241, 'A'), std::string(239, 'A') + "=",
                                 std::string(239, 'A') + "+", std::string(239, 'A') + "/",
                                 std::string(239, 'A') + " ", std::string(238, 'A') + "\xC3\xA9"})
    EXPECT_FALSE(MinuteSet::from_b64url(bad)) << bad;
  // Any text of the alphabet round-trips.
  std::string any;
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 7 and 64 share no factor, so i·7 mod 64 reaches all 64 characters. With no spare bits in 1440,
  // each such text reads back unchanged.
  for (int i = 0; i < 240; ++i) any.push_back(alpha[(i * 7) % 64]);
  auto s = MinuteSet::from_b64url(any);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_b64url(), any);
}

TEST(MinuteSet, JsonForm) {
  namespace json = tavrin::primitives::json;
  EXPECT_EQ(json::from_text<MinuteSet>("\"abc\"").error().message, "malformed MinuteSet base64url");
  EXPECT_EQ(json::from_text<MinuteSet>("1").error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::to_text(MinuteSet{}), "\"" + std::string(240, 'A') + "\"");
}

TEST(MinuteSet, MarkSpanTable) {
  const auto utc_zone = tavrin::schedule::tz::utc();
  struct Row {
    const char* name;
    std::int64_t now;
    std::uint64_t span;
    std::vector<unsigned> expect;
  };
  std::vector<unsigned> first30;
  for (unsigned m = 0; m < 30; ++m) first30.push_back(m);
  // Marked minutes cover now − span up to now, excluding now. At 10:00:00 ten seconds stay inside
  // minute 599, at 10:00:05 they reach 600, and any time before local midnight is cut off.
  const std::vector<Row> rows = {
      {"10 s at 10:00:00", utc(2025, 6, 1, 10, 0, 0), 10, {599}},
      {"10 s at 10:00:05", utc(2025, 6, 1, 10, 0, 5), 10, {599, 600}},
      {"at midnight", utc(2025, 6, 1, 0, 0, 0), 10, {}},
      {"an hour at 00:30 is cut at midnight", utc(2025, 6, 1, 0, 30, 0), 3600, first30},
      {"zero span", utc(2025, 6, 1, 12, 0, 0), 0, {}},
      {"one second into the day", utc(2025, 6, 1, 0, 0, 1), 1, {0}},
      {"last second of the day", utc(2025, 6, 1, 23, 59, 59), 1, {1439}},
  };
  for (const auto& r : rows) {
    MinuteSet s;
    s.mark_span(utc_zone, r.now, r.span);
    EXPECT_EQ(minutes(s), r.expect) << r.name;
  }
  MinuteSet s;
  // Instants at both ends of the 64-bit range mark nothing.
  s.mark_span(utc_zone, INT64_MAX, 10);
  s.mark_span(utc_zone, INT64_MIN, 10);
  EXPECT_TRUE(s.is_empty());
}

// On the real timeline, 60 seconds before 01:00:30 UTC is 00:59:30 UTC, which is 01:59:30 CET,
// minute 119. The expected 179 and 180 show the span is taken on the wall clock, through the
// skipped hour.
TEST(MinuteSet, FollowsTheLocalWallClockAcrossDst) {
  // Europe/Berlin springs forward at 02:00 local (01:00 UTC) on 2025-03-30.
  const auto berlin = tavrin::schedule::tz::find_zone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  MinuteSet s;
  s.mark_span(*berlin, utc(2025, 3, 30, 1, 0, 30), 60);  // 03:00:30 local, 60 s back
  // 60 s before 03:00:30 local wall time is 02:59:30 on the wall clock.
  EXPECT_EQ(minutes(s), (std::vector<unsigned>{179, 180}));
}

}  // namespace
