#pragma once
// The clock a poll's work is measured on: the CPU time of the thread that
// reads it. A poll runs on one thread from start to end, so what it spends
// opening wraps is the difference of two readings, however loaded the
// machine (a wall clock would count the time other processes ran).

#include <chrono>

namespace tavrin::transport {

class CpuClock {
 public:
  CpuClock() = default;
  CpuClock(const CpuClock&) = delete;
  CpuClock& operator=(const CpuClock&) = delete;
  virtual ~CpuClock() = default;
  // The CPU time the calling thread has used so far.
  virtual std::chrono::nanoseconds now() const = 0;
};

// CLOCK_THREAD_CPUTIME_ID.
class RealCpuClock final : public CpuClock {
 public:
  std::chrono::nanoseconds now() const override;
};

// One RealCpuClock for the whole process, for seams that default to it.
const CpuClock& real_cpu_clock();

}  // namespace tavrin::transport
