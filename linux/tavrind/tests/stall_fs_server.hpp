#pragma once
// The stalling FUSE server (stall_fs.c) for a test: mounted with
// allow_other, so that root's look-ups reach it as where an administrator
// let a child's server be seen by all, and stopped by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tavrind::testing {

// The line a child process printed first, within `within`; none when none.
inline std::optional<std::string> first_line(int fd, std::chrono::milliseconds within) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

class StallFsServer {
 public:
  // Serves `source`'s bytes as "exe" and "Xorg", owned by `uid`, at `mnt`.
  StallFsServer(const char* server, const std::string& source, uid_t uid, std::filesystem::path mnt)
      : mnt_(std::move(mnt)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test however the test ends, or the callers it holds
      // would wait for ever.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(1);
      const int null = ::open("/dev/null", O_RDWR);
      if (::dup2(out[1], 1) < 0 || null < 0 || ::dup2(null, 2) < 0) ::_exit(125);
      ::execl(server, server, source.c_str(), std::to_string(uid).c_str(), mnt_.c_str(), "-o", "allow_other",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    ready_ = pid_ > 0 && first_line(out_, std::chrono::seconds(10)) == "ready";
  }
  StallFsServer(const StallFsServer&) = delete;
  StallFsServer& operator=(const StallFsServer&) = delete;
  // A request the server has taken holds its caller until the connection
  // ends: the server goes first, then the mount.
  ~StallFsServer() {
    stop();
    ::umount2(mnt_.c_str(), MNT_DETACH);
    if (out_ >= 0) ::close(out_);
  }

  bool ready() const { return ready_; }
  std::filesystem::path operator/(const char* name) const { return mnt_ / name; }
  // From now on every request waits for ever.
  bool stall() const { return ::kill(pid_, SIGUSR1) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Runs `f` on a thread of its own, so that a call the file system holds
  // shows as a failure rather than a test that never ends: past `within`
  // the server is stopped, which frees it. Whether `f` ended in time.
  bool ends_within(std::chrono::seconds within, const std::function<void()>& f) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread t([&] {
      f();
      done.set_value();
    });
    const bool in_time = ended.wait_for(within) == std::future_status::ready;
    if (!in_time) stop();
    t.join();
    return in_time;
  }

 private:
  std::filesystem::path mnt_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace tavrind::testing
