#pragma once
// One daemon at a time. Two daemons side by side would each charge, grant
// and save the same ledgers, and one's writes would undo the other's. The
// daemon therefore holds a write lock (an open-file-description fcntl lock)
// on a file in its runtime directory for its whole life, taken before it
// reads or writes anything else; the kernel lets go of it when the process
// ends however it ends, so a killed daemon never leaves a stale lock behind.
// The file holds the holder's pid for the refusal line of the next one.
//
// A lock another account could take would let that account stop the next
// daemon from starting, so only root can take this one: a write lock needs
// a descriptor open for writing, and a read lock, which would block it too,
// one open for reading. The directory is made root's and not writable by
// others, and the file is root's and mode 0600. A file there that is not
// so (a 0644 file, which anyone may have opened and still hold, a file or
// symbolic link another account planted while it could write the
// directory) is never locked or followed: a fresh file takes its name.
// A directory that others could write is cleared as it is taken over:
// anything in it (a pause flag, a link where the daemon writes its state)
// may be theirs.
// flock(2) locks, which anyone with a read descriptor can take, do not
// touch these locks.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tavrin/sys/fd.hpp"

namespace tavrind::helpers {

namespace fs = std::filesystem;

// The file in the runtime directory.
inline constexpr std::string_view kInstanceLockName = "tavrind.pid";

class InstanceLock {
 public:
  // Another daemon holds the lock; its pid as it wrote it, when readable.
  struct Held {
    std::optional<pid_t> pid;
  };
  // The lock could not be tried at all (the directory cannot be made, the
  // file cannot be opened); errno.
  struct Broken {
    int err = 0;
  };
  using Outcome = std::variant<InstanceLock, Held, Broken>;

  // Creates `dir` when missing (mode 0755) and makes it this process's
  // and not writable by group or others, clearing it when it was (all but
  // a lock file only this user can open); opens `dir`/kInstanceLockName
  // without following a symbolic link, replacing it first when it is not a
  // file of this process's user that only that user can open; and takes
  // the lock without waiting. Held, the file is emptied and `self` written
  // into it.
  static Outcome take(const fs::path& dir, pid_t self);

  // Whether a daemon holds the lock in `dir` now, without taking it: Held
  // while one does, none when nobody does (no file, or a file nobody
  // locks), Broken when it cannot be told (the file cannot be opened).
  static std::variant<std::monostate, Held, Broken> holder(const fs::path& dir);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(tavrin::sys::Fd fd) : fd_(std::move(fd)) {}
  tavrin::sys::Fd fd_;
};

// The line a second daemon prints before it exits.
std::string instance_held_line(const InstanceLock::Held& held);

}  // namespace tavrind::helpers
