/*
 * Reads per-process facts through a descriptor held open on the proc root, so every open, stat and
 * link read resolves relative to that directory. Paths come from PidPath, naming a process's
 * directory or, with a nonzero via, one of its threads under task. Status parsing reads at most
 * kStatCap bytes and picks fields by their line key. read_status needs the state, the tracer and
 * both uids, while payer_of settles for the real uid and falls back to the owner it is given.
 * Header and path-lookup caches come from this instance when set, else the shared ones.
 */
#include "tavrind/proc/proc_root.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrind/proc/exe_headers.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "reading.hpp"

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

ProcRoot::ProcRoot(const fs::path& proc)
    : path_(proc), fd_(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Fd ProcRoot::open(std::uint32_t pid, std::string_view name, Via via) const {
  // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps the open from waiting.
  return Fd(
      ::openat(fd_.get(), PidPath(pid, name, via).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

bool ProcRoot::stat(std::uint32_t pid, std::string_view name, struct ::stat& st, bool follow, Via via) const {
  return ::fstatat(fd_.get(), PidPath(pid, name, via).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::uint32_t> owner_of(const ProcRoot& root, std::uint32_t pid) {
  struct ::stat st {};
  // An empty name makes PidPath "<pid>", so this is the owner of the process directory itself.
  if (!root.stat(pid, "", st)) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

ExeHeaders& ProcRoot::exe_headers() const { return headers_ ? *headers_ : ExeHeaders::shared(); }
PathLookups& ProcRoot::path_lookups() const { return lookups_ ? *lookups_ : PathLookups::shared(); }

namespace {

// The text after "\n<key>:\t" up to its line's end in a status file: early
// lines of a file the kernel writes, before which a process can put
// nothing but its short name, escaped so that it holds no line break.
std::optional<std::string_view> status_field(std::string_view text, std::string_view key) {
  // For key "Uid" this seeks "\nUid:\t", so only a match at a line's start counts.
  const std::string wanted = "\n" + std::string(key) + ":\t";
  const auto at = text.find(wanted);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(at + wanted.size());
  return rest.substr(0, rest.find('\n'));
}

// The real and effective uids of a "Uid:" line ("<real>\t<effective>\t<saved>\t<file system>").
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> status_uids(std::string_view line) {
  const auto tab = line.find('\t');
  // A line with no tab yields neither uid. For "1000\t0\t0\t0", real is 1000 and effective is 0.
  if (tab == std::string_view::npos) return {};
  const auto real = parse_whole<std::uint32_t>(line.substr(0, tab));
  const auto rest = line.substr(tab + 1);
  return {real, parse_whole<std::uint32_t>(rest.substr(0, rest.find('\t')))};
}

}  // namespace

std::optional<StatusFacts> read_status(const ProcRoot& root, std::uint32_t pid, Via via) {
  // A cut file is still parsed; a field past kStatCap is simply not found.
  const auto status = read_prefix(root, pid, "status", kStatCap, via);
  if (!status) return std::nullopt;
  const auto state = status_field(status->bytes, "State"), tracer = status_field(status->bytes, "TracerPid"),
             uids = status_field(status->bytes, "Uid");
  if (!state || state->empty() || !tracer || !uids) return std::nullopt;
  const auto [real, effective] = status_uids(*uids);
  const auto traced_by = parse_whole<std::uint32_t>(*tracer);
  // Every field must parse whole, or there are no facts at all.
  if (!real || !effective || !traced_by) return std::nullopt;
  return StatusFacts{*real, *effective, state->front(), *traced_by};
}

std::uint32_t payer_of(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner, Via via) {
  const auto status = read_prefix(root, pid, "status", kStatCap, via);
  const auto uids = status ? status_field(status->bytes, "Uid") : std::nullopt;
  // An unreadable file, a missing line or an unparsable real uid each yield owner.
  return uids ? status_uids(*uids).first.value_or(owner) : owner;
}

std::optional<std::string> ProcRoot::read_link(std::uint32_t pid, std::string_view name, Via via) const {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd_.get(), PidPath(pid, name, via).c_str(), buf, sizeof buf);
  // A full buffer may be a longer target cut short.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tavrind::proc
