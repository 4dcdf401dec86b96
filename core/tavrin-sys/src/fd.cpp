/*
 * Owns a file descriptor and closes it at most once, and writes a whole buffer through retries on
 * short and interrupted writes.
 */
#include "tavrin/sys/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavrin::sys {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  fd_ = -1;
  // An interrupted close counts as success, since the descriptor is released either way.
  return r == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves past only the bytes that were written.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace tavrin::sys
