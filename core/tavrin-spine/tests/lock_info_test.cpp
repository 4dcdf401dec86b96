/*
 * Exercises lock_info::lock_info, which turns an optional schedule, an optional budget, the
 * seconds until the next window opens, the seconds used today and the current time into a title, a
 * detail sentence and panel lines. Window lines group consecutive days that have the same windows,
 * and the screen-time line follows them. The come-back sentence is worked out in the schedule's
 * zone, or in the budget's zone when there is no schedule. The week and daily helpers build the
 * inputs, with UTC as the default zone.
 */
#include "tavrin/spine/lock_info.hpp"

#include <gtest/gtest.h>

namespace tavrin::spine {
namespace {

using schedule::GrantScheduleWindow;
using schedule::WindowList;

// 2025-03-05 21:00 UTC, a Wednesday: 22:00 in Berlin.
constexpr std::int64_t kBerlin22 = 1741208400;

// Gives Monday to Friday one window list and Saturday and Sunday another, so each test only has to
// reset or clear the days it wants to differ.
schedule::GrantSchedule week(const WindowList& weekdays, const WindowList& weekend, std::string tz = "UTC") {
  schedule::GrantSchedule s;
  s.tz = std::move(tz);
  s.weekly.mon = s.weekly.tue = s.weekly.wed = s.weekly.thu = s.weekly.fri = weekdays;
  s.weekly.sat = s.weekly.sun = weekend;
  return s;
}

// A nullopt minutes value stands for a budget with no daily limit, which adds no screen-time line.
schedule::GrantBudget daily(std::optional<std::uint32_t> minutes, std::string tz = "UTC") {
  schedule::GrantBudget b;
  b.tz = std::move(tz);
  b.daily_minutes = minutes;
  return b;
}

TEST(LockInfo, WindowLinesByteForByte) {
  const auto s = week({{"07:00", "20:00"}}, {{"09:00", "21:00"}});
  // The arguments are the schedule, the budget, the seconds until opening, the seconds used and
  // now; with no opening time given, the title and the detail stay empty.
  const auto info = lock_info::lock_info(&s, nullptr, std::nullopt, 0, kBerlin22);
  // The en dash is written as UTF-8 escapes. The literal is split after each escape because hex
  // escapes are greedy, and "F" would otherwise be read as part of the escape.
  EXPECT_EQ(info.lines, (std::vector<std::string>{"Mon\xE2\x80\x93" "Fri   07:00 \xE2\x80\x93 20:00",
                                                  "Sat\xE2\x80\x93" "Sun   09:00 \xE2\x80\x93 21:00"}));
  EXPECT_EQ(info.title, std::nullopt);
  EXPECT_EQ(info.detail, std::nullopt);

  auto gap = week({{"07:00", "20:00"}}, {{"07:00", "20:00"}});
  // An empty Wednesday breaks the run, so the days either side form separate groups.
  gap.weekly.wed = WindowList{};
  EXPECT_EQ(lock_info::lock_info(&gap, nullptr, std::nullopt, 0, kBerlin22).lines,
            (std::vector<std::string>{"Mon–Tue   07:00 – 20:00", "Wed   no screen time", "Thu–Sun   07:00 – 20:00"}));

  auto mixed = week({{"07:00", "08:00"}, {"16:00", "20:00"}}, {});
  // A reset day and an empty one both print "no screen time", so Saturday (empty) and Sunday
  // (reset) share a line.
  mixed.weekly.sun.reset();
  mixed.weekly.mon.reset();
  EXPECT_EQ(lock_info::lock_info(&mixed, nullptr, std::nullopt, 0, kBerlin22).lines,
            (std::vector<std::string>{"Mon   no screen time", "Tue–Fri   07:00 – 08:00, 16:00 – 20:00",
                                      "Sat–Sun   no screen time"}));

  const auto same = week({{"08:00", "18:00"}}, {{"08:00", "18:00"}});
  EXPECT_EQ(lock_info::lock_info(&same, nullptr, std::nullopt, 0, kBerlin22).lines,
            (std::vector<std::string>{"Mon–Sun   08:00 – 18:00"}));
  EXPECT_EQ(lock_info::windows_text(nullptr), "no screen time");
}

TEST(LockInfo, ScreenTimeLine) {
  struct Case {
    std::uint32_t minutes;
    std::uint64_t used;
    const char* want;
  };
  // Used time is truncated to whole minutes and left out below one minute. For example, 59 s
  // prints nothing, 7259 s prints "2h" and 4170 s prints "1h 09m"; minutes are padded to two
  // digits after hours.
  const Case cases[] = {
      {90, 65 * 60, "Screen time: up to 1h 30m a day — 1h 05m used today"},
      {120, 30, "Screen time: up to 2h a day"},
      {45, 10 * 60, "Screen time: up to 45m a day — 10m used today"},
      {45, 59, "Screen time: up to 45m a day"},
      {60, 60, "Screen time: up to 1h a day — 1m used today"},
      {1440, 2 * 3600 + 59, "Screen time: up to 24h a day — 2h used today"},
      {61, 3600 + 60 * 9 + 30, "Screen time: up to 1h 01m a day — 1h 09m used today"},
  };
  for (const auto& c : cases) {
    const auto b = daily(c.minutes);
    EXPECT_EQ(lock_info::lock_info(nullptr, &b, std::nullopt, c.used, kBerlin22).lines,
              std::vector<std::string>{c.want});
  }
  const auto none = daily(std::nullopt);
  EXPECT_TRUE(lock_info::lock_info(nullptr, &none, std::nullopt, 600, kBerlin22).lines.empty());
  // The screen-time line follows the window lines.
  const auto s = week({{"07:00", "20:00"}}, {{"07:00", "20:00"}});
  const auto b = daily(30);
  EXPECT_EQ(lock_info::lock_info(&s, &b, std::nullopt, 0, kBerlin22).lines,
            (std::vector<std::string>{"Mon–Sun   07:00 – 20:00", "Screen time: up to 30m a day"}));
}

TEST(LockInfo, ComeBackSentenceInTheScheduleZone) {
  const auto berlin = week({{"07:00", "20:00"}}, {{"07:00", "20:00"}}, "Europe/Berlin");
  struct Case {
    std::optional<std::int64_t> opens_in;
    std::optional<std::string> want;
  };
  // Now is 22:00 in Berlin, so 3h gives 01:00 tomorrow and 2h−1s gives 23:59 today, the seconds
  // dropped. A value of 26h05m crosses two midnights and names the weekday, zero or negative gives
  // no sentence, and 2^62 falls back to the generic wording.
  const Case cases[] = {
      {3 * 3600, "You can come back at 01:00 tomorrow."},
      {3600 + 60 * 30, "You can come back at 23:30 today."},
      {2 * 3600 - 1, "You can come back at 23:59 today."},
      {2 * 3600, "You can come back at 00:00 tomorrow."},
      {26 * 3600 + 5 * 60, "You can come back on Fri at 00:05."},
      {0, std::nullopt},
      {-5, std::nullopt},
      {std::nullopt, std::nullopt},
      {std::int64_t{1} << 62, "You can come back when your next window opens."},
  };
  for (const auto& c : cases) {
    // A nullopt opening time is traced as −1.
    SCOPED_TRACE(c.opens_in.value_or(-1));
    EXPECT_EQ(lock_info::lock_info(&berlin, nullptr, c.opens_in, 0, kBerlin22).detail, c.want);
  }
  // Without a schedule the budget's zone counts; here UTC, 21:00 + 3h.
  const auto utc = daily(30);
  EXPECT_EQ(lock_info::lock_info(nullptr, &utc, 3 * 3600, 0, kBerlin22).detail, "You can come back at 00:00 tomorrow.");
  const auto tokyo = daily(30, "Asia/Tokyo");
  // Tokyo is UTC+9, so now is 06:00 there and one hour later is 07:00 the same day.
  EXPECT_EQ(lock_info::lock_info(nullptr, &tokyo, 3600, 0, kBerlin22).detail, "You can come back at 07:00 today.");
}

TEST(LockInfo, PausedSchedule) {
  auto s = week({{"07:00", "20:00"}}, {{"07:00", "20:00"}}, "Europe/Berlin");
  // A paused schedule replaces the title and detail, even with an opening time given, and drops
  // the window lines while keeping the budget line.
  s.paused = true;
  const auto b = daily(90);
  const auto info = lock_info::lock_info(&s, &b, 3 * 3600, 65 * 60, kBerlin22);
  EXPECT_EQ(info.title, "This device is off");
  EXPECT_EQ(info.detail, "Ask your guardian to open it for a while.");
  EXPECT_EQ(info.lines, (std::vector<std::string>{"Screen time: up to 1h 30m a day — 1h 05m used today"}));
}

}  // namespace
}  // namespace tavrin::spine
