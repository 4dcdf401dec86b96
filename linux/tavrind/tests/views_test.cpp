/*
 * Checks that remaining_to_view and record_to_view turn the schedule's Remaining and the spine's
 * RequestRecord into D-Bus views. Each test fills its input field by field and converts it. It
 * then compares either the whole to_json text or single fields of the view. Tables of enum pairs
 * are looped over so that every lock reason, request state and op listed is checked in turn.
 */
#include "tavrind/dbus_service/views.hpp"

#include <gtest/gtest.h>

namespace tavrind::dbus_service {
namespace {

using tavrin::schedule::LockReason;
using tavrin::schedule::Remaining;
namespace dto = tavrin::ipc::dto;

// Negative figures such as -1 and -900 come out unchanged. While locked is false, the expected
// JSON carries no reason key.
TEST(RemainingToViewTest, FiguresCopiedUnchangedAndReasonWordsLowerCase) {
  Remaining r;
  r.effective_secs = -1;
  r.schedule_left_secs = -1;
  r.budget_left_secs = -1;
  r.extension_net_secs = -900;
  r.day_left_secs = -1;
  r.week_left_secs = 4000;
  // The 1000 is the current time; with no opens_in set, no next-open key appears.
  EXPECT_EQ(remaining_to_view(r, 1000).to_json(),
            R"({"effective_seconds":-1,"schedule_seconds":-1,"budget_seconds":-1,"extension_seconds":-900,)"
            R"("locked":false,"offline":false,"budget_day_seconds":-1,"budget_week_seconds":4000})");

  // Each reason becomes its lowercase word; StandDown becomes "standdown" with no separator.
  const std::vector<std::pair<LockReason, std::string>> reasons{{LockReason::Schedule, "schedule"},
                                                                {LockReason::Budget, "budget"},
                                                                {LockReason::Malformed, "malformed"},
                                                                {LockReason::StandDown, "standdown"}};
  // `r` keeps the figures set above across iterations; only locked and reason change.
  for (const auto& [reason, word] : reasons) {
    r.locked = true;
    r.reason = reason;
    auto v = remaining_to_view(r, 1000);
    EXPECT_TRUE(v.locked);
    EXPECT_EQ(v.reason, word);
    EXPECT_FALSE(v.offline);
    // A view built from a Remaining alone has no buckets or ask-first entries, and both today
    // counters are zero.
    EXPECT_TRUE(v.buckets.empty() && v.ask_first.empty());
    EXPECT_FALSE(v.used_today_seconds || v.learning_today_seconds);
  }
}

// next_open is now plus opens_in, floored at zero. For example, 100 - 500 = -400 gives 0, and 1 +
// 0 gives 1. INT64_MAX + 10 would overflow and instead gives INT64_MAX.
TEST(RemainingToViewTest, NextOpenIsNowPlusOpeningClampedAtZero) {
  struct Case {
    std::int64_t now;
    std::optional<std::int64_t> opens_in;
    std::optional<std::uint64_t> next_open;
  };
  const std::vector<Case> cases{
      {1700000000, 3600, 1700003600},
      {100, -100, 0},
      {100, -500, 0},
      {1, 0, 1},
      {1700000000, std::nullopt, std::nullopt},
      {INT64_MAX, 10, static_cast<std::uint64_t>(INT64_MAX)},
  };
  for (const auto& c : cases) {
    Remaining r;
    r.locked = true;
    r.reason = LockReason::Schedule;
    r.opens_in_secs = c.opens_in;
    // Streaming c.now names the failing case.
    EXPECT_EQ(remaining_to_view(r, c.now).next_open, c.next_open) << c.now;
  }
}

TEST(RecordToViewTest, CopiesRecordAndMapsStatesByName) {
  tavrin::spine::RequestRecord rec;
  // Thirty-two 0xab bytes; the expected id is "ab" repeated 32 times, 64 hex characters.
  rec.req_id.bytes.fill(0xab);
  rec.op = tavrin::proto::OpType::ExecAllow;
  rec.state = tavrin::spine::RequestState::Cancelled;
  rec.created_at = 1700000000;
  rec.source_path = "/home/kid/game";
  rec.caller_uid = 1001;
  const auto before = rec;
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  // source_path and caller_uid never appear in the JSON, and with detail empty no detail key
  // appears.
  EXPECT_EQ(record_to_view(rec).to_json(),
            R"({"req_id":")" + hex + R"(","op":"exec.allow","state":"cancelled","created_at":1700000000})");
  // Conversion leaves the record equal to its earlier copy.
  EXPECT_EQ(rec, before);

  rec.detail = "waiting for approval";
  EXPECT_EQ(record_to_view(rec).detail, "waiting for approval");

  using S = tavrin::spine::RequestState;
  using V = dto::ReqState;
  // Each spine state maps to the view state of the same name, and none of them maps to Granted.
  const std::vector<std::pair<S, V>> states{{S::Pending, V::Pending},   {S::Enacting, V::Enacting},
                                            {S::Enacted, V::Enacted},   {S::Denied, V::Denied},
                                            {S::Failed, V::Failed},     {S::Rejected, V::Rejected},
                                            {S::Expired, V::Expired},   {S::Cancelled, V::Cancelled}};
  for (const auto& [s, v] : states) {
    rec.state = s;
    EXPECT_EQ(record_to_view(rec).state, v);
    EXPECT_NE(record_to_view(rec).state, V::Granted);
  }
  // The guardian's yes whose time waits is shown as granted, with why.
  rec.state = S::Enacted;
  // Granted appears only for an Enacted record that is also kept; its detail is carried through.
  rec.kept = true;
  rec.detail = "The time is kept for later";
  EXPECT_EQ(record_to_view(rec).state, V::Granted);
  EXPECT_EQ(record_to_view(rec).detail, "The time is kept for later");
  // kept is cleared so the op checks below run on a record that is not kept.
  rec.kept = false;
  using O = tavrin::proto::OpType;
  // Each op type maps to the view op of the same name.
  const std::vector<std::pair<O, dto::Op>> ops{{O::InstallFlatpak, dto::Op::InstallFlatpak},
                                               {O::InstallApk, dto::Op::InstallApk},
                                               {O::ExecAllow, dto::Op::ExecAllow},
                                               {O::TimeExtend, dto::Op::TimeExtend},
                                               {O::AppOpen, dto::Op::AppOpen}};
  for (const auto& [o, v] : ops) {
    rec.op = o;
    EXPECT_EQ(record_to_view(rec).op, v);
  }
}

}  // namespace
}  // namespace tavrind::dbus_service
