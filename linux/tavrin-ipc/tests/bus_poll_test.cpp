// The bus loops' poll() time-out from sdbus-c++'s absolute deadline.
#include <gtest/gtest.h>

#include <cstdint>

#include "tavrin/ipc/bus_poll.hpp"

namespace tavrin::ipc::bus_poll {
namespace {

constexpr std::uint64_t kNever = UINT64_MAX;
constexpr std::uint64_t kDay = 86'400'000'000ull;  // microseconds

TEST(BusPollTest, AnAbsoluteDeadlineBecomesTheWaitUntilIt) {
  struct Case {
    const char* what;
    std::uint64_t deadline, now;
    int want;
  } cases[] = {
      {"no deadline", kNever, 5 * kDay, -1},
      {"deadline passed", 1'000, 5 * kDay, 0},
      {"deadline now", 5 * kDay, 5 * kDay, 0},
      {"one microsecond ahead waits a whole millisecond", 5 * kDay + 1, 5 * kDay, 1},
      {"exact milliseconds", 5 * kDay + 25'000, 5 * kDay, 25},
      {"rounded up", 5 * kDay + 25'001, 5 * kDay, 26},
      // The time is relative to now, not to the clock's zero: an hour of
      // uptime must not make a 2-second call time-out wait an hour.
      {"soon, one hour after boot", kDay / 24 + 2'000'000, kDay / 24, 2'000},
      // Past INT_MAX milliseconds of uptime (24.8 days) nothing wraps.
      {"soon, 30 days after boot", 30 * kDay + 5'000, 30 * kDay, 5},
      {"far ahead is capped at a minute", 30 * kDay, 0, 60'000},
      {"just over the cap", 60'000'001, 0, 60'000},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_ms(c.deadline, c.now), c.want) << c.what;
}

TEST(BusPollTest, TheClockFormReadsTheMonotonicClock) {
  EXPECT_EQ(timeout_ms(kNever), -1);
  EXPECT_EQ(timeout_ms(0), 0);
  EXPECT_EQ(timeout_ms(kNever - 1), 60'000);
}

}  // namespace
}  // namespace tavrin::ipc::bus_poll
