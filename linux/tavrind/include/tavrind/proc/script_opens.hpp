#pragma once
// Which processes opened a blocked script, as the kernel told when they
// opened it. Everything script_file reads to name an interpreter's script
// (its command line, its working directory and root, its descriptors, its
// mount namespace) is the process's own to change once the interpreter has
// read the file and closed it: it may chdir away, close the descriptor it
// was given, chroot or mount over the folder. The kernel's notice of the
// open (fanotify, an inode mark on each blocked script's file) is not: it
// names the opener and the file itself, whatever path led there.
//
// An open is only counted for a process the sweep knows as an interpreter
// (proc::read_scripts): `cat game.py`, an editor or a backup tool
// read the file too, and run nothing of it.
//
// The same group tells who runs a blocked program's file (an ELF or a
// script) by exec, whatever that process runs by the time the sweep looks
// at it: a launcher that forks its game and then runs something else, or
// ends at once, is known as a process started under the blocked program
// all the same (the sweep's origins), and its game with it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrind/proc/facts.hpp"

namespace tavrind::proc {

// A blocked program's file, by the path a rule names and the file the
// sweep found there. `program`: one no interpreter runs (an ELF), watched
// for its exec alone: whoever reads it runs nothing of it.
struct Marked {
  std::string path;
  proc::FileId file;
  bool program = false;
  friend bool operator==(const Marked&, const Marked&) = default;
};

// One open the kernel told of: the opening process (its pid, owner and
// start time, read while it was known to be the opener) and the file;
// `exec`: the open was an exec of the file. `ended`: the opener had been
// reaped by the time the notice was read, and no process had its pid
// then; its pid alone is known (owner and start time are 0), which only
// the forks it made can still use. Told so only of an exec.
struct Opened {
  std::uint32_t pid = 0;
  std::uint32_t owner = 0;
  std::uint64_t start_time = 0;
  proc::FileId file;
  bool exec = false;
  bool ended = false;
};

// The kernel's notices of opens of the marked files.
class OpenWatch {
 public:
  OpenWatch() = default;
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  virtual ~OpenWatch() = default;
  // Watches exactly these files from now on (none: nothing). A file that
  // cannot be watched is left to the sweep's other readings.
  virtual void watch(std::span<const Marked> files) = 0;
  // The opens told of since the last call, never waiting for more.
  virtual std::vector<Opened> take() = 0;
  // A line for the log, once, when the kernel refuses to watch here or a
  // file; none otherwise.
  virtual std::optional<std::string> note() = 0;
};

// fanotify: one notification group with an inode mark on each file (open,
// open for exec, and read: a descriptor inherited or sent is read without
// an open of the reader's own; a program's file for exec alone), read
// without waiting; a read counts as an open. Each event's descriptor is
// closed at once; the opener is pinned by the pidfd the kernel gives with
// the event where it can, so that a pid given again is never taken for it.
// When the files change, a new group is marked in full before the old one
// is read out and closed, so no open falls between. A file on a FUSE file
// system, which the child may serve, is never marked (opening the event's
// descriptor would ask its server).
// One notice of a read out of a fanotify group, as its record says.
struct OpenNotice {
  std::uint64_t mask = 0;
  // The descriptor of the opened file the kernel gave, for the reader to
  // close; -1 where there is none, or none whose number can be believed.
  int fd = -1;
  std::int32_t pid = 0;
  // The opener's pidfd: a descriptor of ours, or FAN_NOPIDFD (the opener
  // had ended), FAN_EPIDFD (none could be made); kNoPidfd where the
  // notice carries none.
  static constexpr int kNoPidfd = std::numeric_limits<int>::min();
  int pidfd = kNoPidfd;
  // Every record of the notice was whole within its own length; a notice
  // that is not tells nothing of its opener (a short pidfd record's number
  // would be read from whatever follows it).
  bool whole = false;
};
// The notices of one read of `bytes`, each field copied out from within
// its own record's length and the notice's, at any alignment. A notice
// whose length does not fit ends the read: what follows cannot be told
// apart. A kernel writes no such record; a reader still never acts on a
// byte past one, and never takes the standard streams' numbers (which are
// always open here, so no notice gives them) for descriptors it may close.
std::vector<OpenNotice> parse_open_notices(std::span<const char> bytes);

class RealOpenWatch final : public OpenWatch {
 public:
  explicit RealOpenWatch(const std::filesystem::path& proc = proc::kProcRoot);
  ~RealOpenWatch() override;
  void watch(std::span<const Marked> files) override;
  std::vector<Opened> take() override;
  std::optional<std::string> note() override;

 private:
  void read_group(int fd, std::vector<Opened>& out);
  int open_group();
  std::filesystem::path proc_;
  int group_ = -1;
  bool pidfds_ = true;
  bool refused_ = false;  // the kernel gives no group here
  std::vector<Marked> marked_;  // the files asked for last
  bool retry_ = false;  // some were not in the name cache then: asked again
  std::vector<Opened> pending_;  // read out of a group closed since
  std::vector<std::string> notes_;
  bool told_ = false;
};

// The processes of each owner recorded at most; see ScriptOpens.
inline constexpr std::size_t kOpensPerOwner = 4096;

// The opens recorded, by owner then pid, each for the process its start
// time names, while it lives. Past an owner's bound, an open is not
// recorded by itself: the owner's interpreters started no later than the
// latest such opener count as having opened the file, so a flood of
// openers delays nothing; it costs the flooding child's own interpreters
// alone, and none started after it.
class ScriptOpens {
 public:
  explicit ScriptOpens(std::size_t per_owner = kOpensPerOwner) : per_owner_(per_owner) {}
  // One pass: watch exactly `files`, take what was opened since, and
  // forget the processes `root` no longer shows with their start time.
  // Returns the execs of the files told of; only the opens of the files
  // not marked as programs are recorded.
  std::vector<Opened> pass(OpenWatch& watch, std::span<const Marked> files, const proc::ProcRoot& root);
  void record(std::span<const Opened> opens);
  void forget_gone(const proc::ProcRoot& root);
  // Whether the process (owner, pid, start time) opened `file`.
  bool opened(std::uint32_t owner, std::uint32_t pid, std::optional<std::uint64_t> start_time,
              const proc::FileId& file) const;
  std::size_t recorded(std::uint32_t owner) const;

 private:
  struct Process {
    std::uint64_t start_time = 0;
    std::vector<proc::FileId> files;
  };
  struct Owner {
    std::map<std::uint32_t, Process> processes;
    // Past the bound: the latest start time of an opener not recorded,
    // and the files such openers opened.
    std::optional<std::uint64_t> unrecorded_until;
    std::vector<proc::FileId> unrecorded_files;
  };
  std::size_t per_owner_;
  std::map<std::uint32_t, Owner> owners_;
};

}  // namespace tavrind::proc
