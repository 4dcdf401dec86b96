#pragma once
// The one way this system starts outside programs.
//
// A program is started by name or path with an explicit argument list, never
// through a shell. Children inherit only descriptors 0, 1 and 2 (every pipe
// of ours is close-on-exec), get default signal dispositions and an empty
// signal mask, and standard input is /dev/null unless bytes are given.
// Each child leads a process group of its own. Captured standard output and
// standard error are read together, so a child that fills one pipe while we
// wait on the other cannot stall; once the child has ended they are read
// for a short while more (200 ms) and then closed, so a descendant that
// keeps them open cannot hold the caller. A deadline ends the child's whole
// process group with SIGKILL. Only the pid we started is ever waited for.
//
// Logic takes a `const ProcessRunner&`, so tests can hand it a recording fake
// (process_fake.hpp) instead of starting programs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sys::process {

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signalled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  static ExitStatus signalled(int sig) { return {Kind::Signalled, sig}; }
  // From a waitpid() status word.
  static ExitStatus from_wait_status(int status);

  bool success() const { return kind == Kind::Exited && value == 0; }
  std::optional<int> code() const {
    return kind == Kind::Exited ? std::optional<int>(value) : std::nullopt;
  }
  // "exit status: 1", "signal: 15 (SIGTERM)"; a signal without a known name
  // is "signal: 77".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What happens to a child's standard output or standard error.
enum class Stdio {
  Capture,  // piped to us and returned (only `run` captures; spawned children get /dev/null)
  Inherit,  // the caller's own stream
  Null,     // /dev/null
};

// An account a child runs as instead of ours (Command::as_account).
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

struct Command {
  std::string program;            // a name looked up on PATH, or a path with "/"
  std::vector<std::string> args;  // argv[1..], passed exactly
  // Bytes written to the child's standard input, then closed; none: /dev/null.
  std::optional<std::string> input;
  Stdio out = Stdio::Capture;
  Stdio err = Stdio::Capture;
  // `run` only: when the child has not ended after this long, its process
  // group is killed (SIGKILL) and the output so far is returned with
  // `timed_out` set. A child that ended in time is never "timed out".
  std::optional<std::chrono::milliseconds> deadline;
  // The child's whole environment ("NAME=value"); none: the runner's default.
  // A PATH in it is also where a bare program name is looked up.
  std::optional<std::vector<std::string>> env;
  // Runs the program as this account: before exec the child drops every
  // supplementary group, sets its real, effective and saved group and user
  // ids, and changes to "/". Only a root caller can (otherwise starting fails
  // with EPERM). Such a child also leads a session of its own, so it has no
  // controlling terminal (it cannot open /dev/tty), and none of our streams
  // reaches it: `out` or `err` Inherit fails with EINVAL before anything
  // starts. A bare program name is then looked up on the PATH of the
  // runner's own environment, not on the one in `env`: the caller decides
  // what runs, the account only what it sees.
  std::optional<Account> as_account;
  // The child leads a session of its own, as one run `as_account` does: for
  // a program that becomes another account by itself (runuser), so that
  // what it runs cannot reach our terminal. `out` or `err` Inherit fails
  // with EINVAL before anything starts.
  bool own_session = false;
  // `run` only: at most this many bytes of each captured stream are kept;
  // the rest is read and dropped, so a child that writes without end costs
  // time up to its deadline, never memory.
  std::optional<std::size_t> max_output;

  // program followed by args.
  std::vector<std::string> argv() const;
};

struct Output {
  ExitStatus status;
  std::string out;  // complete standard output (bytes), when captured
  std::string err;  // complete standard error (bytes), when captured
  bool timed_out = false;

  // Lossy UTF-8 lines: LF ends a line, a CR before it is dropped, a last line
  // without LF is kept.
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
};

// Starting or waiting failed; the program did not run to an exit status.
struct RunError {
  enum class Step { Spawn, Wait };
  Step step = Step::Spawn;
  int os_errno = 0;  // ENOENT for a missing program; EINVAL for a NUL in argv or env
  // "No such file or directory (os error 2)"
  std::string to_string() const;
  friend bool operator==(const RunError&, const RunError&) = default;
};

template <class T>
using RunResult = std::expected<T, RunError>;

// A long-lived child (the lock panel). Dropping the handle does nothing to
// the child.
class Child {
 public:
  enum class State { Running, Exited };
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // Reaps the child if it has ended; a failed wait counts as ended (with no
  // status). Never blocks.
  virtual State try_wait() = 0;
  // The status once reaped by try_wait or kill, if it could be read.
  virtual std::optional<ExitStatus> exit_status() const = 0;
  // SIGKILL and reap, unless already reaped.
  virtual void kill() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the command to its end (or its deadline) and returns its status and
  // captured output. A non-zero exit or a signal is no error here.
  virtual RunResult<Output> run(const Command& cmd) const = 0;
  // Starts a program for its effect; a thread of its own reaps it. Capture
  // counts as Null; a deadline is ignored.
  virtual RunResult<pid_t> spawn_reaped(const Command& cmd) const = 0;
  // Starts a long-lived child that the caller watches. Capture counts as
  // Null; a deadline is ignored.
  virtual RunResult<std::unique_ptr<Child>> spawn(const Command& cmd) const = 0;
};

class RealProcessRunner final : public ProcessRunner {
 public:
  // Children get this process's environment (unless a command brings one).
  RealProcessRunner() = default;
  // Children get this environment unless a command brings its own (tests put
  // a directory of fake programs first on the PATH in it).
  explicit RealProcessRunner(std::vector<std::string> env) : env_(std::move(env)) {}

  RunResult<Output> run(const Command& cmd) const override;
  RunResult<pid_t> spawn_reaped(const Command& cmd) const override;
  RunResult<std::unique_ptr<Child>> spawn(const Command& cmd) const override;

 private:
  std::optional<std::vector<std::string>> env_;
};

// The process-wide runner over the process's own environment, for the
// default constructors of the real adapters.
const ProcessRunner& system_runner();

// Replaces this process's image with `program` (looked up on PATH when it
// has no "/"), argument zero included in `argv`, and exactly `env` as its
// environment. Returns only on failure, with the errno.
int replace_image(const std::string& program, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env);

// This process's environment with PATH replaced by `dir` followed by the
// current PATH (or "/usr/bin:/bin" when there is none).
std::vector<std::string> env_with_path_first(const std::string& dir);

// Where a bare program name runs from along a PATH value, as the runners
// look it up: the first executable regular file; ENOENT when there is
// none, EACCES when only files that cannot be run were seen.
std::expected<std::string, int> find_program(const std::string& program, std::string_view path);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace tavrin::sys::process
