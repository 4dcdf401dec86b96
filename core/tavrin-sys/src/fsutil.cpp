#include "tavrin/sys/fsutil.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tavrin/primitives/ids.hpp"

namespace tavrin::sys::fsutil {

namespace {

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

// Writes all of `content`, retrying on EINTR and short writes; 0 or errno.
int write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // 0 or errno.
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

SysResult<void> make_parent(const fs::path& target) {
  if (!has_parent(target)) return fail(SysError::io("path has no parent"));
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(io_err("create_dir_all", ec));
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

std::string turn_key(const fs::path& p) {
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

SysResult<void> atomic_write(const fs::path& target, std::string_view content) {
  if (auto r = make_parent(target); !r) return r;
  const fs::path tmp = tmp_path(target);
  WriteTurn turn(tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return fail(io_err("create tmp", errno));
  if (int e = write_all(fd.get(), content)) return fail(io_err("write tmp", e));
  if (::fsync(fd.get()) != 0) return fail(io_err("fsync tmp", errno));
  fd.close();  // the data is on the device already
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_err("rename", errno));
  return {};
}

SysResult<void> replace_file(const fs::path& target, std::string_view content, ReplaceOptions options) {
  if (auto r = make_parent(target); !r) return r;
  const mode_t create_mode = options.mode ? *options.mode : 0666;
  fs::path tmp;
  std::optional<WriteTurn> turn;
  int raw_fd = -1;
  if (options.unique_tmp) {
    options.remove_tmp_on_failure = true;
    raw_fd = open_unique_sibling(target, create_mode, tmp);
  } else {
    tmp = side_tmp_path(target);
    turn.emplace(tmp);
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
  }
  Fd fd(raw_fd);
  if (fd.get() < 0) return fail(io_err("create tmp", errno));
  auto drop_tmp = [&] {
    if (options.remove_tmp_on_failure) ::unlink(tmp.c_str());
  };
  // A left-over temporary file keeps its old mode through O_CREAT; narrow it
  // before the content goes in.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) {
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
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? *mode : 0666));
  if (fd.get() < 0) return fail(io_err("open", errno));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(io_err("chmod", errno));
  if (int e = write_all(fd.get(), content)) return fail(io_err("write", e));
  if (int e = fd.close()) return fail(io_err("write", e));
  return {};
}

// ---------------------------------------------------------------- readers

SysResult<std::optional<std::string>> read_opt(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_err("read", errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_err("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!primitives::text::is_valid_utf8(out)) return fail(io_err_text("read", "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(out));
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) { return primitives::ids::to_hex(bytes); }
std::string hex_bytes(std::string_view bytes) { return primitives::ids::to_hex(bytes); }

namespace detail {
bool all_strings_utf8(const primitives::json::Ordered& v) {
  if (v.is_string()) return primitives::text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!primitives::text::is_valid_utf8(it.key()) || !all_strings_utf8(it.value())) return false;
    return true;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (!all_strings_utf8(e)) return false;
  }
  return true;
}
}  // namespace detail

}  // namespace tavrin::sys::fsutil
