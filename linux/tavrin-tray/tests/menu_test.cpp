/*
 * Checks menu_rows, which turns an optional TimeLeftView and a paused flag into the ordered rows
 * of the tray menu, and prefers_xapp_shell, which judges a desktop name string. Each menu case
 * builds a view, usually with open_view, and compares the whole row list against an expected list
 * assembled with join from a header part, optional meter and app rows, and the shared tail of time
 * asks. Because whole lists are compared, any change in row order, wording or the enabled flag of
 * an ask shows up as a failure.
 */
#include <gtest/gtest.h>

#include "tavrin/tray/menu.hpp"

namespace tavrin::tray::menu {
namespace {

using ipc::dto::AskFirstAppView;
using ipc::dto::BucketView;

// The shared ending of most menus: a separator, time asks of 15, 30 and 60 minutes that share one
// enabled flag, a second separator and the console row; callers pass false where no time ask can
// be sent, as with no view or no limit today.
std::vector<MenuRow> tail(bool enabled) {
  return {row::Separator{},
          row::AskMinutes{"Ask for 15 more minutes", 15, enabled},
          row::AskMinutes{"Ask for 30 more minutes", 30, enabled},
          row::AskMinutes{"Ask for 60 more minutes", 60, enabled},
          row::Separator{},
          row::OpenConsole{"Open Tavrin…"}};
}

// head is taken by value so it can be appended to and returned; nesting two calls builds a list
// from three parts, as in BucketMeters.
std::vector<MenuRow> join(std::vector<MenuRow> head, const std::vector<MenuRow>& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// effective equals budget so the headline comes from effective_seconds, while day sets the day
// budget on its own; every other field keeps its TimeLeftView default.
TimeLeftView open_view(std::int64_t effective, std::int64_t day) {
  TimeLeftView v;
  v.effective_seconds = effective;
  v.budget_seconds = effective;
  v.budget_day_seconds = day;
  return v;
}

TEST(MenuRowsTest, NoViewShowsOnlyHeaderDetailAndDisabledAsks) {
  EXPECT_EQ(menu_rows(std::nullopt),
            join({row::Header{"Tavrin isn't reachable right now.", std::nullopt},
                  row::Text{"Nothing is being tracked or kept here right now."}},
                 tail(false)));
}

// The headline is 2520 s, shown as "42m", and the day budget is also 2520 s, so that detail line
// is dropped; the week's 7200 s shows as "2h" and the schedule's 600 s as "10m". In the second
// call the day's 2460 s shows as "41m", which differs from the headline, so it stays.
TEST(MenuRowsTest, DetailPartEqualToTheHeadlineIsLeftOut) {
  TimeLeftView same = open_view(2520, 2520);
  same.budget_week_seconds = 7200;
  same.schedule_seconds = 600;
  EXPECT_EQ(menu_rows(same), join({row::Header{"42m left today", std::nullopt}, row::Text{"2h left this week"},
                                   row::Text{"10m until the day's hours end"}},
                                  tail(true)));
  EXPECT_EQ(menu_rows(open_view(2520, 2460)),
            join({row::Header{"42m left today", std::nullopt}, row::Text{"41m left today"}}, tail(true)));
}

// The expected fractions fit the time used divided by used plus the day's remaining budget:
// 1800/(1800+1800) = 0.5 and 600/(600+0) = 1.0. Without a usage value, with no day limit (-1), or
// with both values at zero, there is no fraction.
TEST(MenuRowsTest, HeaderFraction) {
  struct Case {
    std::optional<std::uint64_t> used;
    std::int64_t day;
    std::optional<double> expect;
  };
  const Case cases[] = {{1800, 1800, 0.5}, {0, 0, std::nullopt}, {std::nullopt, 1800, std::nullopt},
                        {600, -1, std::nullopt}, {600, 0, 1.0}};
  for (const auto& c : cases) {
    TimeLeftView v = open_view(100, c.day);
    v.used_today_seconds = c.used;
    auto rows = menu_rows(v);
    EXPECT_EQ(std::get<row::Header>(rows.front()).fraction, c.expect) << c.day;
  }
}

// The view has no overall limit (-1), so every expected list has the no-limit header and disabled
// time asks. Each case fixes the meter text and fraction for one mix of day and week values; when
// both a day and a week figure are shown, they are joined with " · ". An AskBucket row for 15
// minutes follows the meter only in the used-up case.
TEST(MenuRowsTest, BucketMeters) {
  struct Case {
    BucketView bucket;
    std::string text;
    std::optional<double> fraction;
    bool ask;
  };
  const Case cases[] = {
      {{"a", "Games", 4000, 3600, 120, -1, -1, false, true}, "2m left", 1.0, false},
      {{"a", "Games", 900, 3600, 2700, -1, -1, false, true}, "45m left", 0.25, false},
      {{"a", "Games", 100, 7200, 100, 7200, -5, false, true}, "1m left today · 0m left this week", 1.0, false},
      {{"a", "Games", 100, 7200, 5400, 7200, 5400, false, true}, "1h 30m left this week", 0.25, false},
      {{"a", "Games", 100, 3600, 600, 7200, 4000, false, true}, "10m left today · 1h 06m left this week", 100.0 / 3600,
       false},
      {{"a", "Games", 0, 0, 0, 0, 0, false, true}, "0m left this week", std::nullopt, false},
      {{"a", "Games", 10, 0, 0, -1, -1, true, false}, "no limit right now", std::nullopt, false},
      {{"a", "Games", 10, 60, 0, -1, -1, true, true}, "used up", 1.0, true},
  };
  for (const auto& c : cases) {
    TimeLeftView v = open_view(-1, -1);
    v.buckets.push_back(c.bucket);
    std::vector<MenuRow> mid{row::Separator{}, row::Meter{"Games", c.text, c.fraction}};
    if (c.ask) mid.push_back(row::AskBucket{"a", "Games", "Ask for more Games time", 15});
    EXPECT_EQ(menu_rows(v), join(join({row::Header{"No time limit today.", std::nullopt}}, mid), tail(false)))
        << c.text;
  }
}

// A budget lock keeps the meters and gives one AskOpen row for each ask-first app, in the order
// they were added, before the enabled time asks. The non-ASCII bucket name is passed through
// unchanged.
TEST(MenuRowsTest, LockedViewKeepsBucketsAndAskFirstApps) {
  TimeLeftView v;
  v.locked = true;
  v.reason = "budget";
  v.buckets.push_back({"b", "Büchér", 0, 0, 0, -1, -1, false, false});
  v.ask_first.push_back(AskFirstAppView{"org.ex.Paint", "Paint"});
  v.ask_first.push_back(AskFirstAppView{"org.ex.Chat", "Chat"});
  EXPECT_EQ(menu_rows(v), join({row::Header{"Time's up for today.", std::nullopt},
                                row::Text{"Your time starts again tomorrow."}, row::Separator{},
                                row::Meter{"Büchér", "no limit right now", std::nullopt}, row::Separator{},
                                row::AskOpen{"org.ex.Paint", "Paint", "Ask to open Paint"},
                                row::AskOpen{"org.ex.Chat", "Chat", "Ask to open Chat"}},
                               tail(true)));
}

// Pausing shrinks the menu to a header, one line, a separator and the console row, with no meter
// and no ask rows. The same rows come back when there is no view, so the paused menu does not
// depend on the view.
TEST(MenuRowsTest, PausedOffersNoAskAndNoStaleMeter) {
  TimeLeftView v;
  v.locked = true;
  v.reason = "budget";
  v.used_today_seconds = 3600;
  v.budget_day_seconds = 0;
  v.buckets.push_back({"b", "Games", 900, 900, 0, -1, -1, true, true});
  v.ask_first.push_back(AskFirstAppView{"org.ex.Paint", "Paint"});
  EXPECT_EQ(menu_rows(v, true), (std::vector<MenuRow>{
                                    row::Header{"Limits are paused on this computer.", std::nullopt},
                                    row::Text{"Nothing is being kept here until a grown-up resumes Tavrin."},
                                    row::Separator{}, row::OpenConsole{"Open Tavrin…"}}));
  EXPECT_EQ(menu_rows(std::nullopt, true), menu_rows(v, true));
}

// Asks that can be of no use are not offered: with no guardian (a line says
// so) and while the limits cannot be read; the meters stay.
TEST(MenuRowsTest, NoAskRowsWhereNoAskCanHelp) {
  TimeLeftView v;
  v.locked = true;
  v.reason = "budget";
  // An unpaired view adds kNoPhoneLine under the detail and drops every ask row, including the
  // bucket ask on a used-up meter, leaving only tail_only after the meters.
  v.paired = false;
  v.buckets.push_back({"b", "Games", 900, 900, 0, -1, -1, true, true});
  v.ask_first.push_back(AskFirstAppView{"org.ex.Paint", "Paint"});
  const std::vector<MenuRow> tail_only{row::Separator{}, row::OpenConsole{"Open Tavrin…"}};
  EXPECT_EQ(menu_rows(v), join({row::Header{"Time's up for today.", std::nullopt},
                                row::Text{"Your time starts again tomorrow."},
                                row::Text{std::string(model::kNoPhoneLine)}, row::Separator{},
                                row::Meter{"Games", "used up", 1.0}},
                               tail_only));
  v.paired = true;
  // Even when paired, the malformed reason drops the asks, because extra time does not lift a lock
  // on limits that cannot be read.
  v.reason = "malformed";
  EXPECT_EQ(menu_rows(v),
            join({row::Header{"Locked until the limits are fixed.", std::nullopt},
                  row::Text{"This account's limits can't be read, so it stays locked until a grown-up fixes them."},
                  row::Separator{}, row::Meter{"Games", "used up", 1.0}},
                 tail_only));
}

// The cases show matching on ':'-separated entries, with empty entries tolerated, surrounding
// whitespace trimmed and letter case ignored. "xfce4", "ma te", a bare "GNOME" and "Budgie:GNOME"
// do not match.
TEST(MenuRowsTest, PrefersXappShell) {
  for (const char* yes : {"X-Cinnamon", " MATE ", "ubuntu:xfce", "GNOME::Cinnamon", "\tXFCE\n"})
    EXPECT_TRUE(prefers_xapp_shell(yes)) << yes;
  for (const char* no : {"", "GNOME", "xfce4", "KDE", "Budgie:GNOME", ":", "ma te"})
    EXPECT_FALSE(prefers_xapp_shell(no)) << no;
}

}  // namespace
}  // namespace tavrin::tray::menu
