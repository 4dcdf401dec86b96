/*
 * Reads a process table lazily: the pid list and each pid's command-line head are read at most
 * once and cached for the snapshot's life. Heads keep what read_head gives until their bytes
 * together would pass kSnapshotBytes; past that, a head is cut to its first word and its open
 * descriptor is dropped. remember attaches the executable memory to the root, taking it at most
 * once per snapshot, and rest_memory detaches it again.
 */
#include "tavrind/proc/snapshot.hpp"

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
#include "tavrind/proc/exe_memory.hpp"
#include "reading.hpp"

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

// The shared memory is used only when the root is the real proc root; any other root gets none
// unless one is given.
ProcSnapshot::ProcSnapshot(const fs::path& proc, ExeMemory* memory)
    : root_(proc), memory_(memory ? memory : proc == kProcRoot ? &ExeMemory::shared() : nullptr) {}

void ProcSnapshot::remember(bool forks) {
  if (memory_ && forks) memory_->want_forks();
  // taken_ lets take run at most once per snapshot, while want_forks is still passed on at every
  // call that asks for forks.
  if (!memory_ || taken_) return;
  taken_ = true;
  memory_->take();
  root_.set_exe_memory(memory_);
}

void ProcSnapshot::rest_memory() {
  if (!memory_) return;
  root_.set_exe_memory(nullptr);
  memory_->rest();
}

const std::vector<std::uint32_t>& ProcSnapshot::pids() {
  if (pids_) return *pids_;
  pids_.emplace();
  const int fd = ::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return *pids_;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  // The descriptor is still ours when fdopendir fails, so it is closed here; once wrapped,
  // closedir closes it.
  if (!d) {
    ::close(fd);
    return *pids_;
  }
  while (const dirent* e = ::readdir(d.get()))
    if (auto pid = text::parse_u32(e->d_name)) pids_->push_back(*pid);
  std::sort(pids_->begin(), pids_->end());
  heads_.reserve(pids_->size());
  return *pids_;
}

const std::optional<CmdlineHead>& ProcSnapshot::head(std::uint32_t pid) {
  auto it = heads_.find(pid);
  if (it != heads_.end()) return it->second;
  // A descriptor is asked for only while fewer than kKeptDescriptors are held.
  auto h = read_head(root_, pid, descriptors_ < kKeptDescriptors);
  if (h) {
    if (h->rest.get() >= 0) ++descriptors_;
    if (kept_ + h->bytes.size() > kSnapshotBytes) {
      // Its first word, for a scan that looks at no more (the X servers'
      // names are short, and end the word): whole when short, else its
      // end; a reader that needs more reads the file again.
      const std::string_view bytes(h->bytes);
      // Leading NULs are skipped, and min keeps start in range when every byte is NUL: for
      // "\0\0Xorg\0-a", start is 2, nul is 6 and the word is "Xorg".
      const auto start = std::min(bytes.find_first_not_of('\0'), bytes.size());
      const auto nul = bytes.find('\0', start);
      std::string_view word = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
      h->word_whole = word.size() <= kWordKept;
      // A word the head's end cut has no end to show.
      if (nul == std::string_view::npos && h->cut()) word = {};
      if (!h->word_whole) word = word.substr(word.size() - std::min(word.size(), kWordEnd));
      h->bytes = std::string(word);
      h->kept = false;
      h->rest = Fd();
    }
    kept_ += h->bytes.size();
  }
  return heads_.emplace(pid, std::move(h)).first->second;
}

}  // namespace tavrind::proc
