/*
 * Reads per-process files under a given proc root and turns them into facts about a process:
 * parent pid and start time from `stat`, the words and program from `cmdline`, the path and owner
 * of the `exe` link, and the raw `cgroup` text. Reads of `stat`, `cmdline` and `cgroup` are
 * capped, and a cut command line keeps only its whole words. When the executable is a dynamic
 * loader, the program reported is the one the loader was told to run, found after its options.
 * `read_proc` gathers one process's facts. `walk_up` follows parent pids from a start pid, and
 * `has_ancestor_matching` uses both to test each process on the way up.
 */
#include "tavrind/ancestry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <unordered_set>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::ancestry {

namespace text = tavrin::primitives::text;

namespace {

// Counts the starting pid as well, so at most twelve processes are visited.
constexpr std::size_t kMaxWalk = 12;
// The kernel appends this to the `exe` link's target when the file has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

// For example "/proc", 42 and "stat" give "/proc/42/stat".
fs::path pid_file(const fs::path& proc, std::uint32_t pid, const char* name) {
  return proc / std::to_string(pid) / name;
}

// The stat line is the kernel's and short; the others are capped because
// the process shapes them.
constexpr std::size_t kStatCap = 4096;

// At most `cap` bytes; `cut` tells whether more followed.
struct Prefix {
  std::string bytes;
  bool cut = false;
};
// Asks for one byte more than `cap`, so a longer file shows up as more bytes than `cap`. For
// example, with a cap of 4096, 4097 bytes are read, cut back to 4096, and `cut` is set. None when
// the read fails.
std::optional<Prefix> read_prefix(const fs::path& path, std::size_t cap) {
  auto bytes = tavrin::sys::fsutil::read_file(path, {.max_bytes = cap + 1, .regular_only = true, .prefix = true});
  if (!bytes) return std::nullopt;
  Prefix out{std::move(*bytes), false};
  if (out.bytes.size() > cap) {
    out.bytes.resize(cap);
    out.cut = true;
  }
  return out;
}

// The six C-locale whitespace characters, tested without depending on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The parent pid and the start time from a stat line: the second and the
// twentieth word after the last ")" (the command name before it may hold
// ")" and blanks itself).
std::optional<StatFacts> parse_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops after twenty words, since the twentieth holds the start time. For "42 (a) b) S 7 …" the
  // rest starts after "b)", so words[0] is "S" and words[1] is the ppid 7.
  while (i < rest.size() && words.size() < 20) {
    while (i < rest.size() && is_blank(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_blank(rest[i])) ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  auto ppid = text::parse_u32(words[1]);
  if (!ppid) return std::nullopt;
  StatFacts out{*ppid, std::nullopt};
  // A missing or non-numeric twentieth word leaves the start time empty while the ppid is still
  // returned.
  if (words.size() >= 20) {
    std::uint64_t start = 0;
    const auto w = words[19];
    if (std::from_chars(w.data(), w.data() + w.size(), start).ptr == w.data() + w.size()) out.start_time = start;
  }
  return out;
}

// The part of a cut command line that holds whole words: up to its last NUL.
std::string_view whole_words(std::string_view bytes, bool cut) {
  // For example, a cut "ab\0cd" becomes "ab\0", dropping the partial "cd". A cut read with no NUL
  // in it gives nothing.
  if (!cut) return bytes;
  const auto last = bytes.rfind('\0');
  return last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
}

// The words in place, empty ones kept; a final NUL ends the last word.
std::vector<std::string_view> raw_words(std::string_view bytes) {
  std::vector<std::string_view> words;
  // For example, "a\0\0b" gives "a", "", "b". A trailing NUL adds no empty word, because `pos`
  // then passes the end.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) nul = bytes.size();
    words.push_back(bytes.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return words;
}

bool is_lib_dir(std::string_view dir) {
  // "/usr/lib" is checked as "/lib". The directory itself matches, and so does exactly one
  // non-empty level below it: "/lib/x86_64-linux-gnu" matches, while "/lib/a/b" and "/lib/" do
  // not.
  if (dir.starts_with("/usr/")) dir.remove_prefix(4);
  for (std::string_view lib : {"/lib", "/lib64", "/lib32", "/libx32"}) {
    if (dir == lib) return true;
    if (dir.starts_with(lib) && dir.size() > lib.size() + 1 && dir[lib.size()] == '/' &&
        dir.find('/', lib.size() + 1) == std::string_view::npos)
      return true;
  }
  return false;
}

bool is_loader_name(std::string_view name) {
  // For example, "ld-linux-x86-64.so.2". Any other name must be "ld-" followed by digits and dots,
  // then ".so". "ld-.so" has an empty version and is refused.
  if (name.starts_with("ld-linux")) return name.find(".so.") != std::string_view::npos;
  // ld-2.31.so
  if (!name.starts_with("ld-") || !name.ends_with(".so")) return false;
  const auto version = name.substr(3, name.size() - 6);
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

bool is_dynamic_loader(std::string_view exe) {
  const auto slash = exe.rfind('/');
  if (slash == std::string_view::npos) return false;
  return is_lib_dir(exe.substr(0, slash)) && is_loader_name(exe.substr(slash + 1));
}

// words[0] is the loader itself. For ["/lib64/ld-linux-x86-64.so.2", "--library-path", "/opt/x",
// "/usr/bin/foo"] the result is "/usr/bin/foo". An empty word does not start with "--", so it is
// returned as it stands.
std::optional<std::string_view> loader_program(std::span<const std::string_view> words) {
  static constexpr std::array<std::string_view, 7> kWithValue{"--library-path", "--inhibit-rpath", "--audit",
                                                              "--preload", "--argv0", "--glibc-hwcaps-prepend",
                                                              "--glibc-hwcaps-mask"};
  std::size_t i = 1;
  while (i < words.size()) {
    const auto w = words[i];
    if (!w.starts_with("--")) return w;
    if (w == "--inhibit-cache") {
      i += 1;
    } else if (std::find(kWithValue.begin(), kWithValue.end(), w) != kWithValue.end() && i + 1 < words.size()) {
      i += 2;
    } else {
      // A reporting mode (--list, --verify, --help, --version, --list-*),
      // an option without its value, or one ld.so refuses.
      return std::nullopt;
    }
  }
  // Only options and no program: nothing to report.
  return std::nullopt;
}

std::optional<std::string> program_word(std::string_view bytes, bool cut, std::optional<std::string_view> exe) {
  const auto whole = whole_words(bytes, cut);
  const auto words = raw_words(whole);
  // With the exe unknown, no loader check is made, and the first non-empty word is taken.
  if (exe && is_dynamic_loader(*exe)) {
    if (auto p = loader_program(words)) return text::from_utf8_lossy(*p);
    return std::nullopt;
  }
  for (const auto w : words)
    if (!w.empty()) return text::from_utf8_lossy(w);
  return std::nullopt;
}

// Unlike `raw_words`, empty words are dropped, and each word is decoded lossily.
std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> words;
  for (const auto w : raw_words(bytes))
    if (!w.empty()) words.push_back(text::from_utf8_lossy(w));
  return words;
}

std::optional<Cmdline> read_cmdline(std::uint32_t pid, const fs::path& proc, std::optional<std::string_view> exe) {
  auto read = read_prefix(pid_file(proc, pid, "cmdline"), kCmdlineCap);
  if (!read) return std::nullopt;
  Cmdline out;
  // `program_word` is given the raw bytes and the cut flag, and applies `whole_words` itself.
  out.argv = split_cmdline(whole_words(read->bytes, read->cut));
  out.cut = read->cut;
  out.program = program_word(read->bytes, read->cut, exe);
  return out;
}

std::optional<std::string> read_exe_link(std::uint32_t pid, const fs::path& proc) {
  std::error_code ec;
  fs::path target = fs::read_symlink(pid_file(proc, pid, "exe"), ec);
  if (ec) return std::nullopt;
  std::string s = text::from_utf8_lossy(target.native());
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// `stat` follows the link, so this is the owner of the executable file, not of the link.
std::optional<std::uint32_t> exe_owner_uid(std::uint32_t pid, const fs::path& proc) {
  struct stat st {};
  if (::stat(pid_file(proc, pid, "exe").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

// `at_path` tells whether the path the link names now holds the same device and inode, that is,
// the same file. `st_nlink == 0` marks an executable that has been unlinked. The path is stat'ed
// after " (deleted)" is stripped from it.
std::optional<ExeFile> read_exe_file(std::uint32_t pid, const fs::path& proc) {
  struct stat exe {};
  if (::stat(pid_file(proc, pid, "exe").c_str(), &exe) != 0) return std::nullopt;
  auto path = read_exe_link(pid, proc);
  if (!path) return std::nullopt;
  struct stat named {};
  const bool at_path =
      ::stat(path->c_str(), &named) == 0 && named.st_dev == exe.st_dev && named.st_ino == exe.st_ino;
  return ExeFile{std::move(*path), static_cast<std::uint32_t>(exe.st_uid), at_path, exe.st_nlink == 0};
}

std::optional<std::string> read_cgroup(std::uint32_t pid, const fs::path& proc) {
  auto read = read_prefix(pid_file(proc, pid, "cgroup"), kCgroupCap);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

std::optional<StatFacts> read_stat(std::uint32_t pid, const fs::path& proc) {
  auto read = read_prefix(pid_file(proc, pid, "stat"), kStatCap);
  if (!read) return std::nullopt;
  return parse_stat(read->bytes);
}

// Only `stat` is required. The exe, owner, command line and cgroup may each be missing, and a
// failed command-line read leaves those fields at their defaults.
std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc) {
  auto stat = read_stat(pid, proc);
  if (!stat) return std::nullopt;
  ProcId id;
  id.exe = read_exe_link(pid, proc);
  id.exe_uid = exe_owner_uid(pid, proc);
  if (auto cmd = read_cmdline(pid, proc, id.exe)) {
    id.argv = std::move(cmd->argv);
    id.argv_cut = cmd->cut;
    id.program = std::move(cmd->program);
  }
  id.cgroup = read_cgroup(pid, proc);
  id.ppid = stat->ppid;
  id.start_time = stat->start_time;
  return id;
}

// Unlike `read_proc`, the command line is required here, and `stat` is not read at all.
std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc) {
  FocusedProcess p;
  p.exe = read_exe_link(pid, proc);
  auto cmd = read_cmdline(pid, proc, p.exe);
  if (!cmd) return std::nullopt;
  p.argv = std::move(cmd->argv);
  p.argv_cut = cmd->cut;
  p.program = std::move(cmd->program);
  p.exe_uid = exe_owner_uid(pid, proc);
  p.cgroup = read_cgroup(pid, proc);
  p.pid = pid;
  return p;
}

// `visit` returns the next pid to go to, or none to stop. The walk also ends at pid 0 or 1, at a
// pid already seen (5→7→5 stops on the second 5), or after `kMaxWalk` visits.
void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit) {
  std::unordered_set<std::uint32_t> visited;
  std::optional<std::uint32_t> current = pid;
  for (std::size_t count = 0; count < kMaxWalk && current; ++count) {
    if (*current == 0 || *current == 1) return;
    if (!visited.insert(*current).second) return;
    current = visit(*current);
  }
}

// The starting process is tested too. The walk stops at the first process whose `stat` cannot be
// read, or at the first match.
bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc) {
  bool found = false;
  walk_up(pid, [&](std::uint32_t current) -> std::optional<std::uint32_t> {
    auto id = read_proc(current, proc);
    if (!id) return std::nullopt;
    if (test(*id)) {
      found = true;
      return std::nullopt;
    }
    return id->ppid;
  });
  return found;
}

}  // namespace tavrind::ancestry
