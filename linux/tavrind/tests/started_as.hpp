#pragma once
// Programs a test runs as another uid from a forked child, for tests that
// need real processes of a child's account (the test runs as root).
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tavrind/proc/facts.hpp"

namespace tavrind::testing {

// `argv` run as `uid` with its output thrown away; `descriptor` is opened
// as its fd 3 and `cwd` made its directory when given. Started, not yet
// waited for, as the leader of a process group of its own, so that what
// it starts in turn (a shell's commands) is ended with it by end_group.
inline pid_t start_as(uid_t uid, const std::vector<std::string>& argv, const char* descriptor = nullptr,
                      const char* cwd = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(125);
    if (descriptor) {
      const int fd = ::open(descriptor, O_RDONLY);
      if (fd < 0 || ::dup2(fd, 3) < 0) ::_exit(125);
    }
    if (cwd && ::chdir(cwd) != 0) ::_exit(125);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // either side may run first
  return pid;
}

// Ends the process group start_as made and reaps its leader.
inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether the process came to run `exe` (its executable link reads so)
// before it ended. The bound is only there so a broken start cannot hang
// the test: a loaded machine may take seconds to exec.
inline bool comes_to_run(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 12000; ++i) {
    if (proc::read_exe_link(static_cast<std::uint32_t>(pid)) == exe) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tavrind::testing
