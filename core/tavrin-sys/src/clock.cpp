/*
 * Turns kernel clock readings into whole seconds: wall time since the epoch, and time spent
 * suspended as the gap between the boot-time clock, which counts suspend, and the monotonic one,
 * which does not; a failed or negative reading gives 0.
 */
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/steady_clock.hpp"

#include <time.h>

namespace tavrin::sys {

namespace clock {

namespace {
// Widened to 128 bits so that any 64-bit seconds value times a billion cannot overflow.
__int128 as_nanos(const Reading& r) { return static_cast<__int128>(r.secs) * 1'000'000'000 + r.nanos; }

std::optional<Reading> read(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return std::nullopt;
  return Reading{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}
}  // namespace

std::uint64_t wall_secs(std::optional<Reading> realtime) {
  if (!realtime || as_nanos(*realtime) < 0) return 0;
  return static_cast<std::uint64_t>(as_nanos(*realtime) / 1'000'000'000);
}

std::uint64_t suspended_secs(std::optional<Reading> boottime, std::optional<Reading> monotonic) {
  if (!boottime || !monotonic) return 0;
  // For example, boottime 100.2 s and monotonic 40.9 s differ by 59.3e9 ns, which truncates to 59.
  __int128 diff = as_nanos(*boottime) - as_nanos(*monotonic);
  if (diff < 0) return 0;
  return static_cast<std::uint64_t>(diff / 1'000'000'000);
}

}  // namespace clock

std::uint64_t RealClock::now_utc() const { return clock::wall_secs(clock::read(CLOCK_REALTIME)); }

std::uint64_t RealClock::suspended_secs() const {
  auto boot = clock::read(CLOCK_BOOTTIME);
  auto mono = clock::read(CLOCK_MONOTONIC);
  return clock::suspended_secs(boot, mono);
}

const SteadyClock& real_steady_clock() {
  // Built on first use; every caller shares this one instance.
  static const RealSteadyClock clock;
  return clock;
}

}  // namespace tavrin::sys
