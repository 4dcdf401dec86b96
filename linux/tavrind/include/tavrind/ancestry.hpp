#pragma once
// What the daemon reads about a process from the proc file system, and the
// walk up a process's parents that lets a rule naming a program also catch
// what that program started.
//
// Nothing here reports an error or prints: a process that vanished, a file
// that cannot be read or a field that does not parse is simply absent. The
// readers only read files; they are safe to call from any thread. `proc` is
// the proc file system's root ("/proc" in production; a fake tree in tests).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrind::ancestry {

namespace fs = std::filesystem;

inline const fs::path kProcRoot = "/proc";

// How much of a command line is read. The rules look at a process's first
// words (the program's name, a learning browser's few flags), while a
// process can make its own command line megabytes long: every byte read is
// work it chose for the daemon.
inline constexpr std::size_t kCmdlineCap = 16 * 1024;
// How much of a cgroup file is read; a user can name its own cgroups.
inline constexpr std::size_t kCgroupCap = 16 * 1024;

// The facts about one process, with its parent's pid.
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
// decides how the program is named.
std::optional<Cmdline> read_cmdline(std::uint32_t pid, const fs::path& proc = kProcRoot,
                                    std::optional<std::string_view> exe = std::nullopt);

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

// The word a rule takes for the program's name: the loader's program when
// `exe` is the dynamic loader, else the first non-empty word; none when that
// word was not read whole. `bytes` is what was read of the cmdline file.
std::optional<std::string> program_word(std::string_view bytes, bool cut, std::optional<std::string_view> exe);

// The target of <proc>/<pid>/exe, decoded lossily, without the kernel's
// trailing " (deleted)" mark of an executable replaced on disk.
std::optional<std::string> read_exe_link(std::uint32_t pid, const fs::path& proc = kProcRoot);

// The owner of the executable file itself (the link followed): 0 for a
// program the system installed, whoever runs it.
std::optional<std::uint32_t> exe_owner_uid(std::uint32_t pid, const fs::path& proc = kProcRoot);

// The executable file of a process as this process can vouch for it.
struct ExeFile {
  std::string path;          // read_exe_link
  std::uint32_t owner = 0;   // exe_owner_uid
  // `path`, looked up here, is this very file. A process in a mount
  // namespace of its own can show any path over any file it can run.
  bool at_path = false;
  bool deleted = false;  // no links left: replaced or removed since it started
  friend bool operator==(const ExeFile&, const ExeFile&) = default;
};

// None when the link cannot be read or followed (the process is gone).
std::optional<ExeFile> read_exe_file(std::uint32_t pid, const fs::path& proc = kProcRoot);

// The first kCgroupCap bytes of <proc>/<pid>/cgroup.
std::optional<std::string> read_cgroup(std::uint32_t pid, const fs::path& proc = kProcRoot);

// What <proc>/<pid>/stat says of a process's place and identity.
struct StatFacts {
  std::uint32_t ppid = 0;
  std::optional<std::uint64_t> start_time = std::nullopt;
};
// None when the file cannot be read or names no parent pid.
std::optional<StatFacts> read_stat(std::uint32_t pid, const fs::path& proc = kProcRoot);

// Absent when the stat file cannot be read or names no parent pid; the
// other facts are read as far as they can be.
std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc = kProcRoot);

// Absent when the cmdline file cannot be read; the other facts are read as
// far as they can be.
std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc = kProcRoot);

using ProcTest = std::function<bool(const ProcId&)>;

// The walk up a process's parents: the process itself, then its parents,
// at most 12 processes in all; pid 0 and 1 are never visited, and a pid met
// again (a cycle) ends the walk. `visit` answers each pid with the parent to
// go on to, or none to stop there.
void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit);

// Tests the process itself, then its parents, by walk_up; stops at a
// process that cannot be read. True as soon as the test accepts one.
bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc = kProcRoot);

}  // namespace tavrind::ancestry
