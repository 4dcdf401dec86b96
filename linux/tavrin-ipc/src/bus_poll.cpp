/*
 * Turns an absolute CLOCK_MONOTONIC deadline in microseconds into a poll timeout in milliseconds,
 * reading the clock itself when no current time is passed in.
 */
#include "tavrin/ipc/bus_poll.hpp"

#include <time.h>

#include <limits>

namespace tavrin::ipc::bus_poll {

namespace {
constexpr std::uint64_t kMaxWaitMs = 60'000;
}

int timeout_ms(std::uint64_t deadline_usec, std::uint64_t now_usec) {
  // The all-ones deadline means no deadline, and -1 makes poll wait indefinitely.
  if (deadline_usec == std::numeric_limits<std::uint64_t>::max()) return -1;
  if (deadline_usec <= now_usec) return 0;
  const std::uint64_t left = deadline_usec - now_usec;
  // Rounds up so poll never wakes just before the deadline: 1500 µs left gives 1 + 1 = 2 ms. Waits
  // are capped at 60 s.
  const std::uint64_t ms = left / 1000 + (left % 1000 != 0);
  return static_cast<int>(ms > kMaxWaitMs ? kMaxWaitMs : ms);
}

int timeout_ms(std::uint64_t deadline_usec) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  return timeout_ms(deadline_usec, now);
}

}  // namespace tavrin::ipc::bus_poll
