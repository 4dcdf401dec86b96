#include "tavrind/ancestry.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/approved.hpp"

namespace tavrind::ancestry {

namespace text = tavrin::primitives::text;

namespace {

constexpr std::size_t kMaxWalk = 12;
constexpr std::string_view kDeleted = " (deleted)";

fs::path pid_file(const fs::path& proc, std::uint32_t pid, const char* name) {
  return proc / std::to_string(pid) / name;
}

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = tavrin::sys::effects::read_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The parent pid from a stat line: the second word after the last ")" (the
// command name before it may hold ")" and blanks itself).
std::optional<std::uint32_t> ppid_of_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < rest.size() && words.size() < 2) {
    while (i < rest.size() && is_blank(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_blank(rest[i])) ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return text::parse_u32(words[1]);
}

}  // namespace

std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) nul = bytes.size();
    if (nul > pos) words.push_back(text::from_utf8_lossy(bytes.substr(pos, nul - pos)));
    pos = nul + 1;
  }
  return words;
}

std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid, const fs::path& proc) {
  auto bytes = read_file(pid_file(proc, pid, "cmdline"));
  if (!bytes) return std::nullopt;
  return split_cmdline(*bytes);
}

std::optional<std::string> read_exe_link(std::uint32_t pid, const fs::path& proc) {
  std::error_code ec;
  fs::path target = fs::read_symlink(pid_file(proc, pid, "exe"), ec);
  if (ec) return std::nullopt;
  std::string s = text::from_utf8_lossy(target.native());
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

std::optional<std::uint32_t> exe_owner_uid(std::uint32_t pid, const fs::path& proc) {
  struct stat st {};
  if (::stat(pid_file(proc, pid, "exe").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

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
  return read_file(pid_file(proc, pid, "cgroup"));
}

std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc) {
  auto stat = read_file(pid_file(proc, pid, "stat"));
  if (!stat) return std::nullopt;
  auto ppid = ppid_of_stat(*stat);
  if (!ppid) return std::nullopt;
  ProcId id;
  id.exe = read_exe_link(pid, proc);
  id.exe_uid = exe_owner_uid(pid, proc);
  id.argv = read_cmdline(pid, proc).value_or(std::vector<std::string>{});
  id.cgroup = read_cgroup(pid, proc);
  id.ppid = *ppid;
  return id;
}

std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc) {
  auto argv = read_cmdline(pid, proc);
  if (!argv) return std::nullopt;
  FocusedProcess p;
  p.argv = std::move(*argv);
  p.exe = read_exe_link(pid, proc);
  p.exe_uid = exe_owner_uid(pid, proc);
  p.cgroup = read_cgroup(pid, proc);
  p.pid = pid;
  return p;
}

bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = pid;
  for (std::size_t count = 0; count < kMaxWalk;) {
    if (current == 0 || current == 1) return false;
    if (!visited.insert(current).second) return false;
    auto id = read_proc(current, proc);
    if (!id) return false;
    if (test(*id)) return true;
    ++count;
    current = id->ppid;
  }
  return false;
}

}  // namespace tavrind::ancestry
