/*
 * Builds file stamps from cached statx results and decides whether an executable file may load
 * other programs, remembering answers per owner and stamp. may_load_programs chooses how long an
 * answer may be kept: not at all while the stamp is unsettled, reused when the file's mount makes
 * its times show changes, briefly otherwise. The header read runs as work inside answers_, and
 * every missing answer counts as true.
 */
#include "tavrind/proc/exe_headers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "tavrin/sys/fsutil.hpp"
#include "tavrind/proc/files.hpp"

namespace tavrind::proc {

using tavrin::sys::Fd;

// Returns nullopt when the status cannot be had; uid comes through vouched_uid, not straight from
// stx_uid.
std::optional<FileStamp> cached_stamp(int dir, const char* path) {
  const auto st =
      cached_status(dir, path, STATX_INO | STATX_UID | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME);
  if (!st) return std::nullopt;
  const auto& stx = *st;
  FileStamp out;
  const auto file = FileId::of(stx);
  out.dev = file.dev;
  out.ino = file.ino;
  out.size = stx.stx_size;
  out.mode = stx.stx_mode;
  out.mtime_sec = stx.stx_mtime.tv_sec;
  out.mtime_nsec = stx.stx_mtime.tv_nsec;
  out.ctime_sec = stx.stx_ctime.tv_sec;
  out.ctime_nsec = stx.stx_ctime.tv_nsec;
  out.uid = vouched_uid(stx);
  return out;
}

bool RealExeHeaderReader::may_load_programs(const Fd& file) const {
  const std::string own = "/proc/self/fd/" + std::to_string(file.get());
  // Reopening through /proc/self/fd gives a new open file description, so this read has its own
  // offset, apart from the caller's.
  const Fd fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // If the reopen fails, the answer leans to true: the file is taken as able to load programs.
  if (!fd.open()) return true;
  return elf_may_load_programs(fd.get());
}

ExeHeaders::ExeHeaders(std::shared_ptr<const ExeHeaderReader> reader, std::chrono::milliseconds wait,
                       std::size_t reads_out, std::shared_ptr<const tavrin::sys::Clock> clock,
                       std::chrono::milliseconds brief)
    : reader_(std::move(reader)), clock_(std::move(clock)), answers_({wait, reads_out, 1, kAnswersKept, 64, brief}) {}

ExeHeaders::~ExeHeaders() = default;

namespace {

// Whether the file's stamp changes with its bytes (times_show_changes, by
// its mount).
bool stamp_shows_changes(const Fd& file) {
  const auto st = cached_status(file.get(), "", STATX_MNT_ID);
  return st && times_show_changes(*st);
}

}  // namespace

bool ExeHeaders::may_load_programs(std::uint32_t owner, const FileStamp& stamp, Fd file) {
  // Whole seconds: a stamp is taken as settled no sooner than it is.
  const bool settled = stamp.settled_at({static_cast<std::int64_t>(clock_->now_utc()), 0});
  const auto memory = !settled                     ? Answers::Memory::None
                      : stamp_shows_changes(file) ? Answers::Memory::Reuse
                                                  : Answers::Memory::Brief;
  // The reader is held by the work, which may outlive this.
  auto work = [reader = reader_, file = std::move(file)] { return reader->may_load_programs(file); };
  // An empty result, such as no answer within the wait, also counts as true.
  return answers_.ask(owner, stamp, std::move(work), memory).value_or(true);
}

bool ExeHeaders::settle(std::chrono::milliseconds within) { return answers_.settle(within); }

ExeHeaders& ExeHeaders::shared() {
  // Built on first call, and the language makes that first build thread-safe.
  static ExeHeaders headers(std::make_shared<RealExeHeaderReader>());
  return headers;
}

}  // namespace tavrind::proc
