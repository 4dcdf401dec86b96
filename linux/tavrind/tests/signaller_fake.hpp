#pragma once
// ProcessSignaller doubles for the sweep's tests. The recording one never
// signals anything; the guarded one forwards only to pids the test started.
// Either can be told that no pin can be taken (as without pidfd_open).

#include <signal.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tavrind/runtime/sweep.hpp"

namespace tavrind::testing {

// The clock the sweep's delay before SIGKILL is measured on; moved by hand.
class FakeSteady final : public tavrin::sys::SteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return t; }
  std::chrono::steady_clock::time_point t{};
};

class RecordingSignaller final : public runtime::ProcessSignaller {
 public:
  // The process ended after being pinned (its pid may already name another).
  void ends_after_pin(std::uint32_t pid) { ended_.insert(pid); }
  // No process has the pid by the time it is pinned.
  void gone_at_pin(std::uint32_t pid) { gone_.insert(pid); }
  // Called as each pid is pinned (to change the fake tree at that moment).
  void on_pin(std::function<void(std::uint32_t)> f) { on_pin_ = std::move(f); }
  // Every pin fails as where the call is missing.
  void cannot_pin() { cannot_pin_ = true; }
  // The kernel refuses every signal to the pid (EPERM): the process lives on.
  void refuses(std::uint32_t pid) { refused_.insert(pid); }

  std::expected<std::unique_ptr<runtime::PinnedProcess>, runtime::PinFailure> pin(std::uint32_t pid) const override {
    if (on_pin_) on_pin_(pid);
    std::lock_guard g(m_);
    ++pins_;
    if (cannot_pin_) return std::unexpected(runtime::PinFailure::Unavailable);
    if (gone_.contains(pid)) return std::unexpected(runtime::PinFailure::NoProcess);
    return std::make_unique<Pinned>(*this, pid, !ended_.contains(pid));
  }
  bool signal_unpinned(std::uint32_t pid, int sig) const override {
    std::lock_guard g(m_);
    if (refused_.contains(pid)) return false;
    unpinned_signals_.emplace_back(pid, sig);
    return true;
  }

  // (pid, signal) sent through pins, in order.
  std::vector<std::pair<std::uint32_t, int>> signals() const {
    std::lock_guard g(m_);
    return signals_;
  }
  // (pid, signal) sent by pid, in order.
  std::vector<std::pair<std::uint32_t, int>> unpinned_signals() const {
    std::lock_guard g(m_);
    return unpinned_signals_;
  }
  int pins() const {
    std::lock_guard g(m_);
    return pins_;
  }

 private:
  class Pinned final : public runtime::PinnedProcess {
   public:
    Pinned(const RecordingSignaller& owner, std::uint32_t pid, bool alive) : owner_(owner), pid_(pid), alive_(alive) {}
    bool alive() const override { return alive_; }
    bool signal(int sig) override {
      if (!alive_ || owner_.refused_.contains(pid_)) return false;
      std::lock_guard g(owner_.m_);
      owner_.signals_.emplace_back(pid_, sig);
      return true;
    }

   private:
    const RecordingSignaller& owner_;
    std::uint32_t pid_;
    bool alive_;
  };

  mutable std::mutex m_;
  mutable std::vector<std::pair<std::uint32_t, int>> signals_, unpinned_signals_;
  mutable int pins_ = 0;
  std::set<std::uint32_t> ended_, gone_, refused_;
  std::function<void(std::uint32_t)> on_pin_;
  bool cannot_pin_ = false;
};

// The real signaller for the pids a test started; any other process is
// pinned for real (so its facts are read as in production) but its signals
// are only counted, so a parallel test's processes are never touched.
class GuardedSignaller final : public runtime::ProcessSignaller {
 public:
  enum class Pins { Real, Unavailable };
  explicit GuardedSignaller(std::set<std::uint32_t> own, Pins pins = Pins::Real) : own_(std::move(own)), pins_(pins) {}
  std::expected<std::unique_ptr<runtime::PinnedProcess>, runtime::PinFailure> pin(std::uint32_t pid) const override {
    if (pins_ == Pins::Unavailable) return std::unexpected(runtime::PinFailure::Unavailable);
    auto real = real_.pin(pid);
    if (!real || own_.contains(pid)) return real;
    return std::make_unique<Muted>(std::move(*real));
  }
  bool signal_unpinned(std::uint32_t pid, int sig) const override {
    return own_.contains(pid) ? real_.signal_unpinned(pid, sig) : ::kill(static_cast<pid_t>(pid), 0) == 0;
  }

 private:
  class Muted final : public runtime::PinnedProcess {
   public:
    explicit Muted(std::unique_ptr<runtime::PinnedProcess> p) : p_(std::move(p)) {}
    bool alive() const override { return p_->alive(); }
    bool signal(int) override { return p_->alive(); }

   private:
    std::unique_ptr<runtime::PinnedProcess> p_;
  };
  runtime::RealProcessSignaller real_;
  std::set<std::uint32_t> own_;
  Pins pins_;
};

}  // namespace tavrind::testing
