#pragma once
// The guardian worker: one thread of its own that runs the broker's poll
// pass (and the enactments inside it) and the status publications, so that
// a slow or silent relay never holds the main loop's passes.
//
// The loop hands over one job at a time. A full pass that finds the worker
// busy, or whose thread cannot be started yet, starts nothing and queues
// nothing; the next full pass tries again.
// Status payloads are built by the loop, which alone owns the enforcers,
// and handed over as text. A release applied by a job is only recorded
// here; the loop acts on it at its next pass.
//
// Threads: `try_start`, `busy` and `release_applied` may be called from any
// thread. No exception leaves the worker: a failing job prints one line.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/spine/broker.hpp"
#include "tavrind/runtime/transport_facade.hpp"

namespace tavrind::runtime {

class GuardianWorker {
 public:
  GuardianWorker();
  // Waits for the job in hand (each relay call is bounded by its time-out).
  ~GuardianWorker();
  GuardianWorker(const GuardianWorker&) = delete;
  GuardianWorker& operator=(const GuardianWorker&) = delete;

  // Starts the job unless one is running; false when busy or when the
  // worker's thread cannot be started.
  bool try_start(std::function<void()> job);
  bool busy() const;
  // Blocks until no job runs (tests and benchmarks).
  void wait_idle();

 private:
  void run();
  // Under m_: starts the thread unless it runs; false when it cannot be
  // started.
  bool start_thread();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// One status report for the worker: the payload's text and its time.
struct StatusSend {
  std::uint32_t uid = 0;
  std::string json;
  std::uint64_t created_at = 0;
};

// What one full pass asks of the guardian worker.
struct GuardianJob {
  std::shared_ptr<tavrin::spine::Broker> broker;  // none: no poll
  GuardianFacade* status = nullptr;  // the loop facade; none: no statuses
  std::vector<StatusSend> statuses;
  // A paused pass polls but does not act on a release.
  bool act_on_release = true;
  // Requests whose grants the paired child has been given, and when: the
  // broker settles those it kept for later, before the poll.
  std::vector<std::string> settled;
  std::uint64_t settled_at = 0;
  // Kept grants that ran out before their time could be given, and why, as
  // their requests' detail.
  std::vector<std::string> lapsed;
  std::string lapsed_why;
};

// The job's body: the settling of kept grants (given or lapsed), the poll, then (unless a release was applied) each status
// publication in order. Sets `release` when a release was applied and the
// job may act on it.
void run_guardian_job(const GuardianJob& job, std::atomic<bool>& release);

}  // namespace tavrind::runtime
