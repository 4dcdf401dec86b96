/*
 * Runs guardian jobs one at a time on a single background thread and carries out one job's steps.
 * try_start hands a job to run() under m_. run() executes the job outside the lock, logs any
 * exception, then clears running_, which busy and wait_idle read. The thread is started on demand,
 * and try_start tries again if the constructor could not start it. The destructor waits for any
 * job in hand to finish. run_guardian_job settles grants, polls the broker, then publishes
 * statuses.
 */
#include "tavrind/runtime/guardian_worker.hpp"

#include <cstdio>
#include <exception>

#include "tavrin/primitives/threads.hpp"

namespace tavrind::runtime {

GuardianWorker::GuardianWorker() {
  std::lock_guard g(m_);
  (void)start_thread();
}

bool GuardianWorker::start_thread() {
  if (thread_.joinable()) return true;
  auto t = tavrin::primitives::threads::start("guardian worker", [this] { run(); });
  if (!t) return false;
  thread_ = std::move(*t);
  return true;
}

GuardianWorker::~GuardianWorker() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GuardianWorker::try_start(std::function<void()> job) {
  {
    std::lock_guard g(m_);
    // The job is refused while another one runs, once stopping has begun, or when no thread can be
    // started.
    if (running_ || stop_ || !start_thread()) return false;
    job_ = std::move(job);
    running_ = true;
  }
  cv_.notify_all();
  return true;
}

bool GuardianWorker::busy() const {
  std::lock_guard g(m_);
  return running_;
}

void GuardianWorker::wait_idle() {
  std::unique_lock g(m_);
  cv_.wait(g, [&] { return !running_; });
}

void GuardianWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(m_);
      cv_.wait(g, [&] { return stop_ || running_; });
      // Once stop_ is set, a job already handed over is still run; the loop only returns when
      // nothing is in hand.
      if (!running_) return;  // stopping with nothing in hand
      job = std::move(job_);
    }
    // Catching here keeps the thread alive and makes sure running_ is cleared. An exception that
    // escaped the thread function would call std::terminate.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrind: guardian worker job failed (%s)\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tavrind: guardian worker job failed (unknown failure)\n");
    }
    {
      std::lock_guard g(m_);
      running_ = false;
    }
    // Wakes wait_idle as well as run().
    cv_.notify_all();
  }
}

void run_guardian_job(const GuardianJob& job, std::atomic<bool>& release) {
  // Kept and lapsed grants are settled before the poll, so they are reported even when the poll
  // ends the job.
  if (job.broker && !job.settled.empty()) job.broker->settle_kept(job.settled, job.settled_at);
  if (job.broker && !job.lapsed.empty()) job.broker->settle_lapsed(job.lapsed, job.settled_at, job.lapsed_why);
  // When poll_once returns true, release is flagged only if the job acts on it, and no statuses
  // are published.
  if (job.broker && job.broker->poll_once()) {
    if (job.act_on_release) release = true;
    // The device is no longer managed: nothing more goes to the guardian.
    return;
  }
  if (job.status == nullptr) return;
  for (const auto& s : job.statuses) job.status->publish_status(s.json, s.created_at);
}

}  // namespace tavrind::runtime
