/*
 * Checks the tray model's pure functions, which run from daemon data to what the child sees:
 * duration_text for time texts, view_for for the tray's title, headline, detail, ask flag and
 * kind, notice_for and ask_failed_notice for notices about updates and failures, and
 * asked_notice_for with submit_for for what an ask says and sends. Most tests are tables, with
 * each expected value given in full and compared by equality. The helpers open_view, locked_view
 * and unpaired build the views these tables need. One test reads its cases from the file named by
 * TAVRIN_MINUTES_LEFT_CASES so the tray's texts and the console's texts rest on the same data.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "tavrin/tray/model.hpp"

namespace tavrin::tray::model {
namespace {

using ipc::dto::ReqState;
using ipc::dto::RequestStatusView;

// With schedule_seconds at 0 and the budget equal to effective, no detail part is shown; for
// example, open_view(900) gives an empty detail.
TimeLeftView open_view(std::int64_t effective) {
  TimeLeftView v;
  v.effective_seconds = effective;
  v.schedule_seconds = 0;
  v.budget_seconds = effective;
  return v;
}

// next_open is set only on request. A lock with next_open set gives the "come back later" wording;
// the case with "Budget", capitalised, expects that wording too.
TimeLeftView locked_view(std::optional<std::string> reason, bool next_open = false) {
  TimeLeftView v;
  v.locked = true;
  v.reason = std::move(reason);
  if (next_open) v.next_open = 1700000000;
  return v;
}

// A view from a daemon that has no guardian to send an ask to.
TimeLeftView unpaired(TimeLeftView v) {
  v.paired = false;
  return v;
}

// Seconds are cut down to whole minutes, so 61 s is "1m" and 3659 s is "1h". From 1 to 59 s reads
// "under a minute", and 0 reads "0m". Hours carry two-digit minutes, as in "1h 01m", and whole
// hours drop the minutes, so 90000 s reads "25h". duration_text_signed turns -5 into "0m".
TEST(TrayModelTest, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0m"},    {1, "under a minute"}, {59, "under a minute"}, {60, "1m"}, {61, "1m"}, {899, "14m"},
      {900, "15m"}, {3541, "59m"},   {3600, "1h"},    {3601, "1h"},    {3659, "1h"}, {3660, "1h 01m"},
      {3900, "1h 05m"}, {5399, "1h 29m"}, {13200, "3h 40m"}, {36000, "10h"}, {90000, "25h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_text(s), text) << s;
  EXPECT_EQ(duration_text_signed(-5), "0m");
}

// The minutes the tray shows for a moment are those the console shows:
// both read the same cases.
TEST(TrayModelTest, MinutesLeftAreTheConsoles) {
  std::ifstream in(TAVRIN_MINUTES_LEFT_CASES);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = primitives::json::parse_value(text);
  ASSERT_TRUE(doc && doc->is_object()) << TAVRIN_MINUTES_LEFT_CASES;
  const auto& cases = (*doc)["cases"];
  // Requiring more than five cases makes an empty or cut-short file fail instead of passing with
  // nothing checked.
  ASSERT_GT(cases.size(), 5u);
  for (const auto& c : cases) {
    const auto seconds = c[0].get<std::uint64_t>();
    const std::string shown = duration_text(seconds);
    if (c[1].is_string()) {
      EXPECT_EQ(shown, c[1].get<std::string>()) << seconds;
      continue;
    }
    // When a case gives a number, the shown text is parsed back into minutes, so "1h 05m" counts
    // as 65. A text like "under a minute" fails this regex, so such cases must give their expected
    // string.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(shown, m, std::regex(R"((?:(\d+)h)? ?(?:(\d+)m)?)"))) << shown;
    const std::uint64_t minutes = (m[1].matched ? std::stoull(m[1]) * 60 : 0) + (m[2].matched ? std::stoull(m[2]) : 0);
    EXPECT_EQ(minutes, c[1].get<std::uint64_t>()) << seconds << " s shown as " << shown;
  }
}

// The table covers several rules. No view reads as not reachable; an unknown view or a lock with
// no reason reads as not watching. Below 900 s the kind is Warn, at 900 s it is Ok, and -1 means
// no limit. The ask flag is false for malformed, unpaired and missing views. with_detail shows
// 3000 s as "50m", 2520 s as "42m", 36000 s as "10h" and 3601 s as "1h", joined with " · ".
TEST(TrayModelTest, EveryRowOfViewFor) {
  struct Case {
    std::optional<TimeLeftView> view;
    TrayView expect;
  };
  TimeLeftView with_detail = open_view(3000);
  with_detail.budget_day_seconds = 2520;
  with_detail.budget_week_seconds = 36000;
  with_detail.schedule_seconds = 3601;
  const Case cases[] = {
      {std::nullopt,
       {"Tavrin — not reachable", "Tavrin isn't reachable right now.",
        "Nothing is being tracked or kept here right now.", false, TrayKind::Unknown}},
      {locked_view(std::nullopt),
       {"Tavrin — not watching this account", "Tavrin isn't watching this account.",
        "No limits are kept for this account.", false, TrayKind::Unknown}},
      {TimeLeftView::unknown(),
       {"Tavrin — not watching this account", "Tavrin isn't watching this account.",
        "No limits are kept for this account.", false, TrayKind::Unknown}},
      {locked_view("standdown"),
       {"Tavrin — locked", "That's it for today — your guardian asked you to finish up.",
        "Locked until your guardian lifts it.", true, TrayKind::Locked}},
      {locked_view("budget"),
       {"Tavrin — locked", "Time's up for today.", "Your time starts again tomorrow.", true, TrayKind::Locked}},
      {locked_view("schedule", true),
       {"Tavrin — locked", "Outside allowed hours — you can come back later.",
        "Click to see when you can come back.", true, TrayKind::Locked}},
      // Limits that cannot be read: the true reason, and no ask, as no time
      // lifts that lock.
      {locked_view("malformed"),
       {"Tavrin — locked", "Locked until the limits are fixed.",
        "This account's limits can't be read, so it stays locked until a grown-up fixes them.", false,
        TrayKind::Locked}},
      {unpaired(locked_view("budget")),
       {"Tavrin — locked", "Time's up for today.", "Your time starts again tomorrow.", false, TrayKind::Locked}},
      {unpaired(open_view(900)), {"Tavrin — 15m left", "15m left today", "", false, TrayKind::Ok}},
      {locked_view("Budget", true),
       {"Tavrin — locked", "Outside allowed hours — you can come back later.",
        "Click to see when you can come back.", true, TrayKind::Locked}},
      {open_view(-1),
       {"Tavrin — no limit today", "No time limit today.", "No screen-time limit is set for today.", false,
        TrayKind::Ok}},
      {open_view(0), {"Tavrin — 0m left", "0m left today", "", true, TrayKind::Warn}},
      {open_view(899), {"Tavrin — 14m left", "14m left today", "", true, TrayKind::Warn}},
      {open_view(30), {"Tavrin — under a minute left", "under a minute left today", "", true, TrayKind::Warn}},
      {open_view(900), {"Tavrin — 15m left", "15m left today", "", true, TrayKind::Ok}},
      {with_detail,
       {"Tavrin — 50m left", "50m left today",
        "42m left today · 10h left this week · 1h until the day's hours end", true, TrayKind::Ok}},
  };
  for (const auto& c : cases) {
    const TrayView got = view_for(c.view);
    EXPECT_EQ(got, c.expect) << got.title << " | " << got.headline << " | " << got.detail;
  }
}

// Paused enforcement: whatever the daemon's last view says, nothing is
// locked and nothing is offered to ask.
TEST(TrayModelTest, PausedSaysPausedOverAnyView) {
  // The paused view offers no ask and has kind Ok, for every view given, including none.
  const TrayView paused{"Tavrin — paused", "Limits are paused on this computer.",
                        "Nothing is being kept here until a grown-up resumes Tavrin.", false, TrayKind::Ok};
  for (const auto& view : {std::optional<TimeLeftView>{}, std::optional(locked_view("budget")),
                           std::optional(locked_view("schedule", true)), std::optional(locked_view("standdown")),
                           std::optional(open_view(600))}) {
    const TrayView got = view_for(view, true);
    EXPECT_EQ(got, paused) << got.title;
  }
}

// Granted and Enacted share one notice for each op, while Denied and Expired read the same for
// both ops. Other states, ExecAllow and InstallFlatpak, and events other than RequestUpdated give
// no notice.
TEST(TrayModelTest, NoticesForRequestUpdates) {
  struct Case {
    Op op;
    ReqState state;
    std::optional<Notice> expect;
  };
  const Notice yes_time{"More time — yes!", "Your guardian said yes. The extra time is on its way to your meter.",
                        false};
  const Notice yes_open{"You can open it!", "Your guardian said yes — go ahead.", false};
  const Notice no{"Not this time",
                  "Your guardian said not right now. You can always ask again — or better, ask in person.", false};
  const Notice expired{"Your ask expired", "Nobody answered in time. Try asking again.", false};
  const Case cases[] = {
      {Op::TimeExtend, ReqState::Enacted, yes_time},   {Op::TimeExtend, ReqState::Granted, yes_time},
      {Op::AppOpen, ReqState::Enacted, yes_open},      {Op::AppOpen, ReqState::Granted, yes_open},
      {Op::TimeExtend, ReqState::Denied, no},          {Op::AppOpen, ReqState::Denied, no},
      {Op::TimeExtend, ReqState::Expired, expired},    {Op::AppOpen, ReqState::Expired, expired},
      {Op::TimeExtend, ReqState::Pending, std::nullopt}, {Op::TimeExtend, ReqState::Enacting, std::nullopt},
      {Op::AppOpen, ReqState::Failed, std::nullopt},   {Op::AppOpen, ReqState::Rejected, std::nullopt},
      {Op::TimeExtend, ReqState::Cancelled, std::nullopt}, {Op::ExecAllow, ReqState::Enacted, std::nullopt},
      {Op::ExecAllow, ReqState::Denied, std::nullopt}, {Op::InstallFlatpak, ReqState::Granted, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fourth field is nullopt here; when it holds text, a Granted notice appends that text
    // after "Your guardian said yes." and an Expired one gets its own summary with the text as
    // body, as the two cases below show.
    DaemonEvent e = ipc::dto::RequestUpdated{RequestStatusView{"id", c.op, c.state, std::nullopt, 1}};
    EXPECT_EQ(notice_for(e), c.expect) << static_cast<int>(c.op) << " " << static_cast<int>(c.state);
  }
  EXPECT_EQ(notice_for(ipc::dto::LockStateChanged{true, "budget"}), std::nullopt);
  EXPECT_EQ(notice_for(ipc::dto::TimeLeftChanged{open_view(5)}), std::nullopt);
  // A yes whose time waits says why, in the daemon's words.
  DaemonEvent kept = ipc::dto::RequestUpdated{
      RequestStatusView{"id", Op::TimeExtend, ReqState::Granted, "The time is kept for later.", 1}};
  EXPECT_EQ(notice_for(kept), (Notice{"More time — yes!", "Your guardian said yes. The time is kept for "
      "later.", false}));
  // A yes that ran out while it was kept is not "nobody answered".
  DaemonEvent lapsed = ipc::dto::RequestUpdated{
      RequestStatusView{"id", Op::TimeExtend, ReqState::Expired, "The time was not added.", 1}};
  EXPECT_EQ(notice_for(lapsed),
            (Notice{"The extra time ran out", "The time was not added.", false}));
}

// A refused ask gives the daemon's reason; an absent daemon is said in
// words, not as an error's name.
TEST(TrayModelTest, AskFailedNotices) {
  using ipc::error::IpcError;
  // A refused error carries the daemon's text as the body, and DaemonUnavailable gets a fixed
  // sentence. A NotFound error gives "request not found" as its body.
  EXPECT_EQ(ask_failed_notice(IpcError::refused("No phone is paired.")),
            (Notice{"Couldn't ask", "No phone is paired.", false}));
  EXPECT_EQ(ask_failed_notice(IpcError{IpcError::DaemonUnavailable, {}}).body,
            "Tavrin isn't reachable right now, so your ask wasn't sent. Try again later.");
  EXPECT_EQ(ask_failed_notice(IpcError{IpcError::NotFound, {}}).body, "request not found");
}

TEST(TrayModelTest, AskedNoticesAndSubmissions) {
  struct Case {
    TrayAsk ask;
    std::optional<TimeLeftView> view;
    std::string body;
    Op op;
    std::string params;
  };
  // The effective time is 0 while 600 s of budget remain, so the schedule is what ran out and
  // limitHit becomes "schedule".
  TimeLeftView schedule_hit = open_view(0);
  schedule_hit.budget_seconds = 600;
  const Case cases[] = {
      {ask::Minutes{15}, locked_view("budget"), "Your ask for 15 more minutes is on its way to your guardian.",
       Op::TimeExtend, R"({"limitHit":"budget","minutesRequested":15})"},
      {ask::Minutes{30}, std::nullopt, "Your ask for 30 more minutes is on its way to your guardian.", Op::TimeExtend,
       R"({"limitHit":"budget","minutesRequested":30})"},
      {ask::Minutes{60}, schedule_hit, "Your ask for 60 more minutes is on its way to your guardian.",
       Op::TimeExtend, R"({"limitHit":"schedule","minutesRequested":60})"},
      {ask::Bucket{"g\"1\\", "Spiele \"Ü\"", 15}, std::nullopt,
       "Your ask for more Spiele \"Ü\" time is on its way to your guardian.", Op::TimeExtend,
       R"({"bucketId":"g\"1\\","limitHit":"bucket","minutesRequested":15})"},
      {ask::AppOpen{"org.ex.App", "Ünï \"q\" \\ \x01"}, std::nullopt,
       "Your ask to open Ünï \"q\" \\ \x01 is on its way to your guardian.", Op::AppOpen,
       R"({"label":"Ünï \"q\" \\ \u0001","pkg":"org.ex.App"})"},
      {ask::AppOpen{"p", ""}, std::nullopt, "Your ask to open  is on its way to your guardian.", Op::AppOpen,
       R"({"label":"","pkg":"p"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asked_notice_for(c.ask), (Notice{"Asked!", c.body, false}));
    const auto [op, params] = submit_for(c.ask, c.view);
    EXPECT_EQ(op, c.op);
    EXPECT_EQ(params, c.params);
  }
}

}  // namespace
}  // namespace tavrin::tray::model
