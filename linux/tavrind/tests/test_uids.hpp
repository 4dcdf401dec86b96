#pragma once
// Uids of the tests' own accounts, for tests that run real processes as a
// child's account (the test runs as root). ctest runs many test processes
// at once, and a sweep ends what its uid runs, so each uid belongs to one
// test process at a time: a test takes one with lease_uid() and holds it
// until its process ends. Then a watcher of its own ends whatever still
// runs as that uid, also when the test was killed outright (a timeout), and
// only after that can another test take it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace tavrind::testing {

inline constexpr uid_t kFirstTestUid = 54300;
inline constexpr uid_t kTestUids = 100;
// Shared by every build and checkout on the machine: the locks are what
// keeps two runs side by side off each other's uids.
inline constexpr const char* kTestUidLocks = "/tmp/tavrin-test-uids";

namespace detail {

// Whether a live process runs as `uid` by its real or saved uid (which a
// signal sent as that uid reaches). Only raw calls and buffers of its own,
// since it also runs in a forked copy of a process with threads.
inline bool runs_as(uid_t uid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* state = std::strstr(text, "\nState:\t");
    if (state && (state[8] == 'Z' || state[8] == 'X')) continue;
    const char* ids = std::strstr(text, "\nUid:\t");
    if (!ids) continue;
    unsigned long real = 0, effective = 0, saved = 0;
    if (std::sscanf(ids + 6, "%lu %lu %lu", &real, &effective, &saved) != 3) continue;
    if (real == uid || saved == uid) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Ends everything that runs as `uid`: a child takes the uid and signals
// all it may (kill(-1) reaches none of root's), again while any is left,
// for processes forking as they are ended. The bound is only there so a
// process the kernel cannot end at once does not hang the caller.
inline void end_all_of(uid_t uid) {
  for (int round = 0; round < 3000 && runs_as(uid); ++round) {
    const pid_t killer = ::fork();
    if (killer == 0) {
      if (::setresuid(uid, uid, uid) == 0) ::kill(-1, SIGKILL);
      ::_exit(0);
    }
    if (killer > 0) ::waitpid(killer, nullptr, 0);
    const timespec pause{0, 10'000'000};
    if (runs_as(uid)) ::nanosleep(&pause, nullptr);
  }
}

// Starts the watcher of `uid`: a process of a session of its own (so that
// what ends the test's group leaves it), not this process's child (so no
// wait of the test's reaps it), holding `lock` and waiting for this process
// to end, then ending what runs as the uid before the lock is let go.
inline void watch(uid_t uid, int lock) {
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return;
  const pid_t starter = ::fork();
  if (starter == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const int held = ::fcntl(lock, F_DUPFD, 100), ended = ::fcntl(self, F_DUPFD, 100);
    if (held < 0 || ended < 0) ::_exit(1);
    ::dup2(held, 3);
    ::dup2(ended, 4);
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    pollfd done{4, POLLIN, 0};
    while (::poll(&done, 1, -1) < 0 && errno == EINTR) {
    }
    // And again a while later, for a process the test had forked that
    // takes the uid only after the first look.
    for (const long wait_ms : {0L, 1000L, 4000L}) {
      const timespec pause{wait_ms / 1000, (wait_ms % 1000) * 1'000'000};
      ::nanosleep(&pause, nullptr);
      end_all_of(uid);
    }
    ::_exit(0);
  }
  if (starter > 0) ::waitpid(starter, nullptr, 0);
  ::close(self);
}

}  // namespace detail

// A uid of the tests' accounts that no account of the machine has, no
// other test process holds and no process runs as, this process's until
// it ends. Waits while every one is
// held; never fails but by aborting the test.
inline uid_t lease_uid() {
  static std::mutex leasing;
  static uid_t leased[kTestUids];
  static std::size_t count = 0;
  const std::lock_guard hold(leasing);
  if (::mkdir(kTestUidLocks, 0755) != 0 && errno != EEXIST) std::abort();
  struct stat dir {};
  if (::lstat(kTestUidLocks, &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() ||
      (dir.st_mode & 022) != 0) {
    std::fprintf(stderr, "%s is not a directory only this user writes\n", kTestUidLocks);
    std::abort();
  }
  for (;;) {
    for (uid_t uid = kFirstTestUid; uid < kFirstTestUid + kTestUids; ++uid) {
      bool ours = false;
      for (std::size_t i = 0; i < count; ++i) ours = ours || leased[i] == uid;
      // A uid an account of the machine has is never the tests'.
      if (ours || ::getpwuid(uid)) continue;
      const std::string path = std::string(kTestUidLocks) + "/" + std::to_string(uid);
      const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (lock < 0) continue;
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        continue;
      }
      // What a holder killed with its watcher left behind.
      detail::end_all_of(uid);
      detail::watch(uid, lock);
      leased[count++] = uid;  // the lock stays open for this process's life
      return uid;
    }
    const timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// A test account's uid leased on first use, for a test file's named
// accounts: `const TestUid kChild;` leases nothing in a run that only
// lists the tests. Read it before forking: a child's first read would
// lease a uid of its own.
class TestUid {
 public:
  operator uid_t() const {
    std::call_once(once_, [this] {
      if (::getpid() != owner_) {
        std::fprintf(stderr, "a test uid was first read in a forked child\n");
        std::abort();
      }
      uid_ = lease_uid();
    });
    return uid_;
  }

 private:
  const pid_t owner_ = ::getpid();
  mutable std::once_flag once_;
  mutable uid_t uid_ = 0;
};

}  // namespace tavrind::testing
