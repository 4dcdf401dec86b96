/*
 * Paces the daemon's loop and measures awake time. LoopTiming splits each tick into naps of at
 * most 2 s and marks which nap starts a pass. AwakeCharge charges the wall time between
 * observations minus the time spent suspended, capped at four ticks.
 */
#include "tavrind/runtime/timing.hpp"

#include <algorithm>

namespace tavrind::runtime {

// A tick of 7 gives 2 s naps, 3 per tick, so begin_pass is true on calls 1, 4 and 7; a tick of 0
// becomes 1.
LoopTiming::LoopTiming(std::uint64_t tick_secs)
    : tick_(std::max<std::uint64_t>(tick_secs, 1)),
      nap_(std::min<std::uint64_t>(tick_, 2)),
      naps_per_tick_(std::max<std::uint64_t>(tick_ / nap_, 1)) {}

bool LoopTiming::begin_pass() { return counter_++ % naps_per_tick_ == 0; }

AwakeCharge::AwakeCharge(std::uint64_t tick_secs) {
  const std::uint64_t tick = std::max<std::uint64_t>(tick_secs, 1);
  std::int64_t cap = 0;
  if (tick > static_cast<std::uint64_t>(INT64_MAX) || __builtin_mul_overflow(static_cast<std::int64_t>(tick), 4, &cap))
    cap = INT64_MAX;
  cap_ = cap;
}

// The first call charges 0. After (100, 10), a call with now 130 and suspended 15 charges 25.
std::uint64_t AwakeCharge::observe(std::uint64_t now, std::uint64_t suspended) {
  std::uint64_t charge = 0;
  if (last_) {
    const auto [w, s] = *last_;
    // Signed arithmetic in 128 bits: a clock stepped back or a suspended
    // count that shrank must not wrap.
    const __int128 slept = suspended > s ? static_cast<__int128>(suspended - s) : 0;
    const __int128 delta = static_cast<__int128>(now) - static_cast<__int128>(w) - slept;
    charge = static_cast<std::uint64_t>(std::clamp<__int128>(delta, 0, cap_));
  }
  last_ = std::pair{now, suspended};
  return charge;
}

}  // namespace tavrind::runtime
