#pragma once
// A ProcessRunner for tests: it starts nothing, records every command and
// answers `run` from a script (in order; an empty script answers exit 0 with
// no output). Spawned children stay running until the test ends them.

#include <mutex>
#include <deque>

#include "tavrin/sys/process.hpp"

namespace tavrin::sys::process {

class RecordingProcessRunner final : public ProcessRunner {
 public:
  enum class Via { Run, SpawnReaped, Spawn };
  struct Call {
    Via via;
    Command cmd;
  };

  // A child whose end the test decides.
  class FakeChild final : public Child {
   public:
    explicit FakeChild(pid_t pid) : pid_(pid) {}
    pid_t pid() const override { return pid_; }
    State try_wait() override {
      std::lock_guard g(m_);
      return ended_ ? State::Exited : State::Running;
    }
    std::optional<ExitStatus> exit_status() const override {
      std::lock_guard g(m_);
      return status_;
    }
    void kill() override {
      std::lock_guard g(m_);
      ++kills_;
      if (!ended_) {
        ended_ = true;
        status_ = ExitStatus::signalled(9);
      }
    }
    void finish(ExitStatus s) {
      std::lock_guard g(m_);
      ended_ = true;
      status_ = s;
    }
    int kills() const {
      std::lock_guard g(m_);
      return kills_;
    }

   private:
    mutable std::mutex m_;
    pid_t pid_;
    bool ended_ = false;
    std::optional<ExitStatus> status_;
    int kills_ = 0;
  };

  // Scripted answers for `run`, taken in order.
  void push(RunResult<Output> answer) {
    std::lock_guard g(m_);
    script_.push_back(std::move(answer));
  }
  void push_exit(int code, std::string out = {}, std::string err = {}) {
    push(Output{ExitStatus::exited(code), std::move(out), std::move(err), false});
  }
  void push_spawn_failure(int os_errno) { push(std::unexpected(RunError{RunError::Step::Spawn, os_errno})); }
  // The next spawn or spawn_reaped fails with this error.
  void fail_next_spawn(int os_errno) {
    std::lock_guard g(m_);
    spawn_failure_ = os_errno;
  }

  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard g(m_);
    std::vector<std::vector<std::string>> v;
    for (const auto& c : calls_) v.push_back(c.cmd.argv());
    return v;
  }
  // The children handed out by `spawn`, in order.
  std::vector<std::shared_ptr<FakeChild>> children() const {
    std::lock_guard g(m_);
    return children_;
  }

  RunResult<Output> run(const Command& cmd) const override {
    std::lock_guard g(m_);
    calls_.push_back({Via::Run, cmd});
    if (script_.empty()) return Output{};
    auto a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  RunResult<pid_t> spawn_reaped(const Command& cmd) const override {
    std::lock_guard g(m_);
    calls_.push_back({Via::SpawnReaped, cmd});
    if (auto e = take_spawn_failure()) return std::unexpected(RunError{RunError::Step::Spawn, *e});
    return next_pid_++;
  }
  RunResult<std::unique_ptr<Child>> spawn(const Command& cmd) const override {
    std::lock_guard g(m_);
    calls_.push_back({Via::Spawn, cmd});
    if (auto e = take_spawn_failure()) return std::unexpected(RunError{RunError::Step::Spawn, *e});
    auto child = std::make_shared<FakeChild>(next_pid_++);
    children_.push_back(child);
    return std::unique_ptr<Child>(std::make_unique<Handle>(child));
  }

 private:
  // The handle given to the caller shares its state with children().
  class Handle final : public Child {
   public:
    explicit Handle(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
    pid_t pid() const override { return c_->pid(); }
    State try_wait() override { return c_->try_wait(); }
    std::optional<ExitStatus> exit_status() const override { return c_->exit_status(); }
    void kill() override { c_->kill(); }

   private:
    std::shared_ptr<FakeChild> c_;
  };

  std::optional<int> take_spawn_failure() const {
    auto e = spawn_failure_;
    spawn_failure_.reset();
    return e;
  }

  mutable std::mutex m_;
  mutable std::vector<Call> calls_;
  mutable std::deque<RunResult<Output>> script_;
  mutable std::vector<std::shared_ptr<FakeChild>> children_;
  mutable std::optional<int> spawn_failure_;
  mutable pid_t next_pid_ = 40000;
};

}  // namespace tavrin::sys::process
