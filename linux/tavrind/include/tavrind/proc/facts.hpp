#pragma once
// What the daemon knows of one process (ProcId), read by read_proc and
// read_focused for every scan that asks: the sweep, the X-server scan, the
// window probe and the running-bucket scan. Each fact, where it is read
// from, what bounds the read, who pays when it is left unread, and whether
// the process can change it:
//
//   fact        read from                 bound                 left unread               the process
//   owner       /proc/<pid> directory      one status            never (the process gone)  cannot change it
//   parent,     <pid>/stat                 kStatCap              never (the process gone)  cannot change them
//   start time
//   executable  <pid>/exe link, its file's one readlink, one       absent: no rule meets it  can set it without an
//               cached status              status                 by its path               exec in a user namespace
//   first word, <pid>/cmdline              kCmdlineCap kept,     `argv_cut`: a scan counts can rewrite it at will
//   line                                   kCmdlineScanCap read  every needle as held
//                                          on the payer's share
//   mappings    <pid>/maps, only where     kMapsCap, on the      `mapped.cut`: the process can map what it likes
//               needs_maps                 payer's share          may run any file
//   descriptors <pid>/fd (script_file)     the owner's share of  read over later passes    can open and close
//                                          checks a sweep
//   cgroup      <pid>/cgroup               kCgroupCap            absent                    can name its own
//   user ns     <pid>/ns/user link         one readlink          not the daemon's: no      can enter one of its own,
//               (in_own_user_namespace)                          X server of the session   never leave it
//   uids, state <pid>/status               kStatCap              absent: no X server of    changes them only by
//   tracer      (read_status)                                    the session               the calls they show
//   listening   <pid>/net/unix, <pid>/fd   8 MiB of table, 65,536 as far as read           can bind what it likes
//   sockets     (listens_at)               descriptors
//
// "The payer" is the account that ran the process (payer_of): what one
// child's processes make the daemon read is that child's to spend.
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

#include "tavrind/proc/files.hpp"
#include "tavrind/proc/proc_root.hpp"
#include "tavrind/proc/cmdline.hpp"
#include "tavrind/proc/snapshot.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

// A file a process has mapped executable, as its maps file names it: the
// program the kernel started, the one the dynamic loader loaded, an
// interpreter, their libraries. A running process cannot change which file
// its code comes from, whatever it makes of its command line.
struct MappedFile {
  FileId id;
  std::string path;  // as the kernel shows it, without " (deleted)"
  friend bool operator==(const MappedFile&, const MappedFile&) = default;
};

struct MappedFiles {
  std::vector<MappedFile> files;  // each file once, in address order
  // The files past `files` are not known: the maps file went on past
  // kMapsCap, past what the reader's allowance left, or could not be read.
  bool cut = false;
  friend bool operator==(const MappedFiles&, const MappedFiles&) = default;
};

// What the daemon knows of one process, with its parent's pid: every scan
// (the sweep, the running-bucket scan, the window probe's chain) reads it
// through read_proc, so each fact is read one way and bounded one way.
//
// - owner: owner_of, which the process cannot change.
// - via: the thread the rest was read through (Via).
// - exe, exe_id, exe_uid: the executable's link and file, one readlink and
//   one status from the kernel's cached attributes (cached_stamp), which
//   asks nothing of the file's own file system; the owner as vouched_uid
//   believes it.
// - argv, program: the command line's first kCmdlineCap bytes; past them
//   only a scan's or the loader's reading goes on, on the allowance of the
//   account that ran it (payer_of), and a line left unread holds every
//   needle (CmdlineScan).
// - mapped: read only where the executable cannot tell what runs
//   (needs_maps), on the same allowance; what is left unread is `cut`,
//   and such a process may run any file (runs_file). A process whose
//   executable tells is known by it alone, however many files it maps;
//   for an executable a user owns (a copy of the loader, say) the maps
//   are read as far as the allowance lasts, and what they leave unread
//   counts for nothing unless the file could be the loader under another
//   name (a shared object with no interpreter of its own), which its ELF
//   header tells, read off the calling thread (ExeHeaders): a file whose
//   header does not answer in time counts as one that could.
struct ProcId {
  std::vector<std::string> argv;        // cmdline words read whole; empty when unreadable
  std::optional<std::string> exe;       // read_exe_link
  std::optional<std::string> cgroup;    // the cgroup file, at most kCgroupCap bytes
  std::optional<std::uint32_t> exe_uid;  // exe_owner_uid
  std::uint32_t ppid = 0;
  // The command line went on past kCmdlineCap: `argv` lacks its last words.
  bool argv_cut = false;
  // The word that names the program (program_word); none when not known.
  std::optional<std::string> program = std::nullopt;
  // When the process started, in clock ticks after boot: with the pid, it
  // tells this process from a later one given the same pid.
  std::optional<std::uint64_t> start_time = std::nullopt;
  // The executable file (exe_owner_uid's status of it).
  std::optional<FileId> exe_id = std::nullopt;
  // The files it has mapped executable (read_mapped); empty when not read.
  MappedFiles mapped = {};
  std::optional<std::uint32_t> owner = std::nullopt;  // owner_of
  Via via = 0;
  // The process's own pid, where the reader was asked it (read_focused:
  // the owner of a window).
  std::uint32_t pid = 0;
  // The "cmdline:" needles that its whole command line holds, of those
  // looked for as it was read (policy::focus::focused_process); `argv`
  // keeps only the line's first words. With `needles_cut` the line was cut
  // at kCmdlineScanCap and holds every needle as far as anyone can tell.
  std::vector<std::string> needles = {};
  bool needles_cut = false;
  friend bool operator==(const ProcId&, const ProcId&) = default;
};


// The files mapped executable in <pid>/maps, read through a fixed buffer
// as far as kMapsCap and as `allowance` lasts (none: no bound), which the
// bytes read are taken from; none when the file cannot be read.
std::optional<MappedFiles> read_mapped(const ProcRoot& root, std::uint32_t pid, Via via = 0,
                                       std::size_t* allowance = nullptr);

// Whether the ELF file open at `fd` may load another program as the
// dynamic loader run by hand does: a shared object with no program
// interpreter of its own, as the loader itself is under any name. A file
// that does not read as one may, since nothing vouches for it. It reads
// through `fd`: only on a thread the file may hold (ExeHeaders).
bool elf_may_load_programs(int fd);

// Whether a process's executable cannot tell what it runs, so that its
// maps must: it is the dynamic loader, run by hand with a program to load,
// or its executable cannot be read.
bool needs_maps(const std::optional<std::string>& exe, const std::optional<FileId>& exe_id);

// Whether a process runs the file: it is its executable, or the process
// has it mapped executable (as the dynamic loader maps the program it was
// given, under whatever name, through a link or a descriptor), or its maps
// were cut and it may. The test for a rule that ends or charges a program;
// never for one that makes time free, since a process can map any file it
// can read.
template <class Proc>
bool runs_file(const std::optional<FileId>& file, const Proc& p) {
  if (!file) return false;
  if (p.exe_id == file || p.mapped.cut) return true;
  for (const auto& m : p.mapped.files)
    if (m.id == *file) return true;
  return false;
}

// The target of <proc>/<pid>/exe, decoded lossily, without the kernel's
// trailing " (deleted)" mark of an executable replaced on disk.
std::optional<std::string> read_exe_link(std::uint32_t pid, const fs::path& proc = kProcRoot);
// Through the root's ExeMemory when it has one; what is read is kept there
// only under `owner` (the process's), when the caller gives it.
std::optional<std::string> read_exe_link(const ProcRoot& root, std::uint32_t pid, Via via = 0,
                                         std::optional<std::uint32_t> owner = std::nullopt);

// The owner of the executable file itself (the link followed), as far as
// it can be believed (vouched_uid): 0 for a program the system installed,
// whoever runs it.
std::optional<std::uint32_t> exe_owner_uid(std::uint32_t pid, const fs::path& proc = kProcRoot);

// The executable file of a process as this process can vouch for it.
struct ExeFile {
  std::string path;          // read_exe_link
  std::uint32_t owner = 0;   // exe_owner_uid
  // `path`, looked up here, is this very file. A process in a mount
  // namespace of its own can show any path over any file it can run. The
  // look-up is PathLookups': false while its answer is not known.
  bool at_path = false;
  bool deleted = false;  // no links left: replaced or removed since it started
  friend bool operator==(const ExeFile&, const ExeFile&) = default;
};

// None when the link cannot be read or followed (the process is gone).
std::optional<ExeFile> read_exe_file(std::uint32_t pid, const fs::path& proc = kProcRoot);

// The first kCgroupCap bytes of <proc>/<pid>/cgroup.
std::optional<std::string> read_cgroup(std::uint32_t pid, const fs::path& proc = kProcRoot);
std::optional<std::string> read_cgroup(const ProcRoot& root, std::uint32_t pid, Via via = 0);

// What <proc>/<pid>/stat says of a process's place and identity.
struct StatFacts {
  std::uint32_t ppid = 0;
  std::optional<std::uint64_t> start_time = std::nullopt;
  char state = '?';         // "R", "S", "Z" and so on
  std::uint32_t threads = 0;  // 0 when the line does not say
  // One of the kernel's own threads (PF_KTHREAD among its flags, which no
  // process can set): it runs no program of anyone's.
  bool kernel_thread = false;
};

// The thread to read a process's facts through (Via): 0 unless its main
// thread is a zombie while other threads live, then the first live one
// listed under <pid>/task. 0 when none is found.
Via live_thread(const ProcRoot& root, std::uint32_t pid, const StatFacts& stat);
// None when the file cannot be read or names no parent pid.
std::optional<StatFacts> read_stat(std::uint32_t pid, const fs::path& proc = kProcRoot);

std::optional<StatFacts> read_stat(const ProcRoot& root, std::uint32_t pid);
// A process's parent, start time and whether it is a kernel thread (the
// rest of StatFacts unset): through
// the root's ExeMemory when it has one, which keeps what it reads under
// `owner`'s share; else read_stat. Never for a check that a pid still names
// the process judged, which reads the stat line itself.
std::optional<StatFacts> read_parent(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner);

// The executable's facts of read_proc (exe, exe_uid, exe_id), read through
// `id.via`: one readlink and one status of the link followed.
void read_exe_facts(const ProcRoot& root, std::uint32_t pid, ProcId& id);

// Absent when the stat file cannot be read or names no parent pid; the
// other facts are read as far as they can be. A `scan` sees the whole
// command line (read_cmdline).
std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc = kProcRoot);
// Without `cgroup` the cgroup file is left unread, without `maps` the maps
// file (for a caller whose rules never look at them); with them, the maps
// only where needs_maps. The long reads draw on the root's allowance, of
// the account that ran the process (payer_of).
// With `allowance`, the long reads draw on it whoever owns the process.
std::optional<ProcId> read_proc(const ProcRoot& root, std::uint32_t pid, CmdlineScan* scan = nullptr,
                                bool cgroup = true, bool maps = true, std::size_t* allowance = nullptr);
// The same through a pass's snapshot: its head of the command line is used.
std::optional<ProcId> read_proc(ProcSnapshot& snapshot, std::uint32_t pid, CmdlineScan* scan, bool cgroup, bool maps);

// The facts of read_proc with the process's own pid. Absent when the
// process cannot be read; the other facts are read as far as they can be.
// A `scan` sees the whole command line (read_cmdline); the caller fills
// `needles`. The long reads draw on `allowance` (none: no bound).
std::optional<ProcId> read_focused(std::uint32_t pid, const fs::path& proc = kProcRoot,
                                   CmdlineScan* scan = nullptr, std::size_t* allowance = nullptr);

// Whether a process is in the daemon's own user namespace, the initial
// one. Inside a namespace of its own any user's process may set its
// executable link and its command line without an exec (PR_SET_MM_MAP with
// an exe_fd), and so pass for root's server under any arguments; the link
// naming its namespace is the kernel's, and no process changes it but by
// entering another.
bool in_own_user_namespace(const ProcRoot& root, std::uint32_t pid);

// Whether a process holds a listening socket bound to `path` (a file's
// name, or that name in the abstract space), as its own network
// namespace's table lists it. A server that serves an X display holds one
// at "/tmp/.X11-unix/XN"; a process that only shows a server's line (root's
// server file run by a child under the line it chose and stopped before it
// fails) holds none. Bounded reads; a table or a descriptor list past its
// bound counts only as far as it was read.
bool listens_at(const ProcRoot& root, std::uint32_t pid, std::string_view path);

}  // namespace tavrind::proc
