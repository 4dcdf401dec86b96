/*
 * Decides whether a process is an interpreter running any of a given list of files as a script.
 * read_scripts first checks the executable's last path component against a fixed interpreter list.
 * It then resolves the first non-option argument from the process's root or working directory
 * under the proc root, and separately scans the process's open descriptors for the listed files.
 * The results land in a Scripts record that runs() consults per file. A lookup the resolver
 * reports as held marks the record unknown, and runs() then answers true for every file.
 */
#include "tavrind/script_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tavrin/sys/fd.hpp"
#include "tavrind/path_lookup.hpp"

namespace tavrind::script_file {

namespace {

// Base names are matched after is_interpreter strips trailing digits and dots, so one entry covers
// every versioned name.
constexpr std::array<std::string_view, 30> kInterpreters = {
    "sh",     "ash",  "dash", "bash", "zsh",  "ksh",  "mksh",  "pdksh", "yash",  "posh",
    "fish",   "csh",  "tcsh", "rc",   "perl", "python", "pypy", "ruby", "node", "nodejs",
    "php",    "lua",  "luajit", "tclsh", "wish", "expect", "awk", "gawk", "mawk", "nawk"};

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  // With no slash the whole path is the name; a trailing slash yields an empty name, which matches
  // no interpreter.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "<pid>/<rest>" under the proc root, or "<pid>/task/<via>/<rest>".
std::string under_pid(std::uint32_t pid, std::string_view rest, ancestry::Via via) {
  std::string out = std::to_string(pid);
  // A via of 0 means the process itself, and any other value selects a thread under task/: pid 42,
  // via 7, rest "cwd" gives "42/task/7/cwd".
  if (via != 0) out += "/task/" + std::to_string(via);
  if (!rest.empty()) {
    out += '/';
    out += rest;
  }
  return out;
}

bool all_digits(std::string_view s) {
  // An empty string is not all digits, so "/dev/fd/" alone names no descriptor.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The descriptor a word names as the process's own ("/proc/self/fd/3",
// "/dev/fd/3", "/dev/stdin"), by number.
std::optional<std::string_view> own_descriptor(std::string_view word) {
  // "/dev/fd/3" yields "3", while "/dev/fd/3x" or "/proc/self/fd/" yield nothing.
  for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"})
    if (word.starts_with(prefix) && all_digits(word.substr(prefix.size()))) return word.substr(prefix.size());
  if (word == "/dev/stdin") return "0";
  return std::nullopt;
}

// The file below `dir` (`dir` itself with an empty `path`), links followed,
// when it is a regular one: by ancestry::cached_status, so that a file
// system the child serves is never asked.
std::optional<ancestry::FileId> regular_file(int dir, const char* path) {
  const auto st = ancestry::cached_status(dir, path, STATX_TYPE | STATX_INO);
  if (!st || !S_ISREG(st->stx_mode)) return std::nullopt;
  return ancestry::FileId::of(*st);
}

// `rest` below the directory `dir`, no magic link followed, within `dir`
// as the root when `in_root`, looked up for `owner` (PathLookups).
std::optional<ancestry::FileId> resolve_below(const ancestry::ProcRoot& root, std::uint32_t owner, int dir,
                                              std::string_view rest, bool in_root, bool* unknown) {
  // An empty rest stands for the directory itself as ".". Magic links such as proc fd entries are
  // refused, and RESOLVE_IN_ROOT keeps an absolute word's ".." and symlinks inside the process's
  // root.
  const auto answer = root.path_lookups().find(owner, dir, rest.empty() ? std::string_view(".") : rest,
                                               RESOLVE_NO_MAGICLINKS | (in_root ? RESOLVE_IN_ROOT : 0));
  // A held answer leaves the file undecided, so the caller's flag is raised; unknown may be null
  // when the caller does not need it.
  if (answer.held && unknown) *unknown = true;
  if (!answer.file || !S_ISREG(answer.file->mode)) return std::nullopt;
  return answer.file->id;
}

}  // namespace

bool is_interpreter(std::string_view exe) {
  auto name = last_component(exe);
  // "python3.11" becomes "python" and "gawk5" becomes "gawk"; a name made only of digits and dots
  // becomes empty and matches nothing.
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.'))
    name.remove_suffix(1);
  return std::find(kInterpreters.begin(), kInterpreters.end(), name) != kInterpreters.end();
}

std::vector<std::string_view> script_words(std::span<const std::string> argv) {
  std::vector<std::string_view> out;
  // Only argv[1] is taken, or argv[2] when argv[1] is empty or an option; after one option,
  // argv[2] is taken even if it is that option's value.
  if (argv.size() < 2) return out;
  const std::string_view first = argv[1];
  if (!first.empty() && first.front() != '-') {
    out.push_back(first);
  } else if (argv.size() > 2 && !argv[2].empty() && argv[2].front() != '-') {
    out.push_back(argv[2]);
  }
  return out;
}

std::optional<ancestry::FileId> resolve_word(const ancestry::ProcRoot& root, std::uint32_t pid, std::string_view word,
                                             ancestry::Via via, bool* unknown) {
  // A negative proc root descriptor resolves nothing.
  if (word.empty() || root.fd() < 0) return std::nullopt;
  if (const auto fd = own_descriptor(word)) {
    // The process's own descriptor: the one magic link followed, to the
    // file it holds open.
    const auto path = under_pid(pid, std::string("fd/") + std::string(*fd), via);
    return regular_file(root.fd(), path.c_str());
  }
  const bool absolute = word.front() == '/';
  // An absolute word resolves from the process's root link and a relative one from its cwd link,
  // both opened as O_PATH directories under the proc root.
  const auto base_path = under_pid(pid, absolute ? "root" : "cwd", via);
  tavrin::sys::Fd base(::openat(root.fd(), base_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.open()) return std::nullopt;
  // Leading slashes are dropped so the rest is relative to the root directory; "///" becomes
  // empty, which names the root itself, a directory, so nothing regular is found.
  if (absolute) word.remove_prefix(word.find_first_not_of('/') == std::string_view::npos ? word.size()
                                                                                           : word.find_first_not_of('/'));
  // When the process's owner is unknown, the lookup falls back to uid 0.
  return resolve_below(root, ancestry::owner_of(root, pid).value_or(0), base.get(), word, absolute, unknown);
}

std::vector<bool> held_open(const ancestry::ProcRoot& root, std::uint32_t pid, std::span<const ancestry::FileId> files,
                            ancestry::Via via) {
  // There is one flag per file, in the same order as files; every flag stays false when the fd
  // directory cannot be opened.
  std::vector<bool> held(files.size(), false);
  if (files.empty() || root.fd() < 0) return held;
  const auto dir_path = under_pid(pid, "fd", via);
  const int dir = ::openat(root.fd(), dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return held;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return held;
  }
  std::size_t checked = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips ".", ".." and any other non-numeric entry.
    if (!all_digits(e->d_name)) continue;
    // Past kOpenFilesChecked numeric entries the scan stops and marks every file as held, so a
    // process with very many descriptors counts as running all of them.
    if (++checked > kOpenFilesChecked) {
      held.assign(files.size(), true);
      break;
    }
    // Followed to the open file itself, which is never opened here.
    const auto id = regular_file(dir, e->d_name);
    if (!id) continue;
    // Several listed files can share one id, so each match is marked rather than stopping at the
    // first.
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i] == *id) held[i] = true;
  }
  ::closedir(d);
  return held;
}

bool Scripts::runs(std::size_t i, const ancestry::FileId& file) const {
  if (!interpreter) return false;
  // An undecided lookup, or an open descriptor on the i-th file, counts as running it; an i beyond
  // held is not read.
  if (unknown || (i < held.size() && held[i])) return true;
  return std::find(named.begin(), named.end(), file) != named.end();
}

Scripts read_scripts(const ancestry::ProcRoot& root, std::uint32_t pid, const std::optional<std::string>& exe,
                     std::span<const std::string> argv, std::span<const ancestry::FileId> files,
                     ancestry::Via via) {
  Scripts out;
  // No files, no known executable or a non-interpreter yields a record whose runs() always answers
  // false.
  if (files.empty() || !exe || !is_interpreter(*exe)) return out;
  out.interpreter = true;
  for (const auto word : script_words(argv))
    if (auto id = resolve_word(root, pid, word, via, &out.unknown)) out.named.push_back(*id);
  // Descriptors are scanned even when a script word resolved, since the interpreter may hold other
  // listed files open.
  out.held = held_open(root, pid, files, via);
  return out;
}

}  // namespace tavrind::script_file
