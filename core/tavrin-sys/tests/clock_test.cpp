#include "tavrin/sys/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <limits>

namespace tavrin::sys {
namespace {

using clock::Reading;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ClockReadings, WallSeconds) {
  struct Row {
    std::optional<Reading> wall;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {std::nullopt, 0},
      {Reading{0, 0}, 0},
      {Reading{1700000000, 999'999'999}, 1700000000},  // fractions dropped
      {Reading{-1, 500'000'000}, 0},                   // half a second before the epoch
      {Reading{-86400, 0}, 0},
      {Reading{kMax, 999'999'999}, static_cast<std::uint64_t>(kMax)},
  };
  for (const auto& r : rows) EXPECT_EQ(clock::wall_secs(r.wall), r.expected);
}

TEST(ClockReadings, SuspendedSeconds) {
  struct Row {
    std::optional<Reading> boot, mono;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {Reading{5000, 300}, Reading{5000, 100}, 0},                       // no suspend
      {Reading{5000, 900'000'000}, Reading{5000, 100'000'000}, 0},       // under a second
      {Reading{5091, 100'000'000}, Reading{5000, 400'000'000}, 90},      // 90.7 s
      {Reading{5091, 300'000'000}, Reading{5000, 200'000'000}, 91},      // 91.1 s
      {Reading{5000, 0}, Reading{5001, 0}, 0},                           // boot behind monotonic
      {std::nullopt, Reading{1, 0}, 0},
      {Reading{1, 0}, std::nullopt, 0},
      {Reading{kMax, 999'999'999}, Reading{0, 0}, static_cast<std::uint64_t>(kMax)},  // no overflow
  };
  for (const auto& r : rows) EXPECT_EQ(clock::suspended_secs(r.boot, r.mono), r.expected);
}

TEST(RealClock, AgreesWithTheSystemClock) {
  RealClock c;
  const Clock& port = c;
  // time() reads the coarse clock, which may still show the last second
  // when the fine one has moved on: compare with the fine one.
  auto wall = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(t.tv_sec);
  };
  std::uint64_t before = wall();
  std::uint64_t now = port.now_utc();
  std::uint64_t after = wall();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  timespec boot{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  EXPECT_LE(port.suspended_secs(), static_cast<std::uint64_t>(boot.tv_sec) + 1);
}

}  // namespace
}  // namespace tavrin::sys
