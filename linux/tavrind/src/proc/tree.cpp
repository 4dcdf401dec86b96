/*
 * Walks a process's ancestry and lists its children through the proc tree that ProcRoot opens.
 * walk_up hands each pid, starting with the given one, to a visitor that returns the next pid. It
 * stops at pid 0 or 1, at a pid already seen, after kMaxWalk steps, or when the visitor returns
 * nothing. has_ancestor_matching drives it with read_proc and a test. read_children merges the
 * children that every thread of a process lists.
 */
#include "tavrind/proc/tree.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "reading.hpp"

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit) {
  std::array<std::uint32_t, kMaxWalk> visited{};
  std::optional<std::uint32_t> current = pid;
  for (std::size_t count = 0; count < kMaxWalk && current; ++count) {
    if (*current == 0 || *current == 1) return;
    // A pid seen before means the visitor's answers form a loop, so the walk ends rather than
    // cycling until kMaxWalk.
    if (std::find(visited.begin(), visited.begin() + count, *current) != visited.begin() + count) return;
    visited[count] = *current;
    current = visit(*current);
  }
}

std::vector<std::uint32_t> read_children(const ProcRoot& root, std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  const Fd dir = root.open(pid, "task");
  if (dir.get() < 0) return out;
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it, while `dir`
  // still closes its own. Each one therefore needs its own copy.
  const int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  // fdopendir failed and does not own fd, so it is closed here.
  if (!d) {
    ::close(fd);
    return out;
  }
  std::string text;
  while (const dirent* e = ::readdir(d.get())) {
    // Entries are thread ids; a name parse_u32 gives nothing for is skipped.
    const auto tid = text::parse_u32(e->d_name);
    if (!tid) continue;
    const Fd children = root.open(pid, "children", *tid);
    if (children.get() < 0) continue;
    // The kernel hands such a list out a page at a time: read to its end.
    text.clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(children.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < text.size()) {
      // An npos from find_first_of is clamped to the size, so the last token runs to the end. For
      // "12 34\n" this gives 12, then 34.
      const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
      if (auto child = text::parse_u32(std::string_view(text).substr(at, end - at))) out.push_back(*child);
      at = end + 1;
    }
  }
  // The lists of several threads are merged into one ascending list with no repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc) {
  const ProcRoot root(proc);
  bool found = false;
  // Returning nothing ends the walk: either the process cannot be read or it matched. Otherwise
  // the walk moves on to the parent. The starting pid is tested too.
  walk_up(pid, [&](std::uint32_t current) -> std::optional<std::uint32_t> {
    auto id = read_proc(root, current);
    if (!id) return std::nullopt;
    if (test(*id)) {
      found = true;
      return std::nullopt;
    }
    return id->ppid;
  });
  return found;
}

}  // namespace tavrind::proc
