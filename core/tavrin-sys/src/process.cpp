#include "tavrin/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrin/primitives/threads.hpp"

extern char** environ;

namespace tavrin::sys::process {

namespace {

namespace text = primitives::text;
namespace threads = primitives::threads;

pid_t wait_pid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this
// process: the signal is blocked in this thread for the call and a SIGPIPE
// that the write made pending is taken away again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Writes all of `data` to a blocking descriptor; false when the reader went
// away or the write failed.
bool write_all_blocking(int fd, std::string_view data) {
  SigpipeBlock guard;
  return write_all(fd, data) == 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<char*> c_array(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// execvp's search of a bare name along a PATH value: the first executable
// regular file wins; EACCES when only non-executable candidates were seen.
std::expected<std::string, int> search_path(const std::string& program, std::string_view path) {
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected(err);
}

struct Spawned {
  pid_t pid = -1;
  Fd in_w;
  Fd out_r;
  Fd err_r;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::unexpected<RunError> spawn_error(int e) { return std::unexpected(RunError{RunError::Step::Spawn, e}); }

// Sets up standard stream `target` of the child; `pipe_child_end` is the
// child's end of our pipe when the stream is captured.
int add_stream(SpawnSetup& s, int target, Stdio how, int pipe_child_end) {
  if (pipe_child_end >= 0) return posix_spawn_file_actions_adddup2(s.actions(), pipe_child_end, target);
  if (how == Stdio::Inherit) return 0;
  return posix_spawn_file_actions_addopen(s.actions(), target, "/dev/null", O_WRONLY, 0);
}

// The standard stream `target` of a child being set up after fork: our
// pipe's end, /dev/null, or left as it is. Async-signal-safe.
int child_stream(int target, Stdio how, int pipe_child_end, int null_flags) {
  int fd = pipe_child_end;
  if (fd < 0) {
    if (how == Stdio::Inherit) return 0;
    fd = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (fd < 0) return errno;
  }
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(fd, target) == target ? 0 : errno;
}

// Starts a child as another account. posix_spawn cannot change ids, so
// this forks; between fork and exec the child makes only async-signal-safe
// calls (the ids through raw system calls, so no library bookkeeping runs)
// and reports a failure through a close-on-exec pipe, as posix_spawn would.
// The child starts a session of its own: a process of another account that
// kept our controlling terminal could open /dev/tty and push a command line
// into it (TIOCSTI) for our shell to run with our rights.
int fork_as(const Command& cmd, const Account& who, const std::string& path, char* const* argv, char* const* envp,
            int in_r, int out_w, int err_w, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_r(report[0]), report_w(report[1]);

  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    auto fail = [&](int e) {
      (void)!::write(report_w.get(), &e, sizeof e);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0) fail(errno);
    if (int e = child_stream(0, Stdio::Null, in_r, O_RDONLY)) fail(e);
    if (int e = child_stream(1, cmd.out, out_w, O_WRONLY)) fail(e);
    if (int e = child_stream(2, cmd.err, err_w, O_WRONLY)) fail(e);
    // Nothing but 0, 1 and 2 reaches the program (the report pipe closes on exec).
    const unsigned keep = static_cast<unsigned>(report_w.get());
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(errno);
    if (::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) fail(errno);
    if (::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) fail(errno);
    if (::chdir("/") != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv, envp);
    fail(errno);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  report_w.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    wait_pid(child, &st, 0);
    return child_errno ? child_errno : ECHILD;
  }
  *pid = child;
  return 0;
}

RunResult<Spawned> start(const Command& cmd, const std::optional<std::vector<std::string>>& default_env,
                         bool capture_allowed) {
  const std::vector<std::string>* env = cmd.env ? &*cmd.env : default_env ? &*default_env : nullptr;
  if (cmd.program.empty()) return spawn_error(ENOENT);
  if (has_nul(cmd.program)) return spawn_error(EINVAL);
  for (const auto& a : cmd.args)
    if (has_nul(a)) return spawn_error(EINVAL);
  if (env)
    for (const auto& e : *env)
      if (has_nul(e)) return spawn_error(EINVAL);

  Spawned sp;
  Fd in_r, out_w, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> int {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return 0;
  };
  if (cmd.input)
    if (int e = make_pipe(in_r, sp.in_w)) return spawn_error(e);
  if (capture_allowed && cmd.out == Stdio::Capture)
    if (int e = make_pipe(sp.out_r, out_w)) return spawn_error(e);
  if (capture_allowed && cmd.err == Stdio::Capture)
    if (int e = make_pipe(sp.err_r, err_w)) return spawn_error(e);

  std::vector<std::string> argv = cmd.argv();
  std::vector<char*> argv_c = c_array(argv);
  std::vector<char*> env_c;
  char** envp = environ;
  if (env) {
    env_c = c_array(*env);
    envp = env_c.data();
  }

  // Our own streams may be a terminal: another account never gets them.
  if ((cmd.as_account || cmd.own_session) && (cmd.out == Stdio::Inherit || cmd.err == Stdio::Inherit))
    return spawn_error(EINVAL);
  if (cmd.as_account) {
    std::string path = cmd.program;
    if (path.find('/') == std::string::npos) {
      // Our own PATH, whatever the account's environment says.
      std::optional<std::string> ours = default_env ? env_value(*default_env, "PATH") : std::nullopt;
      if (!ours)
        if (const char* p = std::getenv("PATH")) ours = p;
      auto found = search_path(cmd.program, ours.value_or("/usr/bin:/bin"));
      if (!found) return spawn_error(found.error());
      path = *found;
    }
    if (int e = fork_as(cmd, *cmd.as_account, path, argv_c.data(), envp, in_r.get(), out_w.get(), err_w.get(),
                        &sp.pid))
      return spawn_error(e);
    return sp;
  }

  SpawnSetup s;
  int rc = cmd.input ? posix_spawn_file_actions_adddup2(s.actions(), in_r.get(), 0)
                     : posix_spawn_file_actions_addopen(s.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = add_stream(s, 1, cmd.out, out_w.get());
  if (rc == 0) rc = add_stream(s, 2, cmd.err, err_w.get());
  // Nothing but 0, 1 and 2 reaches the child, even a descriptor that some
  // library opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(s.actions(), 3);
  if (rc != 0) return spawn_error(rc);

  // Ignored dispositions and the signal mask survive exec: give the child
  // the defaults.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  rc = posix_spawnattr_setsigdefault(s.attr(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(s.attr(), &empty);
  // Each child leads a process group of its own, so that a deadline ends
  // everything it started, not only the child; one that leads a session of
  // its own leads its group too.
  if (rc == 0) rc = posix_spawnattr_setpgroup(s.attr(), 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(s.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                (cmd.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  if (rc != 0) return spawn_error(rc);

  std::optional<std::string> path_value = env ? env_value(*env, "PATH") : std::nullopt;
  if (path_value && cmd.program.find('/') == std::string::npos) {
    // The child's own PATH decides which program it is.
    auto found = search_path(cmd.program, *path_value);
    if (!found) return spawn_error(found.error());
    rc = ::posix_spawn(&sp.pid, found->c_str(), s.actions(), s.attr(), argv_c.data(), envp);
  } else {
    rc = ::posix_spawnp(&sp.pid, cmd.program.c_str(), s.actions(), s.attr(), argv_c.data(), envp);
  }
  if (rc != 0) return spawn_error(rc);
  return sp;
}

// How long output is still read after the child has ended.
constexpr std::chrono::milliseconds kReadAfterExit{200};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps what fits under `limit` of a piece just read.
void keep(std::string& into, const char* buf, std::size_t n, std::size_t limit) {
  if (into.size() < limit) into.append(buf, std::min(n, limit - into.size()));
}

// Reads what a pipe holds now; false once it reached end of file or failed.
bool read_some(int fd, std::string& into, std::size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(into, buf, static_cast<std::size_t>(n), limit);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// What is already in a pipe after the child was killed.
void drain(Fd& fd, std::string& into, std::size_t limit) {
  if (!fd.open()) return;
  set_nonblocking(fd.get());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      keep(into, buf, static_cast<std::size_t>(n), limit);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd.reset();
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The descriptor comes close-on-exec.
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  if (r >= 0) return Fd(static_cast<int>(r));
#endif
  (void)pid;
  return Fd();
}

class RealChild final : public Child {
 public:
  explicit RealChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  State try_wait() override {
    if (reaped_) return State::Exited;
    int st = 0;
    pid_t r = wait_pid(pid_, &st, WNOHANG);
    if (r == 0) return State::Running;
    reaped_ = true;
    if (r == pid_) status_ = ExitStatus::from_wait_status(st);
    return State::Exited;
  }
  std::optional<ExitStatus> exit_status() const override { return status_; }
  void kill() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (wait_pid(pid_, &st, 0) == pid_) status_ = ExitStatus::from_wait_status(st);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Children whose reaper thread could not be started: each start reaps those
// that have ended since, so that they do not stay zombies for long.
std::mutex g_unreaped_m;
std::vector<pid_t> g_unreaped;

void reap_left() {
  const std::lock_guard g(g_unreaped_m);
  std::erase_if(g_unreaped, [](pid_t pid) {
    int st = 0;
    return wait_pid(pid, &st, WNOHANG) != 0;
  });
}

// Without a thread to write it, the input is written now as far as the pipe
// takes it; true when all of it went.
bool write_now(Fd& in, std::string_view input) {
  SigpipeBlock guard;
  set_nonblocking(in.get());
  while (!input.empty()) {
    const ssize_t w = ::write(in.get(), input.data(), input.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(w));
  }
  in.reset();
  return input.empty();
}

}  // namespace

std::expected<std::string, int> find_program(const std::string& program, std::string_view path) {
  return search_path(program, path);
}

// ---------------------------------------------------------------- values

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signalled(WTERMSIG(status));
  if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
  return exited(status);
}

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited) return "exit status: " + std::to_string(value);
  std::string s = "signal: " + std::to_string(value);
  if (const char* abbrev = ::sigabbrev_np(value)) {
    s += " (SIG";
    s += abbrev;
    s += ")";
  }
  return s;
}

std::vector<std::string> Command::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> Output::out_lines() const { return text::split_lines(text::from_utf8_lossy(out)); }
std::vector<std::string> Output::err_lines() const { return text::split_lines(text::from_utf8_lossy(err)); }

std::string RunError::to_string() const { return text::os_error(os_errno); }

// ---------------------------------------------------------------- runner

RunResult<Output> RealProcessRunner::run(const Command& cmd) const {
  reap_left();
  using Clock = std::chrono::steady_clock;
  auto started = start(cmd, env_, true);
  if (!started) return std::unexpected(started.error());
  Spawned& sp = *started;

  Output o;
  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  if (sp.in_w.open()) {
    if (input.empty()) sp.in_w.reset();
    else set_nonblocking(sp.in_w.get());
  }
  const auto deadline = cmd.deadline ? Clock::now() + *cmd.deadline : Clock::time_point::max();
  const std::size_t limit = cmd.max_output.value_or(std::numeric_limits<std::size_t>::max());
  Fd pidfd = open_pidfd(sp.pid);

  bool ended = false;  // reaped, or the wait failed
  int wait_status = 0;
  int wait_errno = 0;
  bool killed = false;
  Clock::time_point read_until = Clock::time_point::max();
  // With a pidfd the child is reaped once it says the child has ended;
  // without one, it is looked for on every turn.
  bool look_for_end = !pidfd.open();

  for (;;) {
    if (!ended && look_for_end) {
      look_for_end = !pidfd.open();
      pid_t r = wait_pid(sp.pid, &wait_status, WNOHANG);
      if (r != 0) {
        ended = true;
        if (r < 0) wait_errno = errno;
        // What the child wrote before it ended is read; a descendant that
        // keeps the pipes open is not waited for.
        read_until = Clock::now() + kReadAfterExit;
        sp.in_w.reset();
      }
    }
    if (ended && !sp.out_r.open() && !sp.err_r.open()) break;
    const auto now = Clock::now();
    if (ended && now >= read_until) break;
    if (!ended && now >= deadline) {
      // The group's id is the child's pid, which stays ours until reaped.
      ::kill(-sp.pid, SIGKILL);
      ::kill(sp.pid, SIGKILL);
      killed = true;
      break;
    }

    pollfd fds[4];
    Fd* owners[4];
    nfds_t n = 0;
    if (sp.out_r.open()) fds[n] = {sp.out_r.get(), POLLIN, 0}, owners[n++] = &sp.out_r;
    if (sp.err_r.open()) fds[n] = {sp.err_r.get(), POLLIN, 0}, owners[n++] = &sp.err_r;
    if (sp.in_w.open()) fds[n] = {sp.in_w.get(), POLLOUT, 0}, owners[n++] = &sp.in_w;
    if (!ended && pidfd.open()) fds[n] = {pidfd.get(), POLLIN, 0}, owners[n++] = &pidfd;
    const auto until = ended ? read_until : deadline;
    int timeout = until == Clock::time_point::max() ? -1 : remaining_ms(until);
    // Without a pidfd the child's end is looked for now and then.
    if (!ended && !pidfd.open() && (timeout < 0 || timeout > 20)) timeout = 20;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing can be watched any more: end the child rather than hang.
      if (!ended) {
        ::kill(-sp.pid, SIGKILL);
        ::kill(sp.pid, SIGKILL);
      }
      wait_errno = wait_errno ? wait_errno : errno;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &pidfd) {
        look_for_end = true;  // reaped at the top
        continue;
      }
      if (&fd == &sp.in_w) {
        SigpipeBlock guard;
        ssize_t w = ::write(fd.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) input = {};
        if (input.empty()) fd.reset();
      } else {
        std::string& into = (&fd == &sp.out_r) ? o.out : o.err;
        if (!read_some(fd.get(), into, limit)) fd.reset();
      }
    }
  }

  if (killed) {
    drain(sp.out_r, o.out, limit);
    drain(sp.err_r, o.err, limit);
  }
  sp.in_w.reset();
  sp.out_r.reset();
  sp.err_r.reset();

  if (!ended && wait_pid(sp.pid, &wait_status, 0) != sp.pid) return std::unexpected(RunError{RunError::Step::Wait, errno});
  if (wait_errno != 0) return std::unexpected(RunError{RunError::Step::Wait, wait_errno});
  o.status = ExitStatus::from_wait_status(wait_status);
  o.timed_out = killed;
  return o;
}

RunResult<pid_t> RealProcessRunner::spawn_reaped(const Command& cmd) const {
  reap_left();
  auto started = start(cmd, env_, false);
  if (!started) return std::unexpected(started.error());
  pid_t pid = started->pid;
  auto in = std::make_shared<Fd>(std::move(started->in_w));
  auto input = std::make_shared<std::string>(cmd.input ? *cmd.input : std::string());
  auto reaper = threads::start_detached("reaper", [pid, in, input] {
    if (in->open()) {
      write_all_blocking(in->get(), *input);
      in->reset();
    }
    int st = 0;
    wait_pid(pid, &st, 0);
  });
  if (!reaper) {
    // The program runs all the same; a later start reaps it.
    if (in->open()) (void)write_now(*in, *input);
    const std::lock_guard g(g_unreaped_m);
    g_unreaped.push_back(pid);
  }
  return pid;
}

RunResult<std::unique_ptr<Child>> RealProcessRunner::spawn(const Command& cmd) const {
  reap_left();
  auto started = start(cmd, env_, false);
  if (!started) return std::unexpected(started.error());
  pid_t pid = started->pid;
  auto child = std::make_unique<RealChild>(pid);
  if (started->in_w.open()) {
    auto in = std::make_shared<Fd>(std::move(started->in_w));
    auto input = std::make_shared<std::string>(*cmd.input);
    auto writer = threads::start_detached("stdin writer", [in, input] {
      write_all_blocking(in->get(), *input);
      in->reset();
    });
    // A child that would get only part of its input is not left running.
    if (!writer && !write_now(*in, *input)) {
      child->kill();
      return std::unexpected(RunError{RunError::Step::Spawn, EAGAIN});
    }
  }
  return std::unique_ptr<Child>(std::move(child));
}

const ProcessRunner& system_runner() {
  static const RealProcessRunner runner;
  return runner;
}

std::vector<std::string> env_with_path_first(const std::string& dir) {
  std::vector<std::string> env;
  std::string path = "/usr/bin:/bin";
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PATH=")) path = std::string(v.substr(5));
    else env.emplace_back(v);
  }
  env.push_back("PATH=" + dir + ":" + path);
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

int replace_image(const std::string& program, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) {
  std::vector<char*> argv_c = c_array(argv);
  std::vector<char*> env_c = c_array(env);
  ::execvpe(program.c_str(), argv_c.data(), env_c.data());
  return errno;
}

}  // namespace tavrin::sys::process
