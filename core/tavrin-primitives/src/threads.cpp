/*
 * Counts and reports thread starts that fail, and lets code make such starts fail on purpose.
 * While any RefuseStarts object is alive, refusal() yields EAGAIN. refused() counts every failure
 * and prints at most one line to stderr per quiet period.
 */
#include "tavrin/primitives/threads.hpp"

#include <errno.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tavrin::primitives::threads {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_refuse{0};
std::atomic<std::uint64_t> g_refused{0};
std::mutex g_log_m;
Clock::time_point g_last_refusal{};  // under g_log_m; none yet when default

}  // namespace

namespace detail {

// Relaxed ordering is enough because only the count is read.
int refusal() { return g_refuse.load(std::memory_order_relaxed) > 0 ? EAGAIN : 0; }

void refused(const char* what, int error) {
  g_refused.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  bool say = false;
  {
    const std::lock_guard g(g_log_m);
    // The time is updated on every refusal, so refusals arriving closer together than kQuietAfter
    // keep the log quiet until a gap of kQuietAfter passes.
    say = g_last_refusal == Clock::time_point{} || now - g_last_refusal >= kQuietAfter;
    g_last_refusal = now;
  }
  if (say)
    std::fprintf(stderr,
                 "%s: a thread could not be started for the %s (%s); work that needs one waits for a later try\n",
                 program_invocation_short_name, what, std::strerror(error));
}

}  // namespace detail

std::uint64_t refused_starts() { return g_refused.load(std::memory_order_relaxed); }

// Guards are counted, so overlapping ones work, and refusal ends only when the last one is
// destroyed.
RefuseStarts::RefuseStarts() { g_refuse.fetch_add(1); }
RefuseStarts::~RefuseStarts() { g_refuse.fetch_sub(1); }

}  // namespace tavrin::primitives::threads
