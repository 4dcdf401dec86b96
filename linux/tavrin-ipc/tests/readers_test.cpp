/*
 * Checks the reading side: which texts TimeLeftView and RequestStatusView accept, the defaults for
 * absent keys, that written views read back equal, and the results of limit_hit and
 * lock_reason_from_json. The reader is strict: required keys must be present with exact types
 * (integers, not 1.0), a known key may not appear twice, wire words must be lower case, and only
 * whitespace may follow the value. Keys it does not know are skipped.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavrin/ipc/dto.hpp"

namespace tavrin::ipc::dto {
namespace {

// The six keys a time-left view must have; extension_seconds is negative to show that negative
// numbers are read.
constexpr const char* kRequired =
    R"("effective_seconds":1,"schedule_seconds":2,"budget_seconds":3,"extension_seconds":-4,"locked":false,"offline":false)";

// Extra keys go after the required ones, so repeating a required key produces a duplicate.
std::string view_with(const std::string& extra) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : "," + extra) + "}";
}

// A bucket row that lacks "capped", which the reader requires even though the week figures may be
// left out.
constexpr const char* kBucketNoCapped =
    R"({"id":"g","label":"Games","usedSeconds":1,"limitSeconds":2,"remainingSeconds":1,"spent":false})";

// Absent optional keys read as empty, absent lists as empty, and absent budget figures as -1, not
// 0.
TEST(ViewReaderTest, OnlyTheRequiredKeysGiveTheDefaults) {
  auto v = TimeLeftView::from_json(view_with(""));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->effective_seconds, 1);
  EXPECT_EQ(v->extension_seconds, -4);
  EXPECT_FALSE(v->reason);
  EXPECT_FALSE(v->next_open);
  EXPECT_FALSE(v->learning_today_seconds);
  EXPECT_FALSE(v->used_today_seconds);
  EXPECT_TRUE(v->buckets.empty());
  EXPECT_TRUE(v->ask_first.empty());
  EXPECT_EQ(v->budget_day_seconds, -1);
  EXPECT_EQ(v->budget_week_seconds, -1);
}

// Round trips cover an escaped, non-ASCII label, a negative week figure and the fallback view.
TEST(ViewReaderTest, WrittenViewsReadBackUnchanged) {
  TimeLeftView t;
  t.reason = "schedule";
  t.next_open = 17;
  t.used_today_seconds = 5;
  t.buckets.push_back(BucketView{"g", "Spiele ü \"x\"", 1, 2, 3, 4, -1, false, true});
  t.ask_first.push_back(AskFirstAppView{"p", "P"});
  EXPECT_EQ(TimeLeftView::from_json(t.to_json()), t);
  EXPECT_EQ(TimeLeftView::from_json(TimeLeftView::unknown().to_json()), TimeLeftView::unknown());
  RequestStatusView r{std::string(64, 'a'), Op::AppOpen, ReqState::Granted, "waiting", 9};
  EXPECT_EQ(RequestStatusView::from_json(r.to_json()), r);
}

TEST(ViewReaderTest, AcceptedAndRefusedTexts) {
  struct Case {
    std::string text;
    bool readable;
  };
  // null is accepted for optional scalars but not for lists or budget figures; a negative
  // next_open is refused; trailing whitespace is fine but trailing text is not; an array of the
  // same values is not an object.
  const Case cases[] = {
      {view_with(R"("foo":[1,2])"), true},
      {view_with(R"("reason":null)"), true},
      {view_with(R"("next_open":null,"used_today_seconds":null)"), true},
      {view_with(R"("buckets":null)"), false},
      {view_with(R"("ask_first":null)"), false},
      {view_with(R"("budget_day_seconds":null)"), false},
      {view_with(std::string(R"("buckets":[)") + kBucketNoCapped + "]"), false},
      {view_with(R"("locked":true)"), false},
      {view_with(R"("ask_first":[{"pkg":"p"}])"), false},
      {R"({"effective_seconds":1.0,"schedule_seconds":2,"budget_seconds":3,"extension_seconds":4,"locked":false,"offline":false})",
       false},
      {R"({"effective_seconds":1,"schedule_seconds":2,"budget_seconds":3,"extension_seconds":4,"locked":false})", false},
      {view_with(R"("next_open":-1)"), false},
      {view_with(R"("reason":7)"), false},
      {view_with("") + " x", false},
      {view_with("") + " \n", true},
      {"[1,2,3,4,false,null,null,false]", false},
      {"{}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto v = TimeLeftView::from_json(c.text);
    EXPECT_EQ(v.has_value(), c.readable) << c.text << (v ? "" : " -> " + v.error().message);
  }
}

TEST(ViewReaderTest, BucketWithoutWeekFiguresDefaultsThemToMinusOne) {
  // The bucket has no week figures, and both read as -1 while capped keeps its value.
  std::string b = R"({"id":"g","label":"Games","usedSeconds":1,"limitSeconds":2,"remainingSeconds":1,"spent":false,"capped":true})";
  auto v = TimeLeftView::from_json(view_with(R"("buckets":[)" + b + "]"));
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->buckets.size(), 1u);
  EXPECT_EQ(v->buckets[0].week_limit_seconds, -1);
  EXPECT_EQ(v->buckets[0].week_remaining_seconds, -1);
  EXPECT_TRUE(v->buckets[0].capped);
}

TEST(ViewReaderTest, RequestStatusTexts) {
  const std::string id = R"("req_id":"ab",)";
  struct Case {
    std::string text;
    bool readable;
  };
  // State and op words must match the lower-case spelling exactly; created_at is required and must
  // be an integer; a second "state" is refused; detail may be null.
  const Case cases[] = {
      {"{" + id + R"("op":"time.extend","state":"granted","created_at":1})", true},
      {"{" + id + R"("op":"time.extend","state":"cancelled","detail":null,"created_at":1})", true},
      {"{" + id + R"("op":"time.extend","state":"Pending","created_at":1})", false},
      {"{" + id + R"("op":"Time.extend","state":"pending","created_at":1})", false},
      {"{" + id + R"("op":"time.extend","state":"pending"})", false},
      {"{" + id + R"("op":"time.extend","state":"pending","state":"denied","created_at":1})", false},
      {"{" + id + R"("op":"time.extend","state":"pending","created_at":1.0})", false},
      {R"(["ab","time.extend","pending",null,1])", false},
  };
  for (const auto& c : cases) {
    auto v = RequestStatusView::from_json(c.text);
    EXPECT_EQ(v.has_value(), c.readable) << c.text << (v ? "" : " -> " + v.error().message);
  }
}

// The error names the repeated key, and input that is not an object names the expected struct.
TEST(ViewReaderTest, KnownKeyTwiceIsRefusedAndNamed) {
  auto v = TimeLeftView::from_json(view_with(R"("locked":false)"));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("duplicate field `locked`"), std::string::npos) << v.error().message;
  auto a = TimeLeftView::from_json("[]");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message.find("struct TimeLeftView"), std::string::npos) << a.error().message;
}

TEST(ViewReaderTest, LimitHit) {
  struct Case {
    std::optional<std::string> reason;
    std::int64_t schedule, budget;
    std::string_view expect;
  };
  // A reason of "budget" or "schedule" is taken as given; with no reason, the answer is budget
  // when budget_seconds is 0 and schedule otherwise, -1 included; "standdown" gives schedule and
  // "unknown" gives budget even with 5 seconds of each.
  const Case cases[] = {
      {"budget", 0, 600, "budget"},    {"schedule", 300, 0, "schedule"}, {std::nullopt, 0, 600, "schedule"},
      {std::nullopt, 0, 0, "budget"},  {std::nullopt, 300, 0, "budget"}, {"standdown", 0, 600, "schedule"},
      {"unknown", 5, 5, "budget"},     {std::nullopt, 0, -1, "schedule"},
  };
  for (const auto& c : cases) {
    TimeLeftView v;
    v.reason = c.reason;
    v.schedule_seconds = c.schedule;
    v.budget_seconds = c.budget;
    EXPECT_EQ(v.limit_hit(), c.expect) << c.reason.value_or("-") << " " << c.schedule << " " << c.budget;
  }
}

TEST(ViewReaderTest, LockReasonArgument) {
  // Only a JSON string gives a reason; null, text that is not JSON and a number all give none.
  EXPECT_EQ(lock_reason_from_json(R"("budget")"), "budget");
  EXPECT_EQ(lock_reason_from_json("null"), std::nullopt);
  EXPECT_EQ(lock_reason_from_json("not json"), std::nullopt);
  EXPECT_EQ(lock_reason_from_json("7"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::ipc::dto
