/*
 * Measures the CPU time used by the calling thread through clock_gettime, shared through one
 * static instance.
 */
#include "tavrin/transport/cpu_clock.hpp"

#include <time.h>

namespace tavrin::transport {

std::chrono::nanoseconds RealCpuClock::now() const {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

const CpuClock& real_cpu_clock() {
  static const RealCpuClock clock;
  return clock;
}

}  // namespace tavrin::transport
