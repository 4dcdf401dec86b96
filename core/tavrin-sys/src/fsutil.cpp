#include "tavrin/sys/fsutil.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <vector>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrin::sys::fsutil {

namespace {

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

// Creates the missing directories of `dir` with exactly `mode`: 0 or errno.
int make_dirs(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      const int e = errno;
      struct stat st {};
      if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
      return e;
    }
    // mkdir's mode is what the umask leaves of it.
    if (::chmod(it->c_str(), mode) != 0) return errno;
  }
  return 0;
}

SysResult<void> make_parent(const fs::path& target, mode_t dir_mode, const WriteLabels& labels = {}) {
  if (!has_parent(target)) return fail(SysError::io(std::string(labels.no_parent)));
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  if (int e = make_dirs(parent, dir_mode)) return fail(io_err(labels.create_dir, e));
  return {};
}

// Creates "<target>.<16 hex digits>.tmp" exclusively, never through a link;
// the descriptor or -1 with errno set. `tmp` receives the name.
int open_unique_sibling(const fs::path& target, mode_t mode, fs::path& tmp) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
          static_cast<std::uint64_t>(::time(nullptr));
    tmp = target;
    tmp += "." + primitives::ids::to_hex(std::string_view(reinterpret_cast<const char*>(&r), sizeof r)) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes a rename in the target's directory durable.
int fsync_parent(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// True when `s` is an absolute path that absolute() and lexically_normal()
// would give back unchanged: no empty, "." or ".." component, no trailing
// slash.
bool plainly_normal(std::string_view s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  std::size_t pos = 1;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    const std::string_view part = s.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

std::string turn_key(const fs::path& p) {
  if (plainly_normal(p.native())) return p.native();
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal().string();
  return abs.lexically_normal().string();
}

}  // namespace

SysError io_err(std::string_view label, int os_errno) {
  return SysError::io(std::string(label) + ": " + primitives::text::os_error(os_errno));
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return primitives::text::os_error(ec.value());
  return ec.message();
}

SysError io_err(std::string_view label, const std::error_code& ec) { return io_err_text(label, error_text(ec)); }

SysError io_err_text(std::string_view label, std::string_view detail) {
  return SysError::io(std::string(label) + ": " + std::string(detail));
}

bool has_parent(const fs::path& target) { return !target.empty() && target.has_relative_path(); }

fs::path tmp_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("tmp");
  return p;
}

fs::path side_tmp_path(const fs::path& target) {
  fs::path p = target;
  p += ".tmp";
  return p;
}

// ---------------------------------------------------------------- write turns

struct WriteTurn::Entry {
  std::mutex m;
  bool busy = false;
  std::condition_variable cv;
  int users = 0;
};

namespace {
// Both live for the whole process, so writers on detached threads may still
// run while static objects are torn down at exit.
std::mutex& turn_table_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<std::string, WriteTurn::Entry*, std::less<>>& turn_table() {
  static auto* t = new std::map<std::string, WriteTurn::Entry*, std::less<>>();
  return *t;
}
}  // namespace

WriteTurn::WriteTurn(const fs::path& path) : key_(turn_key(path)) {
  {
    std::lock_guard g(turn_table_mutex());
    auto& slot = turn_table()[key_];
    if (!slot) slot = new Entry();
    entry_ = slot;
    ++entry_->users;
  }
  std::unique_lock l(entry_->m);
  entry_->cv.wait(l, [&] { return !entry_->busy; });
  entry_->busy = true;
}

WriteTurn::~WriteTurn() {
  {
    std::lock_guard l(entry_->m);
    entry_->busy = false;
  }
  entry_->cv.notify_one();
  std::lock_guard g(turn_table_mutex());
  if (--entry_->users == 0) {
    turn_table().erase(key_);
    delete entry_;
  }
}

// ---------------------------------------------------------------- writers

SysResult<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (int e = make_dirs(dir, mode)) return fail(io_err("create_dir_all", e));
  return {};
}

SysResult<void> atomic_write(const fs::path& target, std::string_view content, const AtomicOptions& options) {
  return atomic_write_from(
      target,
      [content](const ChunkSink& put) -> SysResult<void> {
        put(content);
        return {};
      },
      options);
}

SysResult<void> atomic_write_from(const fs::path& target, const ContentFill& fill, const AtomicOptions& options) {
  const WriteLabels& l = options.labels;
  if (auto r = make_parent(target, options.dir_mode, l); !r) return r;
  const fs::path tmp = options.tmp ? *options.tmp : tmp_path(target);
  WriteTurn turn(tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (!fd.open()) return fail(io_err(l.create_tmp, errno));
  // The creation mode loses what the umask takes, and a left-over temporary
  // file keeps its old mode: set the final one before the content goes in,
  // so the file never sits at the target with another mode.
  if (::fchmod(fd.get(), options.mode) != 0) return fail(io_err(l.chmod_tmp, errno));
  int write_errno = 0;  // the first failed write; what follows it is dropped
  auto filled = fill([&](std::string_view piece) {
    if (write_errno == 0) write_errno = write_all(fd.get(), piece);
  });
  if (!filled) {
    fd.close();
    ::unlink(tmp.c_str());
    return filled;
  }
  if (write_errno != 0) return fail(io_err(l.write_tmp, write_errno));
  if (::fsync(fd.get()) != 0) return fail(io_err(l.fsync_tmp, errno));
  fd.close();  // the data is on the device already
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_err(l.rename, errno));
  if (int e = fsync_parent(target)) return fail(io_err(l.fsync_dir, e));
  return {};
}

SysResult<void> replace_file(const fs::path& target, std::string_view content, ReplaceOptions options) {
  if (!options.parent_ready)
    if (auto r = make_parent(target, options.dir_mode); !r) return r;
  const mode_t mode = options.mode ? *options.mode : kFileMode;
  fs::path tmp;
  std::optional<WriteTurn> turn;
  int raw_fd = -1;
  if (options.unique_tmp) {
    options.remove_tmp_on_failure = true;
    raw_fd = open_unique_sibling(target, mode, tmp);
  } else {
    tmp = side_tmp_path(target);
    turn.emplace(tmp);
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  Fd fd(raw_fd);
  if (!fd.open()) return fail(io_err("create tmp", errno));
  auto drop_tmp = [&] {
    if (options.remove_tmp_on_failure) ::unlink(tmp.c_str());
  };
  // A left-over temporary file keeps its old mode through O_CREAT, and a
  // new one loses what the umask takes: set it before the content goes in.
  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    fd.close();
    drop_tmp();
    return fail(io_err("chmod tmp", e));
  }
  if (int e = write_all(fd.get(), content)) {
    fd.close();
    drop_tmp();
    return fail(io_err("write tmp", e));
  }
  if (int e = fd.close()) {
    drop_tmp();
    return fail(io_err("write tmp", e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    drop_tmp();
    return fail(io_err("rename", e));
  }
  return {};
}

SysResult<void> write_in_place(const fs::path& target, std::string_view content, std::optional<mode_t> mode) {
  WriteTurn turn(target);
  Fd fd;
  bool created = false;
  if (mode) {
    fd = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, *mode));
  } else {
    // An existing file keeps its mode; only a new one is given 0644.
    fd = Fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.open() && errno == ENOENT) {
      fd = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
      if (!fd.open() && errno == EEXIST) fd = Fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      else created = fd.open();
    }
  }
  if (!fd.open()) return fail(io_err("open", errno));
  if ((mode || created) && ::fchmod(fd.get(), mode ? *mode : kFileMode) != 0) return fail(io_err("chmod", errno));
  if (int e = write_all(fd.get(), content)) return fail(io_err("write", e));
  if (int e = fd.close()) return fail(io_err("write", e));
  return {};
}

// ---------------------------------------------------------------- readers

std::string ReadError::to_string() const {
  switch (kind) {
    case Kind::Os: return primitives::text::os_error(os_errno);
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "file is larger than " + std::to_string(limit) + " bytes";
    case Kind::NoMemory: return "not enough memory to read the file";
  }
  return {};
}

namespace {

// Grows `out` to hold `need` bytes; a secret's old buffer is wiped before
// it is given back.
void grow(std::string& out, std::size_t need, bool secret) {
  if (need <= out.capacity()) return;
  std::size_t cap = std::max(need, out.capacity() * 2);
  if (!secret) {
    out.reserve(cap);
    return;
  }
  std::string bigger;
  bigger.reserve(cap);
  bigger.assign(out);
  crypto::wipe(out.data(), out.size());
  out.swap(bigger);
}

}  // namespace

namespace {

// O_NONBLOCK keeps a FIFO at the path from stalling the open; it changes
// nothing for a regular file.
std::expected<Fd, ReadError> open_for_reading(const fs::path& path, const ReadOptions& options) {
  if (options.no_links) {
    auto fd = open_without_links(path);
    if (!fd) return std::unexpected(ReadError{ReadError::Kind::Os, fd.error(), 0});
    return std::move(*fd);
  }
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.regular_only || options.regular_file) flags |= O_NONBLOCK | O_NOCTTY;
  if (options.regular_only) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.open()) return std::unexpected(ReadError{ReadError::Kind::Os, errno, 0});
  return fd;
}

// The one read loop: the checks of the options, then every piece of the
// file in order through a fixed buffer. `size_hint` learns the size the
// file claims before anything is read.
std::expected<std::uint64_t, ReadError> read_loop(int fd, const ReadOptions& options,
                                                 const std::function<void(std::uint64_t)>& size_hint,
                                                 const ChunkSink& sink) {
  using Kind = ReadError::Kind;
  auto os_fail = [](int e) { return std::unexpected(ReadError{Kind::Os, e, 0}); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  // A directory is refused in the words a read of it gives.
  if (options.regular_file && !options.regular_only && S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if ((options.regular_only || options.regular_file) && !S_ISREG(st.st_mode))
    return std::unexpected(ReadError{Kind::NotRegular, 0, 0});
  const auto too_large = std::unexpected(ReadError{Kind::TooLarge, 0, options.max_bytes});
  // A prefix read takes the first max_bytes and stops; anything else must
  // fit whole.
  if (!options.prefix && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > options.max_bytes)
    return too_large;
  if (size_hint && st.st_size > 0 && !options.prefix) size_hint(static_cast<std::uint64_t>(st.st_size));

  char buf[65536];
  struct WipeBuf {
    char* p;
    bool on;
    ~WipeBuf() {
      if (on) crypto::wipe(p, sizeof(char) * 65536);
    }
  } wipe_buf{buf, options.secret};
  std::uint64_t total = 0;
  for (;;) {
    std::size_t want = sizeof buf;
    if (options.prefix) {
      if (total >= options.max_bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, options.max_bytes - total));
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    if (total + static_cast<std::uint64_t>(n) > options.max_bytes) return too_large;
    total += static_cast<std::uint64_t>(n);
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return total;
}

}  // namespace

std::expected<Fd, int> open_without_links(const fs::path& path, int dir, bool beneath) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  // EAGAIN: a rename elsewhere raced the lookup, which the kernel refuses
  // to guess about under RESOLVE_BENEATH; the lookup is simply made again.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if ((errno != EINTR && errno != EAGAIN) || attempt == 7) return std::unexpected(errno);
  }
}

std::expected<std::string, ReadError> read_file(const fs::path& path, const ReadOptions& options) {
  auto fd = open_for_reading(path, options);
  if (!fd) return std::unexpected(fd.error());
  return read_fd(fd->get(), options);
}

std::expected<std::string, ReadError> read_fd(int fd, const ReadOptions& options) {
  std::string out;
  auto wipe_out = [&] {
    if (options.secret) crypto::wipe(out.data(), out.size());
  };
  try {
    auto read = read_loop(
        fd, options, [&](std::uint64_t size) { grow(out, static_cast<std::size_t>(size) + 1, options.secret); },
        [&](std::string_view piece) {
          grow(out, out.size() + piece.size(), options.secret);
          out.append(piece);
        });
    if (!read) {
      wipe_out();
      return std::unexpected(read.error());
    }
  } catch (const std::bad_alloc&) {
    wipe_out();
    return std::unexpected(ReadError{ReadError::Kind::NoMemory, 0, 0});
  } catch (const std::length_error&) {
    wipe_out();
    return std::unexpected(ReadError{ReadError::Kind::NoMemory, 0, 0});
  }
  return out;
}

std::expected<std::uint64_t, ReadError> read_chunks(int fd, const ReadOptions& options, const ChunkSink& sink) {
  return read_loop(fd, options, nullptr, sink);
}

std::expected<std::uint64_t, ReadError> read_file_chunks(const fs::path& path, const ReadOptions& options,
                                                         const ChunkSink& sink) {
  auto fd = open_for_reading(path, options);
  if (!fd) return std::unexpected(fd.error());
  return read_chunks(fd->get(), options, sink);
}

SysResult<std::optional<std::string>> read_opt(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().missing()) return std::optional<std::string>{};
    return fail(io_err_text("read", bytes.error().to_string()));
  }
  if (!primitives::text::is_valid_utf8(*bytes)) return fail(io_err_text("read", "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  s.settled = s.settled_at({now.tv_sec, now.tv_nsec});
  return s;
}

const std::optional<std::string>& StampedText::read(const fs::path& path) {
  // Taken before the read: a change while it reads shows at the next call.
  auto now = file_stamp(path);
  if (path == path_ && still_holds(stamp_, now)) return text_;
  path_ = path;
  auto text = read_file(path);
  stamp_ = text ? now : std::nullopt;
  text_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  return text_;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) { return primitives::ids::to_hex(bytes); }
std::string hex_bytes(std::string_view bytes) { return primitives::ids::to_hex(bytes); }

}  // namespace tavrin::sys::fsutil
