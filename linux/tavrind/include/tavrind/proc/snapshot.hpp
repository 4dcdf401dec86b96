#pragma once
// One pass's look at the proc file system, shared by every scan of it.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrind/proc/cmdline.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

// One pass's look at the proc file system, shared by every scan of that
// pass: the pids are listed once, and each process's owner and command
// line's start are read once, by whichever scan asks first. The heads kept
// are bounded (kSnapshotBytes): past that, a process's first word alone is
// kept and its reader reads the rest again. A snapshot of the real /proc
// has the memory of the kernel's process events (ExeMemory::shared, or
// `memory` when given) at hand: once a scan that reads many processes'
// executables and parents asks for it (remember), the events are taken
// and its root knows again the executables earlier looks read of
// processes that have run no program since. Used by one thread at a time.
class ProcSnapshot {
 public:
  explicit ProcSnapshot(const fs::path& proc = kProcRoot, ExeMemory* memory = nullptr);
  // Takes the memory's events, at most once a snapshot, and has the root
  // read through it. Nothing without a memory. `forks`: a rule needs the
  // memory's record of forks (ExeMemory::want_forks), from this take on.
  void remember(bool forks = false);
  // No scan of this pass needs the memory: it stops taking the kernel's
  // events until one does (ExeMemory::rest), and the root reads each time.
  void rest_memory();
  ProcSnapshot(const ProcSnapshot&) = delete;
  ProcSnapshot& operator=(const ProcSnapshot&) = delete;

  ProcRoot& root() { return root_; }
  // Ascending, listed at the first call.
  const std::vector<std::uint32_t>& pids();
  const std::optional<CmdlineHead>& head(std::uint32_t pid);
  std::optional<std::uint32_t> owner(std::uint32_t pid) {
    const auto& h = head(pid);
    return h ? std::optional(h->owner) : std::nullopt;
  }

  static constexpr std::size_t kSnapshotBytes = 8 * 1024 * 1024;
  // Past kSnapshotBytes, the longest first word kept whole, and how much of
  // the end of a longer one.
  static constexpr std::size_t kWordKept = 256;
  static constexpr std::size_t kWordEnd = 16;
  // How many cut heads keep their descriptor for the reader that reads on.
  static constexpr std::size_t kKeptDescriptors = 64;

 private:
  ProcRoot root_;
  ExeMemory* memory_ = nullptr;
  bool taken_ = false;
  std::optional<std::vector<std::uint32_t>> pids_;
  std::unordered_map<std::uint32_t, std::optional<CmdlineHead>> heads_;
  std::size_t kept_ = 0;
  std::size_t descriptors_ = 0;
};

}  // namespace tavrind::proc
