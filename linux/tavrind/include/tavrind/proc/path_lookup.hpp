#pragma once
// Paths looked up so that no file system a child serves (FUSE) can hold
// the caller: a name is first resolved through the kernel's cache of names
// alone (openat2 RESOLVE_CACHED), which fails rather than ask a file
// system, and the file's status is then read from the attributes the kernel
// holds (cached_status). Only where the cache cannot answer (a name not
// cached, or one a file system wants to confirm again) is the look-up made
// for real, on a worker (OffThreadAnswers), for at most `wait`; meanwhile
// the answer last known for that path stands, and where none is known the
// answer is unknown, for the caller to weigh.
//
// Each owner's answers are kept apart (OffThreadAnswers), so that a child
// that has the daemon look up path after path (the scripts its
// interpreters are given) forgets only its own, and never another owner's
// rule paths, whose last known file is all there is while a server holds
// them. The owners are the accounts whose processes or rules ask: managed
// children, root, the session's user, a display manager's. Only root makes
// a process of another account, so kOwnersKept is far above the accounts a
// shared desktop has in use, and memory stays within kOwnersKept ×
// kAnswersKept answers.
//
// Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/off_thread.hpp"

namespace tavrind::proc {

// The file a path led to.
struct FoundFile {
  FileId id;
  std::uint32_t uid = 0;  // vouched_uid
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

// What a look-up tells: the file, or none when the path leads to none; with
// `known` false, neither is known yet (its look-up is out). With `held`
// besides, the look-up has been out kHeldAfter or longer, or its owner's
// own look-ups hold every place it has: no slow disk takes that long, so
// whatever answers for the path is keeping it from this process, and the
// file known from before (when `known`) may no longer be where it leads.
struct PathAnswer {
  std::optional<FoundFile> file;
  bool known = true;
  bool held = false;
};

class PathLookups {
 public:
  static constexpr std::chrono::milliseconds kWait{30};
  static constexpr std::size_t kOutInAll = 32;
  // A few per owner, so that one path its owner's server holds for ever
  // leaves the owner's other look-ups to run.
  static constexpr std::size_t kOutPerOwner = 4;
  static constexpr std::chrono::milliseconds kHeldAfter{2000};
  // Answers kept for each owner; past this the owner's own are forgotten.
  static constexpr std::size_t kAnswersKept = 4096;
  // Owners kept; past this the one asked of least lately is forgotten.
  static constexpr std::size_t kOwnersKept = 64;

  explicit PathLookups(std::chrono::milliseconds wait = kWait, std::size_t in_all = kOutInAll,
                       std::size_t per_owner = kOutPerOwner);
  PathLookups(const PathLookups&) = delete;
  PathLookups& operator=(const PathLookups&) = delete;

  // `path` below the directory `dir` (an absolute path from this process's
  // root with AT_FDCWD), links followed, with openat2's `resolve` flags
  // besides, for `owner`: the account whose process or rule asks, whose
  // waits it costs.
  PathAnswer find(std::uint32_t owner, int dir, std::string_view path, std::uint64_t resolve = 0);

  // Waits up to `within` until no look-up is out; false when one still is.
  bool settle(std::chrono::milliseconds within) { return answers_.settle(within); }

  // The instance callers share unless given another.
  static PathLookups& shared();

 private:
  struct Key {
    std::uint64_t mnt = 0, dev = 0, ino = 0;  // `dir`'s mount and file; 0 for AT_FDCWD
    std::uint64_t resolve = 0;
    std::string path;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  using Answers = OffThreadAnswers<Key, std::optional<FoundFile>>;
  Answers answers_;
};

}  // namespace tavrind::proc
