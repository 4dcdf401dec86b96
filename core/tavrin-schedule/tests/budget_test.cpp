/*
 * Tests budget::pooled_used, which merges the local UsageLedger with an optional ConsolidatedUsage
 * report into seconds used today and this week. ledger_with builds a UTC, Monday-start ledger at
 * kNow and overwrites its seconds and its set of minutes used today, so each table row sets only
 * the figures it needs.
 */
#include <gtest/gtest.h>

#include "cal.hpp"
#include "tavrin/schedule/budget.hpp"

using namespace tavrin::schedule;

namespace {

// Marks minutes first through last inclusive, so span(600, 629) is 30 minutes, 1800 s.
MinuteSet span(unsigned first, unsigned last) {
  MinuteSet m;
  for (unsigned i = first; i <= last; ++i) m.set(i);
  return m;
}

const std::int64_t kNow = cal::utc(2026, 12, 15, 12);  // a Tuesday

UsageLedger ledger_with(std::uint64_t today, std::uint64_t week, MinuteSet minutes) {
  auto l = UsageLedger::create("UTC", WeekStart::Mon, kNow);
  l.used_today_secs = today;
  l.used_week_secs = week;
  l.minutes_today_set = minutes;
  return l;
}

}  // namespace

TEST(PooledUsed, Table) {
  struct Case {
    const char* name;
    UsageLedger usage;
    std::optional<ConsolidatedUsage> remote;
    std::uint64_t today, week;
  };
  // Today's day key, and the Monday that starts kNow's week.
  const std::string day = "2026-12-15", week = "2026-12-14";
  // Where both sides carry minutes, today is the union of the two minute sets times 60 and the
  // report's seconds are ignored: 600–629 joined with 620–649 is 50 minutes, 3000 s. A report
  // without minutes adds its seconds instead. The report's week figure counts only with a matching
  // week key, and its day figures only with a matching day key.
  const std::vector<Case> cases = {
      {"no report", ledger_with(1800, 5000, span(600, 629)), std::nullopt, 1800, 5000},
      {"minutes overlap counted once", ledger_with(1800, 5000, span(600, 629)),
       ConsolidatedUsage{day, 1800, span(620, 649), std::nullopt, std::nullopt}, 3000, 5000},
      {"no local use: remote minutes only", ledger_with(0, 0, MinuteSet{}),
       ConsolidatedUsage{day, 99999, span(0, 14), std::nullopt, std::nullopt}, 900, 0},
      {"local seconds without minutes", ledger_with(300, 300, MinuteSet{}),
       ConsolidatedUsage{day, 600, span(0, 14), std::nullopt, std::nullopt}, 900, 300},
      {"report without minutes adds seconds", ledger_with(300, 300, span(1, 5)),
       ConsolidatedUsage{day, 600, std::nullopt, week, 1000}, 900, 1300},
      {"yesterday's report: only the week counts", ledger_with(300, 300, span(1, 5)),
       ConsolidatedUsage{"2026-12-14", 600, std::nullopt, week, 1000}, 300, 1300},
      {"week figure without key", ledger_with(300, 300, span(1, 5)),
       ConsolidatedUsage{day, 0, std::nullopt, std::nullopt, 1000}, 300, 300},
      {"week key without figure", ledger_with(300, 300, span(1, 5)),
       ConsolidatedUsage{day, 0, std::nullopt, week, std::nullopt}, 300, 300},
      {"other week", ledger_with(300, 300, span(1, 5)),
       ConsolidatedUsage{day, 0, std::nullopt, "2026-12-07", 1000}, 300, 300},
      {"sums saturate", ledger_with(UINT64_MAX - 5, UINT64_MAX - 5, span(1, 5)),
       ConsolidatedUsage{day, 600, std::nullopt, week, 600}, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto [t, w] = budget::pooled_used(c.usage, c.remote ? &*c.remote : nullptr, kNow);
    EXPECT_EQ(t, c.today) << c.name;
    EXPECT_EQ(w, c.week) << c.name;
  }
}

TEST(PooledUsed, StaleLedgerCountsNothingLocal) {
  // The ledger still holds yesterday's figures: only today's report counts.
  auto l = ledger_with(4000, 4000, span(0, 60));
  // Yesterday's key makes the local day figures stale, so today is just the report's minutes
  // 10–19, 600 s, while the week total of 4000 s still counts.
  l.day_key = "2026-12-14";
  ConsolidatedUsage remote{"2026-12-15", 0, span(10, 19), std::nullopt, std::nullopt};
  auto [t, w] = budget::pooled_used(l, &remote, kNow);
  EXPECT_EQ(t, 600u);
  EXPECT_EQ(w, 4000u);
}
