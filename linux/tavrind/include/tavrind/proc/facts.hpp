#pragma once
// What the daemon reads about a process from the proc file system, and the
// walk up a process's parents that lets a rule naming a program also catch
// what that program started.
//
// Nothing here reports an error or prints: a process that vanished, a file
// that cannot be read or a field that does not parse is simply absent. The
// readers only read files; they are safe to call from any thread. `proc` is
// the proc file system's root ("/proc" in production; a fake tree in tests).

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

// Which file a path leads to: its device and inode, links followed. Two
// paths with one FileId name one file, whatever the texts (a link, a bind
// mount, a process's open descriptor).
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;

  static FileId of(const struct ::stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  static FileId of(const struct ::statx& st);
};
// None when the path cannot be followed to a file.
std::optional<FileId> file_id(const fs::path& path);

// The status of `path` below the directory `dir` (of `dir` itself when
// `path` is empty), links followed, with the fields of `mask`: from the
// attributes the kernel holds, never asking the file's own file system
// (AT_STATX_DONT_SYNC), so that one a user serves cannot make the caller
// wait. None when it cannot be followed.
std::optional<struct ::statx> cached_status(int dir, const char* path, unsigned mask);

// The uid that stands for "nobody anyone can vouch for": never root.
inline constexpr std::uint32_t kUnvouchedUid = 65534;

// The owner a status (with STATX_UID, which cached_status asks with the
// file's mount) shows, as far as it can be believed: root's only where the
// kernel keeps the owner itself. The file system is judged by the file's
// mount in this process's mount table, never by its device number alone
// (btrfs shows its files on devices the table never names). A file system
// served by a process (FUSE) reports whatever owner its server likes, so a
// file there that claims root, or one on a mount this process's table does
// not show and on a device with no disk behind it (as a FUSE mount made in
// another mount namespace), is kUnvouchedUid. Any other uid is taken as
// shown: nothing but root's is trusted.
std::uint32_t vouched_uid(const struct ::statx& st);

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

// The account whose allowance a process's long reads draw on: the one that
// ran it. That is its real uid (the first field of status's "Uid:" line)
// where it differs from the owner, as for a setuid program a child started,
// whose reads are the child's to spend and not its file owner's; else, and
// when the line cannot be read, the owner. One read of the status file:
// asked only before a long read.
std::uint32_t payer_of(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner, Via via = 0);

// The start of a process's command line, as far as the kept words and one
// byte past them, with the process's owner: one open, one status, one read.
struct CmdlineHead {
  std::uint32_t owner = 0;  // owner_of
  std::string bytes;
  // `bytes` are the file's start as read; when not, they are only its
  // first word (a snapshot past its bound), and a reader reads it again.
  bool kept = true;
  // For a head not kept: `bytes` are the first word whole, or, when it was
  // longer than ProcSnapshot::kWordKept, only its last kWordEnd bytes
  // (none when the word went on past kCmdlineCap).
  bool word_whole = true;
  // The file went on past kCmdlineCap (cut() as read, kept or not).
  bool went_on = false;
  // payer_of, once a reader has looked it up: the status is read once.
  mutable std::optional<std::uint32_t> payer;
  // For a cut head, the descriptor it was read through, at the head's end:
  // the first reader that reads on takes it. Not open: read on through a
  // descriptor of its own.
  mutable tavrin::sys::Fd rest;
  bool cut() const { return bytes.size() > kCmdlineCap; }
};
// payer_of for the process whose head this is, looked up once and kept on
// the head for the pass's other readers of the process.
std::uint32_t head_payer(const ProcRoot& root, std::uint32_t pid, const CmdlineHead& head, Via via = 0);
// None when the file cannot be opened or read (the process is gone). A
// cut head keeps its descriptor when `keep_rest`.
std::optional<CmdlineHead> read_head(const ProcRoot& root, std::uint32_t pid, bool keep_rest = false);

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
  // read through it. Nothing without a memory.
  void remember();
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

// Looks at a whole command line as read_cmdline reads it: every byte of
// the file in order, in pieces of a fixed buffer, however long the line, as
// far as kCmdlineScanCap.
class CmdlineScan {
 public:
  CmdlineScan() = default;
  CmdlineScan(const CmdlineScan&) = delete;
  CmdlineScan& operator=(const CmdlineScan&) = delete;
  virtual ~CmdlineScan() = default;
  // The next bytes; false when it needs no more of this command line.
  virtual bool take(std::string_view bytes) = 0;
  // The command line is over: read to its end, or, with `rest_unread`, cut
  // at kCmdlineScanCap while the scan still wanted more.
  virtual void end(bool rest_unread) = 0;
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
  friend bool operator==(const ProcId&, const ProcId&) = default;
};

// The same facts with the process's own pid (the owner of a window).
struct FocusedProcess {
  std::vector<std::string> argv;
  std::optional<std::string> exe;
  std::optional<std::string> cgroup;
  std::optional<std::uint32_t> exe_uid;
  std::uint32_t pid = 0;
  bool argv_cut = false;
  std::optional<std::string> program = std::nullopt;
  // The "cmdline:" needles that its whole command line holds, of those
  // looked for as it was read (policy::focus::focused_process); `argv` keeps only
  // the line's first words. With `needles_cut` the line was cut at
  // kCmdlineScanCap and holds every needle as far as anyone can tell.
  std::vector<std::string> needles = {};
  bool needles_cut = false;
  std::optional<FileId> exe_id = std::nullopt;  // as in ProcId
  MappedFiles mapped = {};                       // as in ProcId
  std::optional<std::uint32_t> owner = std::nullopt;  // as in ProcId
  Via via = 0;                                        // as in ProcId
  friend bool operator==(const FocusedProcess&, const FocusedProcess&) = default;
};

// A cmdline file's bytes as words: split at NUL, empty words dropped, each
// decoded as UTF-8 with invalid bytes replaced.
std::vector<std::string> split_cmdline(std::string_view bytes);

// A command line as far as it was read: only words read whole, so a word
// cut by the cap is never taken for a shorter one.
struct Cmdline {
  std::vector<std::string> argv;
  bool cut = false;  // more followed than kCmdlineCap bytes
  // The word that names the program (program_word); none when not known.
  std::optional<std::string> program = std::nullopt;
};

// The first kCmdlineCap bytes of <proc>/<pid>/cmdline as words; none when
// the file cannot be read (the process is gone). `exe` (read_exe_link)
// decides how the program is named: for the dynamic loader the file is
// read on past the kept words until the program word is found, however
// long the options before it, within `allowance` (none: no bound). A
// `scan` is given every byte, through the one descriptor the words are
// read from.
std::optional<Cmdline> read_cmdline(std::uint32_t pid, const fs::path& proc = kProcRoot,
                                    std::optional<std::string_view> exe = std::nullopt);
// With a kept `head` (read_head) the file's start is not read again: the
// file is opened only to read on past it. A head is the process's own
// file's: with `via` it is not used.
std::optional<Cmdline> read_cmdline(const ProcRoot& root, std::uint32_t pid, std::optional<std::string_view> exe,
                                    CmdlineScan* scan = nullptr, const CmdlineHead* head = nullptr, Via via = 0,
                                    std::size_t* allowance = nullptr);

// Whether an executable path is the system's dynamic loader: glibc's
// ld-linux*.so.* (or ld-<version>.so of older releases) in /lib, /lib64,
// /lib32, /libx32, their /usr counterparts or one multiarch folder below.
bool is_dynamic_loader(std::string_view exe);

// The program a dynamic loader was asked to run, from its command-line
// words in place (empty words kept; words[0] is the loader): the first word
// after the options ld.so takes (--inhibit-cache; --library-path,
// --inhibit-rpath, --audit, --preload, --argv0, --glibc-hwcaps-prepend and
// --glibc-hwcaps-mask with their value). None when it runs no program:
// --list, --verify, --help, --version, --list-tunables and
// --list-diagnostics only report, an option it does not know (any other
// word beginning "--", "--" itself included) or one missing its value is
// refused, and no word may be left.
std::optional<std::string_view> loader_program(std::span<const std::string_view> words);

// The same reading of the loader's words as they come, piece by piece: a
// word ends at a NUL and empty words count, the loader's own first. Once
// decided, the word that completed it is the program (none: it runs none).
struct LoaderWordsState;
class LoaderWords {
 public:
  LoaderWords();
  ~LoaderWords();
  LoaderWords(const LoaderWords&) = delete;
  LoaderWords& operator=(const LoaderWords&) = delete;
  void take(std::string_view bytes);
  void end();
  bool decided() const;
  bool runs_program() const;

 private:
  std::unique_ptr<LoaderWordsState> state_;
};

// The word a rule takes for the program's name: the loader's program when
// `exe` is the dynamic loader, else the first non-empty word; none when that
// word was not read whole. `bytes` is what was read of the cmdline file.
std::optional<std::string> program_word(std::string_view bytes, bool cut, std::optional<std::string_view> exe);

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
std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc = kProcRoot,
                                           CmdlineScan* scan = nullptr, std::size_t* allowance = nullptr);

using ProcTest = std::function<bool(const ProcId&)>;

// The walk up a process's parents: the process itself, then its parents,
// at most 12 processes in all; pid 0 and 1 are never visited, and a pid met
// again (a cycle) ends the walk. `visit` answers each pid with the parent to
// go on to, or none to stop there.
void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit);

// The pids the process's threads have as children now, as the kernel lists
// them (<pid>/task/<tid>/children of every thread: a child belongs to the
// thread that forked it), each once; empty when it has none or is gone.
// What the kernel lists is its own, whatever the process shows; the
// process may fork again at any moment after.
std::vector<std::uint32_t> read_children(const ProcRoot& root, std::uint32_t pid);

// Tests the process itself, then its parents, by walk_up; stops at a
// process that cannot be read. True as soon as the test accepts one.
bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc = kProcRoot);

}  // namespace tavrind::proc
