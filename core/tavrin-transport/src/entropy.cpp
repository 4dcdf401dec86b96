/*
 * Fills buffers with bytes read from a device path, opening it anew on each call. When reading
 * fails, the process terminates with status 1 instead of returning short or failed output.
 */
#include "tavrin/transport/entropy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavrin::transport {

namespace {
[[noreturn]] void unavailable() {
  std::fputs("tavrind: /dev/urandom unavailable — cannot generate entropy\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}
}  // namespace

void RealEntropy::fill(std::span<std::uint8_t> buffer) {
  int fd = -1;
  do {
    fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) unavailable();
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read (end of file) is treated like an error; otherwise the loop would never
    // finish.
    if (n <= 0) {
      ::close(fd);
      unavailable();
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tavrin::transport
