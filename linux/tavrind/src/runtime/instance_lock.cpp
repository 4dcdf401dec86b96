#include "tavrind/runtime/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrind::runtime {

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

// Into the file just opened, at its start.
bool write_pid(int fd, pid_t self) {
  return ::ftruncate(fd, 0) == 0 && tavrin::sys::write_all(fd, std::to_string(self) + "\n") == 0;
}

}  // namespace

InstanceLock::Outcome InstanceLock::take(const fs::path& dir, pid_t self) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Broken{ec.value()};
  const fs::path file = dir / kInstanceLockName;
  tavrin::sys::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.open()) return Broken{errno};
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return Broken{err};
    // The holder writes its pid right after it locks: a daemon that
    // started a moment earlier may not have written it yet.
    std::optional<pid_t> pid = read_pid(fd.get());
    for (int i = 0; !pid && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      pid = read_pid(fd.get());
    }
    return Held{pid};
  }
  // A pid that cannot be written costs only the next refusal's number.
  (void)write_pid(fd.get(), self);
  return InstanceLock(std::move(fd));
}

std::string instance_held_line(const InstanceLock::Held& held) {
  return "another tavrind is already running (pid " + (held.pid ? std::to_string(*held.pid) : std::string("unknown")) +
         "); this one stops";
}

}  // namespace tavrind::runtime
