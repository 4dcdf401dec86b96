// The real signaller of matched processes, and what the sweep says of
// what it did.
#include "tavrind/runtime/sweep.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace tavrind::runtime {

namespace {

class PidFd final : public PinnedProcess {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() override { ::close(fd_); }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  // EPERM: the process exists but may not be signalled by us.
  bool alive() const override { return send(0) || errno == EPERM; }
  bool signal(int sig) override { return send(sig); }

 private:
  bool send(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0u) == 0; }
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<PinnedProcess>, PinFailure> RealProcessSignaller::pin(std::uint32_t pid) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::unexpected(PinFailure::NoProcess);
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) return std::make_unique<PidFd>(static_cast<int>(fd));
  // ESRCH: no such process. EINVAL: a pid that names no thread-group leader
  // (a thread's id) or a flag this kernel does not know. The rest (ENOSYS
  // from an old kernel or valgrind, EMFILE, ENFILE, ENOMEM, a filter's
  // EPERM) say nothing of the process.
  if (errno == ESRCH || errno == EINVAL) return std::unexpected(PinFailure::NoProcess);
  return std::unexpected(PinFailure::Unavailable);
}

bool RealProcessSignaller::signal_unpinned(std::uint32_t pid, int sig) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

std::string terminated_line(const TerminatedProcess& r) {
  if (r.refused)
    return fmt::format("tavrind: per-app rule — could not signal blocked {} (pid {}) for uid {}: the {} was refused; "
                       "it still runs",
                       r.reason, r.pid, r.uid, r.signal == SIGKILL ? "SIGKILL" : "SIGTERM");
  if (r.signal == SIGKILL) switch (r.killed_for) {
      case KilledFor::Itself:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: still running {} s after SIGTERM", r.reason,
            r.pid, r.uid, kKillAfter.count());
      case KilledFor::Child:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: the child's blocked programs still run {} s "
            "after the first SIGTERM to one of them",
            r.reason, r.pid, r.uid, kKillAfter.count());
      case KilledFor::Unremembered:
        return fmt::format(
            "tavrind: per-app rule — killed blocked {} (pid {}) for uid {}: started under a blocked program, past the {} "
            "such processes remembered of the child",
            r.reason, r.pid, r.uid, kOriginsPerChild);
    }
  return fmt::format("tavrind: per-app rule — terminated blocked {} (pid {}) for uid {}", r.reason, r.pid, r.uid);
}

std::vector<std::string> sweep_lines(const std::vector<TerminatedProcess>& records, SignalHistory& history) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (r.unpinned && !history.told_unpinned) {
      lines.emplace_back("tavrind: processes cannot be pinned here (no pidfd_open, or no descriptor left); "
                         "blocked processes are signalled by pid once their start time is checked");
      history.told_unpinned = true;
    }
    lines.push_back(terminated_line(r));
  }
  return lines;
}

std::vector<std::string> observe_lines(const BlockedMap& blocked) {
  std::vector<std::string> lines;
  for (const auto& [uid, pkgs] : blocked)
    for (const auto& pkg : pkgs) lines.push_back(fmt::format("tavrind: observe — would terminate blocked app {} for uid {}", pkg, uid));
  return lines;
}

}  // namespace tavrind::runtime
