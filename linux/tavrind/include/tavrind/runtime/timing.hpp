#pragma once
// The loop's clockwork: how often a pass runs, which passes are full, and
// how many seconds one pass may charge to a child.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavrind::runtime {

// Fixed at start-up from the configured tick.
class LoopTiming {
 public:
  explicit LoopTiming(std::uint64_t tick_secs);

  std::uint64_t tick_secs() const { return tick_; }
  std::uint64_t nap_secs() const { return nap_; }
  std::uint64_t naps_per_tick() const { return naps_per_tick_; }
  std::chrono::seconds nap() const { return std::chrono::seconds(nap_); }

  // Whether the pass about to begin is full; counts it. The first is.
  bool begin_pass();
  std::uint64_t passes() const { return counter_; }

 private:
  std::uint64_t tick_;
  std::uint64_t nap_;
  std::uint64_t naps_per_tick_;
  std::uint64_t counter_ = 0;
};

// The meter of seconds a pass may charge: the wall-clock time since the last
// pass, less the time spent suspended meanwhile, between 0 and four ticks.
class AwakeCharge {
 public:
  explicit AwakeCharge(std::uint64_t tick_secs);

  // Seconds to charge for this pass (0 on the first); remembers the readings.
  std::uint64_t observe(std::uint64_t now, std::uint64_t suspended);
  std::int64_t cap_secs() const { return cap_; }

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_;
  std::int64_t cap_;
};

}  // namespace tavrind::runtime
