/*
 * Checks the JSON that the view types write: the order of the keys, which keys are left out, and
 * the wire word for every op and request state. The tests compare whole strings, so any
 * reordering, added space or renamed key in the writer fails them. Views use snake_case keys, and
 * bucket rows use camelCase.
 */
#include "tavrin/ipc/dto.hpp"

#include <gtest/gtest.h>

namespace tavrin::ipc::dto {
namespace {

TEST(TimeLeftViewTest, FallbackViewIsLockedOfflineAndNeverUnlimited) {
  // The fallback view writes zero for every seconds figure, locked and offline true, reason
  // "unknown", and -1 for both budget figures.
  EXPECT_EQ(TimeLeftView::unknown().to_json(),
            R"({"effective_seconds":0,"schedule_seconds":0,"budget_seconds":0,"extension_seconds":0,)"
            R"("locked":true,"reason":"unknown","offline":true,"budget_day_seconds":-1,"budget_week_seconds":-1})");
}

// Negative figures are written as they are, not clamped, and optional keys take fixed places among
// the required ones; for example, next_open comes between reason and offline.
TEST(TimeLeftViewTest, EveryKeyInOrderWithNegativeFiguresKept) {
  TimeLeftView v;
  v.effective_seconds = -1;
  v.schedule_seconds = -1;
  v.budget_seconds = -5;
  v.extension_seconds = -600;
  v.locked = true;
  v.reason = "budget";
  v.next_open = 1700000000;
  v.learning_today_seconds = 12;
  v.used_today_seconds = 3600;
  // The positional fields are id, label, used, limit, remaining, week limit, week remaining, spent
  // and capped, as the expected keys show; the quotes in the label must come out escaped.
  v.buckets.push_back(BucketView{"games", "Games \"fun\"", 60, 1800, 1740, 7200, 7140, false, true});
  v.budget_day_seconds = 0;
  v.budget_week_seconds = -1;
  v.ask_first.push_back(AskFirstAppView{"org.example.App", "Example"});
  EXPECT_EQ(v.to_json(),
            R"({"effective_seconds":-1,"schedule_seconds":-1,"budget_seconds":-5,"extension_seconds":-600,)"
            R"("locked":true,"reason":"budget","next_open":1700000000,"offline":false,)"
            R"("learning_today_seconds":12,"used_today_seconds":3600,)"
            R"("buckets":[{"id":"games","label":"Games \"fun\"","usedSeconds":60,"limitSeconds":1800,)"
            R"("remainingSeconds":1740,"weekLimitSeconds":7200,"weekRemainingSeconds":7140,"spent":false,)"
            R"("capped":true}],"budget_day_seconds":0,"budget_week_seconds":-1,)"
            R"("ask_first":[{"pkg":"org.example.App","label":"Example"}]})");
}

// A default view writes 0 for extension_seconds, false for locked and offline, and -1 for both
// budgets; an absent reason, next_open or daily figure and an empty list write no key at all.
TEST(TimeLeftViewTest, EmptyListsAndAbsentOptionalsLeaveTheirKeysOut) {
  TimeLeftView v;
  v.effective_seconds = 300;
  v.schedule_seconds = 300;
  v.budget_seconds = -1;
  EXPECT_EQ(v.to_json(),
            R"({"effective_seconds":300,"schedule_seconds":300,"budget_seconds":-1,"extension_seconds":0,)"
            R"("locked":false,"offline":false,"budget_day_seconds":-1,"budget_week_seconds":-1})");
}

TEST(BucketViewTest, UncappedRowStillWritesAllNineKeys) {
  // Week figures of -1 and a false capped are still written, so a bucket row always has the same
  // nine keys.
  BucketView b{"b", "B", 10, 0, 0, -1, -1, false, false};
  auto o = b.write_json();
  std::vector<std::string> keys;
  // Walking the object collects the keys in their stored order, so the check covers their order as
  // well as their presence.
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "usedSeconds", "limitSeconds", "remainingSeconds",
                                            "weekLimitSeconds", "weekRemainingSeconds", "spent", "capped"}));
  EXPECT_EQ(json::dump(o),
            R"({"id":"b","label":"B","usedSeconds":10,"limitSeconds":0,"remainingSeconds":0,)"
            R"("weekLimitSeconds":-1,"weekRemainingSeconds":-1,"spent":false,"capped":false})");
}

TEST(RequestStatusViewTest, DetailOnlyWhenPresentAndArraysMatchSingles) {
  // A 64-character id shows a long id is written whole.
  const std::string id(64, 'a');
  RequestStatusView with{id, Op::TimeExtend, ReqState::Pending, "waiting for approval", 1700000000};
  RequestStatusView without{id, Op::InstallFlatpak, ReqState::Cancelled, std::nullopt, 5};
  EXPECT_EQ(with.to_json(), R"({"req_id":")" + id +
                                R"(","op":"time.extend","state":"pending","detail":"waiting for approval",)"
                                R"("created_at":1700000000})");
  EXPECT_EQ(without.to_json(),
            R"({"req_id":")" + id + R"(","op":"install.flatpak","state":"cancelled","created_at":5})");
  // The list form joins the single forms with commas and no spaces; an empty list is "[]".
  EXPECT_EQ(to_json({with, without}), "[" + with.to_json() + "," + without.to_json() + "]");
  EXPECT_EQ(to_json(std::vector<RequestStatusView>{}), "[]");
}

TEST(RequestStatusViewTest, WireWordsOfEveryOpAndState) {
  const std::vector<std::pair<Op, std::string>> ops{{Op::InstallFlatpak, "install.flatpak"},
                                                    {Op::InstallApk, "install.apk"},
                                                    {Op::ExecAllow, "exec.allow"},
                                                    {Op::TimeExtend, "time.extend"},
                                                    {Op::AppOpen, "app.open"}};
  // Each op and state is written as a JSON string holding its lower-case wire word.
  for (const auto& [op, word] : ops) EXPECT_EQ(json::dump(json::write(op)), "\"" + word + "\"");
  const std::vector<std::pair<ReqState, std::string>> states{
      {ReqState::Pending, "pending"},   {ReqState::Granted, "granted"},   {ReqState::Enacting, "enacting"},
      {ReqState::Enacted, "enacted"},   {ReqState::Denied, "denied"},     {ReqState::Failed, "failed"},
      {ReqState::Rejected, "rejected"}, {ReqState::Expired, "expired"},   {ReqState::Cancelled, "cancelled"}};
  for (const auto& [st, word] : states) EXPECT_EQ(json::dump(json::write(st)), "\"" + word + "\"");
}

}  // namespace
}  // namespace tavrin::ipc::dto
