#pragma once
// What every reader of the proc file system here shares: the path buffer
// a process's files are opened through, and reads bounded by the caller.
// Internal to the process facts' sources.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/sys/fd.hpp"
#include "tavrind/proc/proc_root.hpp"

namespace tavrind::proc::reading {

using tavrin::sys::Fd;

inline constexpr std::size_t kMaxWalk = 12;
inline constexpr std::string_view kDeleted = " (deleted)";

// The stat line is the kernel's and short; the others are capped because
// the process shapes them.
inline constexpr std::size_t kStatCap = 4096;
// The buffer a command line is read through past its kept words.
inline constexpr std::size_t kPieceSize = 16 * 1024;


// "<pid>/<name>", or "<pid>/task/<tid>/<name>" through a thread, in a
// buffer that holds any pid and the proc files' names.
class PidPath {
 public:
  PidPath(std::uint32_t pid, std::string_view name, Via via = 0) {
    char* end = std::to_chars(buf_, buf_ + 10, pid).ptr;
    if (via != 0) {
      constexpr std::string_view kTask = "/task/";
      end = std::copy(kTask.begin(), kTask.end(), end);
      end = std::to_chars(end, end + 10, via).ptr;
    }
    *end = '\0';
    if (name.empty()) return;
    if (name.size() + 1 >= static_cast<std::size_t>(buf_ + sizeof buf_ - end)) {
      buf_[0] = '\0';  // opens nothing
      return;
    }
    *end++ = '/';
    *std::copy(name.begin(), name.end(), end) = '\0';
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[64];
};

// Up to `cap` more bytes from the descriptor's offset, read straight into
// `out`; false on a read error. A read that brings less than it asked for
// ends the file: so the proc files answer, and one read is enough for a
// short one.
inline bool read_up_to(int fd, std::string& out, std::size_t cap) {
  const std::size_t start = out.size();
  bool ok = true;
  // Not filled first: the bytes beyond what came are dropped unwritten.
  out.resize_and_overwrite(start + cap, [&](char* data, std::size_t) {
    std::size_t got = 0;
    while (got < cap) {
      const ssize_t n = ::read(fd, data + start + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      const bool short_read = static_cast<std::size_t>(n) < cap - got;
      got += static_cast<std::size_t>(n);
      if (short_read) break;
    }
    return start + got;
  });
  return ok;
}

// At most `cap` bytes; `cut` tells whether more followed.
struct Prefix {
  std::string bytes;
  bool cut = false;
};
inline std::optional<Prefix> read_prefix(const ProcRoot& root, std::uint32_t pid, std::string_view name, std::size_t cap,
                                  Via via = 0) {
  const Fd fd = root.open(pid, name, via);
  if (fd.get() < 0) return std::nullopt;
  Prefix out;
  if (!read_up_to(fd.get(), out.bytes, cap + 1)) return std::nullopt;
  if (out.bytes.size() > cap) {
    out.bytes.resize(cap);
    out.cut = true;
  }
  return out;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


// A whole word as a number in `base`: none when it is empty, holds
// anything else or does not fit.
template <class N>
std::optional<N> parse_whole(std::string_view w, int base = 10) {
  N n{};
  const auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), n, base);
  if (w.empty() || ec != std::errc() || ptr != w.data() + w.size()) return std::nullopt;
  return n;
}

}  // namespace tavrind::proc::reading
