// The real host of the panel's actions: programs started with an explicit
// argument list and reaped by a thread of their own.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "tavrin/lock/panel.hpp"
#include "tavrin/primitives/threads.hpp"

extern char** environ;

namespace tavrin::lock {

namespace {

// posix_spawnp with the panel's signal state, a new session and /dev/null
// for the standard streams; 0 or the error number.
int start_program(std::vector<char*>& args, char** envp, pid_t& pid) {
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  if (int rc = posix_spawn_file_actions_init(&files); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return rc;
  }
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, 3);
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::optional<std::string> RealHost::env(const char* name) { return real_env(name); }

void RealHost::log(const std::string& line) {
  std::string l = line;
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

std::expected<void, int> RealHost::spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>* envp, Ended ended) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (envp) {
    for (const auto& e : *envp) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  // The reaper starts first: a program is started only once something will
  // reap it and tell its end, and a machine that cannot start the thread
  // gets a refused action (EAGAIN), never a started one nobody waits for.
  std::promise<pid_t> started;
  auto reaper = tavrin::primitives::threads::start_detached(
      "action reaper", [pid_of = started.get_future(), ended = std::move(ended)]() mutable {
        const pid_t pid = pid_of.get();
        if (pid < 0) return;
        int status = 0;
        pid_t got = -1;
        while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (!ended) return;
        ended(got == pid && WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt);
      });
  if (!reaper) return std::unexpected(EAGAIN);
  pid_t pid = -1;
  const int rc = start_program(args, envp ? env.data() : environ, pid);
  started.set_value(rc == 0 ? pid : -1);
  if (rc != 0) return std::unexpected(rc);
  return {};
}

std::optional<std::uint32_t> RealHost::uid_of(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(out->pw_uid);
}

}  // namespace tavrin::lock
