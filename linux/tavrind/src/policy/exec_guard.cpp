#include "tavrind/policy/exec_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrind::policy::exec_guard {

namespace ll = tavrin::spine::local_limits;
namespace effects = tavrin::sys::effects;

namespace {

constexpr std::array<std::string_view, 4> kRejectionTexts{
    "the path contains '..'",
    "the file is outside your home folder",
    "you don't have read access to that file",
    "that isn't a regular file",
};

bool has_dotdot_component(std::string_view path) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
}

bool strictly_inside(std::string_view path, std::string_view home) {
  if (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/';
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISDIR(mode)) return FileKind::Directory;
  return FileKind::Other;
}

// The thread's own credentials, changed and given back by raw system calls:
// glibc's wrappers would change every thread of the daemon.
long raw_setfsuid(std::uint32_t uid) { return ::syscall(SYS_setfsuid, uid); }
long raw_setfsgid(std::uint32_t gid) { return ::syscall(SYS_setfsgid, gid); }

}  // namespace

std::string_view rejection_text(ExecRejection r) { return kRejectionTexts[static_cast<std::size_t>(r)]; }

std::expected<void, ExecRejection> validate_exec_candidate(std::string_view path, std::string_view home,
                                                           std::uint32_t uid, ProbeExec& probe) {
  if (has_dotdot_component(path)) return std::unexpected(ExecRejection::DotDot);
  if (!strictly_inside(path, home)) return std::unexpected(ExecRejection::OutsideHome);
  const std::string p(path);
  if (probe.file_kind(p) != FileKind::Regular) return std::unexpected(ExecRejection::NotRegular);
  if (!probe.can_read_as_uid(p, uid)) return std::unexpected(ExecRejection::NoReadAccess);
  return {};
}

std::optional<Credentials> credentials_for(std::string_view passwd, std::string_view group, std::uint32_t uid) {
  auto gid = ll::gid_for_uid(passwd, uid);
  auto name = ll::user_for_uid(passwd, uid);
  if (!gid || !name) return std::nullopt;
  return Credentials{uid, *gid, ll::gids_with_member(group, *name)};
}

OpenedFile open_beneath_as(const Credentials& who, const std::string& home, const std::string& relative) {
  OpenedFile out{-1, EPERM};
  // A thread of its own: the file-system ids it takes on are per thread.
  auto worker = tavrin::primitives::threads::start("file opened as its owner", [&] {
    std::vector<gid_t> saved(static_cast<std::size_t>(NGROUPS_MAX));
    const long n_saved = ::syscall(SYS_getgroups, static_cast<int>(saved.size()), saved.data());
    if (n_saved < 0) return;
    saved.resize(static_cast<std::size_t>(n_saved));
    const auto old_fsgid = static_cast<std::uint32_t>(raw_setfsgid(static_cast<std::uint32_t>(-1)));
    const auto old_fsuid = static_cast<std::uint32_t>(raw_setfsuid(static_cast<std::uint32_t>(-1)));

    std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    bool switched = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
    if (switched) {
      raw_setfsgid(who.gid);
      raw_setfsuid(who.uid);
      // Both calls answer with the previous value; asking again shows
      // whether the change took.
      switched = static_cast<std::uint32_t>(raw_setfsgid(static_cast<std::uint32_t>(-1))) == who.gid &&
                 static_cast<std::uint32_t>(raw_setfsuid(static_cast<std::uint32_t>(-1))) == who.uid;
    }
    if (switched) {
      const int dir = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        out.error = errno;
      } else {
        auto fd = tavrin::sys::fsutil::open_without_links(relative, dir, true);
        if (!fd) out.error = fd.error();
        else out = OpenedFile{fd->release(), 0};
        ::close(dir);
      }
    }
    raw_setfsuid(old_fsuid);
    raw_setfsgid(old_fsgid);
    (void)::syscall(SYS_setgroups, saved.size(), saved.data());
  });
  if (!worker) return OpenedFile{-1, EAGAIN};
  worker->join();
  return out;
}

RealProbeExec::~RealProbeExec() {
  if (opened_.fd >= 0) ::close(opened_.fd);
}

void RealProbeExec::open_once(const std::string& path) {
  if (opened_path_ == path) return;
  if (opened_.fd >= 0) ::close(opened_.fd);
  opened_path_ = path;
  opened_ = OpenedFile{};
  kind_ = FileKind::Unexaminable;

  std::string_view home = home_;
  if (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (!strictly_inside(path, home)) return;
  std::string_view rel = std::string_view(path).substr(home.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  opened_ = open_beneath_as(who_, home_, rel.empty() ? std::string(".") : std::string(rel));
  if (opened_.fd >= 0) {
    struct stat st {};
    if (::fstat(opened_.fd, &st) == 0) kind_ = kind_of(st.st_mode);
    return;
  }
  switch (opened_.error) {
    case ELOOP: kind_ = FileKind::Symlink; break;
    // Not the caller's to look at: the kind is not known, the access is
    // what refuses it.
    case EACCES:
    case EPERM: kind_ = FileKind::Regular; break;
    case ENXIO: kind_ = FileKind::Other; break;
    default: kind_ = FileKind::Unexaminable; break;
  }
}

FileKind RealProbeExec::file_kind(const std::string& path) {
  open_once(path);
  return kind_;
}

bool RealProbeExec::can_read_as_uid(const std::string& path, std::uint32_t uid) {
  open_once(path);
  return uid == who_.uid && opened_.fd >= 0;
}

tavrin::sys::SysResult<effects::Inspection> RealProbeExec::inspect(const std::string& path) {
  open_once(path);
  if (opened_.fd < 0 || kind_ != FileKind::Regular)
    return std::unexpected(tavrin::sys::SysError::io("the file was not opened"));
  if (::lseek(opened_.fd, 0, SEEK_SET) != 0) return std::unexpected(tavrin::sys::SysError::io("the file cannot be read again"));
  return effects::inspect_fd(opened_.fd);
}

}  // namespace tavrind::policy::exec_guard
