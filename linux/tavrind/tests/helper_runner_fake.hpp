/*
 * Stands in for the process runner in unit tests. run, spawn_reaped and spawn each append the
 * command to calls, and the two spawns also append it to spawned. run and spawn take their result
 * from the handler, or an exit of 0 with no output when none is set. spawn_fails makes both spawns
 * fail as if the program were missing, and spawn_running makes spawn hand back a child that stays
 * running until it is killed.
 */
#pragma once
// A ProcessRunner for the helper programs' tests: records every command and
// answers each through a handler, which may also change files (a parent
// fixing the key file while a dialog is up).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::testing {

namespace process = tavrin::sys::process;

class HandlerRunner final : public process::ProcessRunner {
 public:
  using Handler = std::function<process::RunResult<process::Output>(const process::Command&)>;

  explicit HandlerRunner(Handler h = {}) : handler_(std::move(h)) {}

  // A normal exit with the given output, empty standard error and no timeout.
  static process::RunResult<process::Output> exited(int code, std::string out = {}) {
    return process::Output{process::ExitStatus::exited(code), std::move(out), {}, false};
  }
  static process::RunResult<process::Output> missing() {
    // A spawn-step failure with ENOENT, as if the program were missing.
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }

  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    calls.push_back(cmd);
    return handler_ ? handler_(cmd) : exited(0);
  }
  process::RunResult<pid_t> spawn_reaped(const process::Command& cmd) const override {
    calls.push_back(cmd);
    spawned.push_back(cmd);
    if (spawn_fails) return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
    // A fixed pid; the handler is not consulted.
    return 4242;
  }
  // A watched child ends at once with the handler's status, or keeps
  // running while `spawn_running` is set.
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command& cmd) const override {
    calls.push_back(cmd);
    spawned.push_back(cmd);
    if (spawn_fails) return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
    std::optional<process::ExitStatus> status;
    if (!spawn_running) {
      // A handler error is returned as spawn's error; of a success only the exit status is kept,
      // not the output.
      auto r = handler_ ? handler_(cmd) : exited(0);
      if (!r) return std::unexpected(r.error());
      status = r->status;
    }
    return std::unique_ptr<process::Child>(std::make_unique<ScriptedChild>(status));
  }

  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> v;
    for (const auto& c : calls) v.push_back(c.argv());
    return v;
  }
  std::vector<std::string> programs() const {
    std::vector<std::string> v;
    for (const auto& c : calls) v.push_back(c.program);
    return v;
  }

  // mutable because the overridden run and spawn methods are const but must record each call.
  mutable std::vector<process::Command> calls;
  mutable std::vector<process::Command> spawned;
  bool spawn_fails = false;
  bool spawn_running = false;

 private:
  class ScriptedChild final : public process::Child {
   public:
    explicit ScriptedChild(std::optional<process::ExitStatus> s) : status_(s) {}
    pid_t pid() const override { return 4243; }
    State try_wait() override { return status_ ? State::Exited : State::Running; }
    std::optional<process::ExitStatus> exit_status() const override { return status_; }
    // Only a running child becomes signalled with 9; an exit status already set is kept.
    void kill() override {
      if (!status_) status_ = process::ExitStatus::signalled(9);
    }

   private:
    std::optional<process::ExitStatus> status_;
  };

  Handler handler_;
};

}  // namespace tavrind::testing
