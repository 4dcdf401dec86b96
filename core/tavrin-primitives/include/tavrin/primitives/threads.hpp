#pragma once
// Every thread of the daemon, its libraries and the client programs is
// started here. A machine whose tasks have run out (pid_max reached, a
// cgroup's pids.max, an RLIMIT_NPROC) or whose memory cannot hold another
// stack refuses a new thread; std::thread then throws, and a throw nobody catches ends the
// process. Here a refused start is one more failure: the work comes back
// unrun, for the caller to run inline, to try on a later pass, or to count
// as failed, and the process goes on.
//
// A refusal is written to standard error once, not once per try: again
// only after starts have gone `kQuietAfter` without one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::primitives::threads {

inline constexpr std::chrono::minutes kQuietAfter{10};

namespace detail {
// The errno a start is refused with before it is tried (tests), or 0.
int refusal();
void refused(const char* what, int error);
}  // namespace detail

// Starts `work` on a thread of its own (named by `what` in the log). When
// no thread can be started, `work` comes back unrun.
template <class F>
std::expected<std::thread, F> start(const char* what, F work) {
  if (const int e = detail::refusal()) {
    detail::refused(what, e);
    return std::unexpected(std::move(work));
  }
  auto box = std::make_unique<F>(std::move(work));
  F* held = box.get();
  try {
    std::thread t([held] {
      const std::unique_ptr<F> own(held);
      (*own)();
    });
    (void)box.release();  // the thread owns it now
    return t;
  } catch (const std::system_error& e) {
    detail::refused(what, e.code().value());
    return std::unexpected(std::move(*box));
  }
}

// Like `start`, for a thread nobody joins.
template <class F>
std::expected<void, F> start_detached(const char* what, F work) {
  auto t = start(what, std::move(work));
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

// Starts refused so far, for diagnostics and tests.
std::uint64_t refused_starts();

// Tests: while one lives, every start in the process is refused with
// EAGAIN, as on a machine whose tasks have run out.
class RefuseStarts {
 public:
  RefuseStarts();
  ~RefuseStarts();
  RefuseStarts(const RefuseStarts&) = delete;
  RefuseStarts& operator=(const RefuseStarts&) = delete;
};

}  // namespace tavrin::primitives::threads
