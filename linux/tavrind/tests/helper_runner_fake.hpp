#pragma once
// A ProcessRunner for the helper programs' tests: records every command and
// answers each through a handler, which may also change files (a parent
// fixing the key file while a dialog is up).

#include <functional>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::testing {

namespace process = tavrin::sys::process;

class HandlerRunner final : public process::ProcessRunner {
 public:
  using Handler = std::function<process::RunResult<process::Output>(const process::Command&)>;

  explicit HandlerRunner(Handler h = {}) : handler_(std::move(h)) {}

  static process::RunResult<process::Output> exited(int code, std::string out = {}) {
    return process::Output{process::ExitStatus::exited(code), std::move(out), {}, false};
  }
  static process::RunResult<process::Output> missing() {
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
    return 4242;
  }
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command& cmd) const override {
    calls.push_back(cmd);
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOSYS});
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

  mutable std::vector<process::Command> calls;
  mutable std::vector<process::Command> spawned;
  bool spawn_fails = false;

 private:
  Handler handler_;
};

}  // namespace tavrind::testing
