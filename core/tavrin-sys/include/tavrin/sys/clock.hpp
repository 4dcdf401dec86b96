#pragma once
// The daemon's one view of time: the wall clock in whole Unix seconds, and
// the whole seconds the machine has spent suspended since boot (the gap
// between the boot-time clock, which counts through a suspend, and the
// monotonic clock, which does not). Neither reading ever fails: a clock
// that cannot be read gives 0.

#include <cstdint>
#include <optional>

namespace tavrin::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_utc() const = 0;
  virtual std::uint64_t suspended_secs() const = 0;
};

namespace clock {

// One reading of a clock: seconds and nanoseconds (0..999999999), as the
// kernel gives them.
struct Reading {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
};

// Whole seconds since the epoch; 0 for a reading before the epoch or none.
std::uint64_t wall_secs(std::optional<Reading> realtime);
// Whole seconds of boot time beyond monotonic time, rounded down; 0 when
// either reading is missing or the difference is negative.
std::uint64_t suspended_secs(std::optional<Reading> boottime, std::optional<Reading> monotonic);

}  // namespace clock

class RealClock final : public Clock {
 public:
  std::uint64_t now_utc() const override;
  std::uint64_t suspended_secs() const override;
};

}  // namespace tavrin::sys
