#pragma once
// The proc file system's root, and the bounds of what the daemon reads
// there about a process. Nothing here reports an error or prints: a process
// that vanished, a file that cannot be read or a field that does not parse
// is simply absent. The readers only read files; they are safe to call from
// any thread. `proc` is the proc file system's root ("/proc" in production;
// a fake tree in tests).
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

#include "tavrin/sys/fd.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

class ExeHeaders;
class ExeMemory;
class PathLookups;

inline const fs::path kProcRoot = "/proc";

// How much of a command line is kept as words. The rules look at a
// process's first words (the program's name, a learning browser's few
// flags), while a process can make its own command line megabytes long:
// every byte kept is memory it chose for the daemon.
inline constexpr std::size_t kCmdlineCap = 16 * 1024;
// How far a command line is read at most, piece by piece through a fixed
// buffer, when a scan (CmdlineScan) or the dynamic loader's program needs
// more than the kept words. exec gives a process at most 6 MiB of
// arguments and environment together, so only a process that pointed its
// command line elsewhere in its memory (prctl PR_SET_MM_MAP, which needs no
// privilege) reaches it; a scan is told so, and what it did not see counts
// against the process.
inline constexpr std::size_t kCmdlineScanCap = 8 * 1024 * 1024;
// How much of a cgroup file is read; a user can name its own cgroups.
inline constexpr std::size_t kCgroupCap = 16 * 1024;
// How much of a maps file is read. A process makes its own mappings, up to
// the kernel's 65,530 of them; past this the file is cut and the process
// counts as mapping every file (MappedFiles). Only a process whose
// executable cannot tell what it runs has its maps read at all
// (needs_maps).
inline constexpr std::size_t kMapsCap = 8 * 1024 * 1024;

// What the long reads of one scan may still take: command-line bytes past
// the kept words (needle scans, a dynamic loader's program word) and maps
// files, counted by the account that ran the process read (payer_of),
// keyed by uid. What one child's
// processes make the daemon read is that child's to spend; what it leaves
// unread counts against that child alone, never against another's
// processes, which draw on their own. Used by one thread at a time.
class ReadAllowance {
 public:
  explicit ReadAllowance(std::size_t per_owner) : per_owner_(per_owner) {}
  ReadAllowance(const ReadAllowance&) = delete;
  ReadAllowance& operator=(const ReadAllowance&) = delete;
  // The bytes the processes of `owner` may still make this scan read.
  std::size_t& of(std::uint32_t owner) { return left_.try_emplace(owner, per_owner_).first->second; }

 private:
  std::size_t per_owner_;
  std::unordered_map<std::uint32_t, std::size_t> left_;
};

// Which of a process's threads its facts are read through: 0 for the
// process's own files (<pid>/<name>), else a thread of it
// (<pid>/task/<tid>/<name>), for a process whose main thread has ended
// while others run on: the main thread's files then show no executable, no
// command line and no mappings, while every thread's show the process's.
using Via = std::uint32_t;

// The proc file system's root held open: each process's files are opened
// relative to it ("<pid>/<name>" in a small buffer), with no path built per
// file. Safe to share between threads; it only reads.
class ProcRoot {
 public:
  explicit ProcRoot(const fs::path& proc = kProcRoot);
  ProcRoot(const ProcRoot&) = delete;
  ProcRoot& operator=(const ProcRoot&) = delete;

  const fs::path& path() const { return path_; }
  // The directory's descriptor; -1 when it could not be opened, and then
  // every read below fails.
  int fd() const { return fd_.get(); }
  // <pid>/<name> opened for reading, never through a link at the name nor
  // stalled by a FIFO; not open on failure.
  tavrin::sys::Fd open(std::uint32_t pid, std::string_view name, Via via = 0) const;
  // The status of <pid>/<name> (of <pid> itself when `name` is empty),
  // links followed when `follow`.
  bool stat(std::uint32_t pid, std::string_view name, struct ::stat& st, bool follow = true, Via via = 0) const;
  // The text of the link <pid>/<name>.
  std::optional<std::string> read_link(std::uint32_t pid, std::string_view name, Via via = 0) const;

  // The allowance the long reads through this root draw on (none: no
  // bound): read_proc charges each process's reads to the account that
  // ran it (payer_of).
  void set_allowance(ReadAllowance* allowance) { allowance_ = allowance; }
  ReadAllowance* allowance() const { return allowance_; }

  // Who answers whether a user's own executable may load programs
  // (ExeHeaders): ExeHeaders::shared() unless set.
  void set_exe_headers(ExeHeaders* headers) { headers_ = headers; }
  ExeHeaders& exe_headers() const;
  // Who looks up the paths a process names in its own view (a script's):
  // PathLookups::shared() unless set.
  void set_path_lookups(PathLookups* lookups) { lookups_ = lookups; }
  PathLookups& path_lookups() const;
  // What earlier looks read of each process (ExeMemory), for a look that
  // has just taken the kernel's events. None unless set: then
  // read_exe_link, read_exe_facts and read_parent read it each time.
  void set_exe_memory(ExeMemory* memory) { memory_ = memory; }
  ExeMemory* exe_memory() const { return memory_; }

 private:
  fs::path path_;
  tavrin::sys::Fd fd_;
  ReadAllowance* allowance_ = nullptr;
  ExeHeaders* headers_ = nullptr;
  PathLookups* lookups_ = nullptr;
  ExeMemory* memory_ = nullptr;
};

// The owner of a process: the owner of its /proc/<pid> directory, which the
// kernel keeps at the process's effective uid whatever the process does.
// (The files under it show root once the process makes itself
// non-dumpable, which needs no privilege.) None when it is gone.
std::optional<std::uint32_t> owner_of(const ProcRoot& root, std::uint32_t pid);

// What <pid>/status says of who runs a process and whether it runs: lines
// the kernel writes, which a process can change only through the calls
// that change what they show (its uids, a stop, a tracer).
struct StatusFacts {
  std::uint32_t real_uid = 0;       // "Uid:", the first field
  std::uint32_t effective_uid = 0;  // "Uid:", the second
  char state = '?';                 // "State:": "R", "S", "T" stopped, "t" held by its tracer, ...
  std::uint32_t tracer = 0;         // "TracerPid:"; 0 when nothing traces it
};
// None when the file cannot be read or any of the three lines does not
// parse. One bounded read.
std::optional<StatusFacts> read_status(const ProcRoot& root, std::uint32_t pid, Via via = 0);

// The account whose allowance a process's long reads draw on: the one that
// ran it. That is its real uid (the first field of status's "Uid:" line)
// where it differs from the owner, as for a setuid program a child started,
// whose reads are the child's to spend and not its file owner's; else, and
// when the line cannot be read, the owner. One read of the status file:
// asked only before a long read.
std::uint32_t payer_of(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner, Via via = 0);

}  // namespace tavrind::proc
