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
  return Fd(
      ::openat(fd_.get(), PidPath(pid, name, via).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

bool ProcRoot::stat(std::uint32_t pid, std::string_view name, struct ::stat& st, bool follow, Via via) const {
  return ::fstatat(fd_.get(), PidPath(pid, name, via).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::uint32_t> owner_of(const ProcRoot& root, std::uint32_t pid) {
  struct ::stat st {};
  if (!root.stat(pid, "", st)) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

ExeHeaders& ProcRoot::exe_headers() const { return headers_ ? *headers_ : ExeHeaders::shared(); }
PathLookups& ProcRoot::path_lookups() const { return lookups_ ? *lookups_ : PathLookups::shared(); }

std::uint32_t payer_of(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner, Via via) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>", early in a file
  // the kernel writes; a process can put nothing before it but its short,
  // escaped name.
  const auto status = read_prefix(root, pid, "status", kStatCap, via);
  if (!status) return owner;
  constexpr std::string_view kUid = "\nUid:\t";
  const std::string_view text(status->bytes);
  const auto at = text.find(kUid);
  if (at == std::string_view::npos) return owner;
  const auto rest = text.substr(at + kUid.size());
  const auto real = parse_whole<std::uint32_t>(rest.substr(0, rest.find('\t')));
  return real.value_or(owner);
}

std::optional<std::string> ProcRoot::read_link(std::uint32_t pid, std::string_view name, Via via) const {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd_.get(), PidPath(pid, name, via).c_str(), buf, sizeof buf);
  // A full buffer may be a longer target cut short.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tavrind::proc
