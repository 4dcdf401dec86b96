#include "tavrind/proc/path_lookup.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "tavrin/sys/fd.hpp"

namespace tavrind::proc {

using tavrin::sys::Fd;

namespace {

constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_NLINK;

Fd open_path(int dir, const std::string& path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  return Fd(static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how)));
}

std::optional<FoundFile> found(const Fd& fd) {
  const auto st = cached_status(fd.get(), "", kMask);
  if (!st) return std::nullopt;
  return FoundFile{FileId::of(*st), vouched_uid(*st), st->stx_mode, st->stx_nlink};
}

}  // namespace

PathLookups::PathLookups(std::chrono::milliseconds wait, std::size_t in_all, std::size_t per_owner)
    : answers_({wait, in_all, per_owner, kAnswersKept, kOwnersKept}) {}

PathAnswer PathLookups::find(std::uint32_t owner, int dir, std::string_view path, std::uint64_t resolve) {
  Key key{0, 0, 0, resolve, std::string(path)};
  if (dir != AT_FDCWD) {
    const auto st = cached_status(dir, "", STATX_INO | STATX_MNT_ID);
    if (!st) return {};
    key.mnt = st->stx_mnt_id;
    key.dev = FileId::of(*st).dev;
    key.ino = st->stx_ino;
  }
  // What the cache alone answers is kept too, for the time it cannot.
  if (const Fd fd = open_path(dir, key.path, resolve | RESOLVE_CACHED); fd.open() || errno != EAGAIN) {
    auto file = fd.open() ? found(fd) : std::nullopt;
    answers_.keep(owner, key, file);
    return {std::move(file)};
  }
  Fd base;
  if (dir != AT_FDCWD && !(base = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0))).open()) return {std::nullopt, false};
  auto work = [base = std::move(base), path = key.path, resolve]() -> std::optional<FoundFile> {
    const Fd fd = open_path(base.open() ? base.get() : AT_FDCWD, path, resolve);
    return fd.open() ? found(fd) : std::nullopt;
  };
  if (auto answer = answers_.ask(owner, key, std::move(work), Answers::Memory::Refresh)) return {std::move(*answer)};
  // A server can answer once and then hold the path for ever, having
  // since made it lead elsewhere: what it said before stands, and so does
  // that it holds the look-up now.
  const bool held = answers_.held(owner, key, kHeldAfter);
  if (auto last = answers_.last(owner, key)) return {std::move(*last), true, held};
  return {std::nullopt, false, held};
}

PathLookups& PathLookups::shared() {
  static PathLookups lookups;
  return lookups;
}

}  // namespace tavrind::proc
