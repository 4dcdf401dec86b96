#pragma once
// The clock that time budgets and lifetimes are measured on: monotonic, so
// a wall-clock step neither stretches nor ends one. Never fails; may be read
// from any thread.

#include <chrono>

namespace tavrin::sys {

class SteadyClock {
 public:
  SteadyClock() = default;
  SteadyClock(const SteadyClock&) = delete;
  SteadyClock& operator=(const SteadyClock&) = delete;
  virtual ~SteadyClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class RealSteadyClock final : public SteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// One RealSteadyClock for the whole process, for seams that default to it.
const SteadyClock& real_steady_clock();

}  // namespace tavrin::sys
