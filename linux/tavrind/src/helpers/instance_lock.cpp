#include "tavrind/helpers/instance_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrind::helpers {

namespace ids = tavrin::primitives::ids;
namespace text = tavrin::primitives::text;

namespace {

// A pid is a short decimal number; more than this is not one.
constexpr std::size_t kPidTextMax = 32;

std::optional<pid_t> read_pid(int fd) {
  char buf[kPidTextMax];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const auto number = text::parse_u32(text::trim(std::string_view(buf, static_cast<std::size_t>(n))));
  if (!number || *number == 0 || *number > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(*number);
}

// Into the file just locked, at its start.
bool write_pid(int fd, pid_t self) {
  return ::ftruncate(fd, 0) == 0 && tavrin::sys::write_all(fd, std::to_string(self) + "\n") == 0;
}

struct FileKey {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// What `name` in the directory is, not following a link.
std::expected<struct stat, int> stat_at(int dir, const char* name) {
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

// A file only this process's user can open: nobody else can hold a
// descriptor through which to lock it.
bool closed_to_others(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The write lock on the whole file; 0, EAGAIN when someone holds a lock
// on it, or another errno.
int lock_whole(int fd) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &l);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

// A name beside `name` that nobody can have chosen first.
std::expected<std::string, int> random_name(std::string_view name) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::unexpected(errno);
  return std::string(name) + "." + ids::to_hex(std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
}

// The names a directory holds, but "." and "..".
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int walk = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (walk < 0) return names;
  if (DIR* d = ::fdopendir(walk)) {
    // A shared offset: the duplicate may have been read to its end before.
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    ::close(walk);
  }
  return names;
}

// How much one start spends emptying what was moved aside: entries
// visited, and directories deep. What is left waits for the next start.
constexpr std::size_t kRemovalEntries = 65536;
constexpr int kRemovalDepth = 32;

// Removes the directory `name` in `dir` and everything below it, for
// another account's directory as well: each directory is opened without
// following a link and made this process's user's and closed to others
// before it is read, so its owner can add nothing more to it while it is
// emptied, and no link is ever followed (only names are unlinked; a file
// is never opened or changed, as it may be a hard link to anyone's). It
// stays on the file system it is on. False when something is left:
// `budget` ran out, the tree is deeper than kRemovalDepth, or a removal
// failed.
bool remove_tree(int dir, const char* name, dev_t dev, std::size_t& budget, int depth = 0) {
  tavrin::sys::Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.open()) {
    if (errno == ENOENT) return true;
    // No longer a directory (the name cannot change while the directory
    // holding it is closed to others, but it was not always).
    return (errno == ENOTDIR || errno == ELOOP) && ::unlinkat(dir, name, 0) == 0;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != dev) return false;
  if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return false;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return false;
  bool whole = true;
  for (const auto& entry : names_in(fd.get())) {
    if (budget == 0) return false;
    --budget;
    const auto at = stat_at(fd.get(), entry.c_str());
    if (!at) continue;
    if (!S_ISDIR(at->st_mode)) {
      whole = ::unlinkat(fd.get(), entry.c_str(), 0) == 0 && whole;
    } else if (depth + 1 >= kRemovalDepth) {
      whole = false;
    } else {
      whole = remove_tree(fd.get(), entry.c_str(), dev, budget, depth + 1) && whole;
    }
  }
  return whole && ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

constexpr std::string_view kAside = "stale";

// Removes what earlier clearings moved aside, as far as one start's budget
// goes: only this code names entries "stale.<hex>", and only in a
// directory closed to others.
void remove_aside(int dir) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return;
  std::size_t budget = kRemovalEntries;
  for (const auto& name : names_in(dir))
    if (name.starts_with(std::string(kAside) + ".")) (void)remove_tree(dir, name.c_str(), st.st_dev, budget);
}

// Clears a directory that others could write until a moment ago: all it
// holds may be theirs (a pause flag that would switch enforcement off, a
// link in the place of a directory the daemon writes into), and root's own
// files may have been renamed under other names. A directory that cannot
// simply be removed (another account's with entries, which it can still
// fill) is first moved under a name nobody reads, so that its own name is
// free at once, and emptied afterwards (remove_aside). A lock file nobody
// else can open is kept, so that a daemon holding it still refuses this
// one.
void clear_dir(int dir) {
  for (const auto& name : names_in(dir)) {
    const auto st = stat_at(dir, name.c_str());
    if (!st) continue;
    if (name == kInstanceLockName && closed_to_others(*st)) continue;
    if (!S_ISDIR(st->st_mode)) {
      (void)::unlinkat(dir, name.c_str(), 0);
    } else if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && !name.starts_with(std::string(kAside) + ".")) {
      if (const auto aside = random_name(kAside)) (void)::renameat(dir, name.c_str(), dir, aside->c_str());
    }
  }
}

// The directory, created when missing, opened without following a link,
// and made this process's user's and closed to writes by anyone else, so
// that nobody else can put a file or a link under the lock's name; one
// that was open to others is cleared.
std::expected<tavrin::sys::Fd, int> open_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.value());
  tavrin::sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.open()) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  const bool was_open = st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return std::unexpected(errno);
  // A change of owner clears the set-id bits, so the mode is read again.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(errno);
  if (was_open) clear_dir(fd.get());
  remove_aside(fd.get());
  return fd;
}

// A new file under `name`, 0600, locked, with `self` in it; none when the
// name was taken first.
std::expected<tavrin::sys::Fd, int> create_locked(int dir, const char* name, pid_t self) {
  tavrin::sys::Fd fd(::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.open()) return std::unexpected(errno);
  // The umask can take bits away, never add them; the mode is exact.
  (void)::fchmod(fd.get(), 0600);
  // Nobody else can open it; another daemon that started at the same
  // moment can, and may take the lock first.
  if (const int err = lock_whole(fd.get())) return std::unexpected(err);
  // A pid that cannot be written costs only the next refusal's number.
  (void)write_pid(fd.get(), self);
  return fd;
}

// A new locked file under a name beside `name` that nobody can have
// chosen first: while others could write the directory they may have left
// anything under a name they could foresee (a directory, which cannot be
// unlinked as a file, or one with entries, which cannot be removed at
// all), so the name is random and an existing one is never touched.
std::expected<tavrin::sys::Fd, int> create_fresh(int dir, const char* name, pid_t self, std::string& fresh) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto named = random_name(std::string(name) + ".new");
    if (!named) return std::unexpected(named.error());
    fresh = std::move(*named);
    auto fd = create_locked(dir, fresh.c_str(), self);
    if (fd || fd.error() != EEXIST) return fd;
  }
  return std::unexpected(EEXIST);
}

// Puts a fresh locked file in the place of `seen`, the file under `name`
// that others may hold open or that is no file at all, by swapping the
// two names at once: the name never goes missing, so a daemon starting
// beside this one always finds a file to lock. When what was swapped out
// is not `seen` (another start replaced it a moment earlier), it is
// swapped back and none is returned, for the caller to look again.
std::expected<std::optional<tavrin::sys::Fd>, int> replace(int dir, const char* name, FileKey seen, pid_t self) {
  std::string fresh_name;
  auto fd = create_fresh(dir, name, self, fresh_name);
  if (!fd) return std::unexpected(fd.error());
  const char* fresh = fresh_name.c_str();
  if (::renameat2(dir, fresh, dir, name, RENAME_EXCHANGE) != 0) {
    const int err = errno;
    (void)::unlinkat(dir, fresh, 0);
    return std::unexpected(err);
  }
  const auto out = stat_at(dir, fresh);
  if (out && key_of(*out) == seen) {
    (void)::unlinkat(dir, fresh, S_ISDIR(out->st_mode) ? AT_REMOVEDIR : 0);
    return std::optional(std::move(*fd));
  }
  if (::renameat2(dir, fresh, dir, name, RENAME_EXCHANGE) != 0) return std::unexpected(errno);
  (void)::unlinkat(dir, fresh, 0);
  return std::optional<tavrin::sys::Fd>();
}

// A start looks again when the name changed between its looks; only
// starts racing each other change it, and each change ends one race.
constexpr int kLooks = 8;

}  // namespace

InstanceLock::Outcome InstanceLock::take(const fs::path& dir_path, pid_t self) {
  auto dir_fd = open_dir(dir_path);
  if (!dir_fd) return Broken{dir_fd.error()};
  const int dir = dir_fd->get();
  const std::string name_text(kInstanceLockName);
  const char* name = name_text.c_str();
  for (int look = 0; look < kLooks; ++look) {
    const auto seen = stat_at(dir, name);
    if (!seen && seen.error() != ENOENT) return Broken{seen.error()};
    if (!seen) {
      auto made = create_locked(dir, name, self);
      if (made) return InstanceLock(std::move(*made));
      if (made.error() == EEXIST || made.error() == EAGAIN) continue;
      return Broken{made.error()};
    }
    if (!closed_to_others(*seen)) {
      auto replaced = replace(dir, name, key_of(*seen), self);
      if (!replaced) return Broken{replaced.error()};
      if (*replaced) return InstanceLock(std::move(**replaced));
      continue;
    }
    tavrin::sys::Fd fd(::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.open()) {
      if (errno == ENOENT || errno == ELOOP) continue;
      return Broken{errno};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Broken{errno};
    if (key_of(st) != key_of(*seen)) continue;
    if (const int err = lock_whole(fd.get())) {
      if (err != EAGAIN) return Broken{err};
      // The holder writes its pid right after it locks: a daemon that
      // started a moment earlier may not have written it yet.
      std::optional<pid_t> pid = read_pid(fd.get());
      for (int i = 0; !pid && i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pid = read_pid(fd.get());
      }
      return Held{pid};
    }
    // Locked, but the name may have been given to a fresh file meanwhile.
    const auto now = stat_at(dir, name);
    if (!now || key_of(*now) != key_of(st)) continue;
    (void)write_pid(fd.get(), self);
    return InstanceLock(std::move(fd));
  }
  return Broken{EAGAIN};
}

std::variant<std::monostate, InstanceLock::Held, InstanceLock::Broken> InstanceLock::holder(const fs::path& dir) {
  const std::string name_text(kInstanceLockName);
  tavrin::sys::Fd fd(::open((dir / name_text).c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.open()) {
    if (errno == ENOENT) return std::monostate{};
    return Broken{errno};
  }
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  int r;
  do {
    r = ::fcntl(fd.get(), F_OFD_GETLK, &l);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Broken{errno};
  if (l.l_type == F_UNLCK) return std::monostate{};
  return Held{read_pid(fd.get())};
}

std::string instance_held_line(const InstanceLock::Held& held) {
  return "another tavrind is already running (pid " + (held.pid ? std::to_string(*held.pid) : std::string("unknown")) +
         "); this one stops";
}

}  // namespace tavrind::helpers
