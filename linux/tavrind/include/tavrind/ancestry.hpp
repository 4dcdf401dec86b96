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
#include <string>
#include <string_view>
#include <vector>

namespace tavrind::ancestry {

namespace fs = std::filesystem;

inline const fs::path kProcRoot = "/proc";

// The facts about one process, with its parent's pid.
struct ProcId {
  std::vector<std::string> argv;        // cmdline words; empty when unreadable
  std::optional<std::string> exe;       // read_exe_link
  std::optional<std::string> cgroup;    // the whole cgroup file
  std::optional<std::uint32_t> exe_uid;  // exe_owner_uid
  std::uint32_t ppid = 0;
  friend bool operator==(const ProcId&, const ProcId&) = default;
};

// The same facts with the process's own pid (the owner of a window).
struct FocusedProcess {
  std::vector<std::string> argv;
  std::optional<std::string> exe;
  std::optional<std::string> cgroup;
  std::optional<std::uint32_t> exe_uid;
  std::uint32_t pid = 0;
  friend bool operator==(const FocusedProcess&, const FocusedProcess&) = default;
};

// A cmdline file's bytes as words: split at NUL, empty words dropped, each
// decoded as UTF-8 with invalid bytes replaced.
std::vector<std::string> split_cmdline(std::string_view bytes);

// The words of <proc>/<pid>/cmdline, read whole whatever its length; none
// when the file cannot be read (the process is gone).
std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid, const fs::path& proc = kProcRoot);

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

// The whole content of <proc>/<pid>/cgroup.
std::optional<std::string> read_cgroup(std::uint32_t pid, const fs::path& proc = kProcRoot);

// Absent when the stat file cannot be read or names no parent pid; the
// other facts are read as far as they can be.
std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc = kProcRoot);

// Absent when the cmdline file cannot be read; the other facts are read as
// far as they can be.
std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc = kProcRoot);

using ProcTest = std::function<bool(const ProcId&)>;

// Tests the process itself, then its parents, at most 12 processes in all;
// never tests pid 0 or 1, stops at a cycle or at a process that cannot be
// read. True as soon as the test accepts one.
bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc = kProcRoot);

}  // namespace tavrind::ancestry
