#pragma once
// An owned file descriptor and the write loop that every file, pipe and
// device routine of the system layer shares.

#include <string_view>
#include <utility>

namespace tavrin::sys {

// Closes its descriptor when destroyed. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now, ignoring the outcome.
  void reset() noexcept;
  // Closes now: 0, or the error number of a failed close (EINTR counts as
  // closed, as it does on Linux).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying after EINTR and short writes: 0, or the
// error number of the failed write. A non-blocking descriptor that is full
// gives EAGAIN.
int write_all(int fd, std::string_view bytes);

}  // namespace tavrin::sys
