#pragma once
// The file routines shared by every store and file-writing adapter.
//
// Persistent files are replaced whole: the content goes to a temporary
// sibling, which is flushed and renamed over the target, so a reader sees
// the old or the new content and never a mixture. Failures are
// SysError::Io with the message "{label}: {cause}", the cause of an
// operating-system failure being "<strerror> (os error N)".
//
// Within one process, writes that go through the same temporary file (one
// target, or two targets that differ only in their extension) are run one
// after the other, so two writers never share a temporary file. Temporary
// files are opened without following a symbolic link at their path.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrin::sys::fsutil {

namespace fs = std::filesystem;

// SysError::Io "{label}: {strerror} (os error {errno})".
SysError io_err(std::string_view label, int os_errno);
// The same from an error code (its own message when it is no OS error).
SysError io_err(std::string_view label, const std::error_code& ec);
// "<strerror> (os error N)" for an OS error code, else the code's message.
std::string error_text(const std::error_code& ec);
// SysError::Io "{label}: {detail}" for failures that are not the OS's.
SysError io_err_text(std::string_view label, std::string_view detail);

// False for the root directory and the empty path; a one-component relative
// name has the empty parent (the current directory), which counts.
bool has_parent(const fs::path& target);
// The target with its extension replaced by "tmp": a.json -> a.tmp,
// archive.tar.gz -> archive.tar.tmp, plan -> plan.tmp.
fs::path tmp_path(const fs::path& target);
// The target's full name followed by ".tmp": a.json -> a.json.tmp.
fs::path side_tmp_path(const fs::path& target);

// Holds the process-wide write turn of one path (normally a temporary file's
// path) until destroyed. Writers of the same path wait for each other.
class WriteTurn {
 public:
  explicit WriteTurn(const fs::path& path);
  ~WriteTurn();
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  struct Entry;

 private:
  std::string key_;
  Entry* entry_;
};

// Modes of what the writers create, whatever the process umask is.
inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` and its missing ancestors, each new one with exactly `mode`
// (existing directories are left as they are). Label "create_dir_all".
SysResult<void> create_dirs(const fs::path& dir, mode_t mode = kDirMode);

// The words an atomic write puts before the cause of a failed step; the
// machine key has its own.
struct WriteLabels {
  std::string_view no_parent = "path has no parent";  // the whole message
  std::string_view create_dir = "create_dir_all";
  std::string_view create_tmp = "create tmp";
  std::string_view chmod_tmp = "chmod tmp";
  std::string_view write_tmp = "write tmp";
  std::string_view fsync_tmp = "fsync tmp";
  std::string_view rename = "rename";
  std::string_view fsync_dir = "fsync dir";
};

struct AtomicOptions {
  mode_t mode = kFileMode;     // the target's mode, set on the temporary file before anything is written
  mode_t dir_mode = kDirMode;  // for directories created on the way
  std::optional<fs::path> tmp = std::nullopt;  // default: tmp_path(target)
  WriteLabels labels = {};
};

// Creates the parent directories, writes the content to tmp_path(target)
// (truncated when present, set to exactly `mode` before the content goes
// in), fsyncs it, closes it, renames it over the target and fsyncs the
// directory, so that a power loss keeps either the old or the new file.
// Labels: "create_dir_all", "create tmp", "chmod tmp", "write tmp",
// "fsync tmp", "rename", "fsync dir"; a parentless target gives "path has no
// parent". A failure after the temporary file was opened leaves it in place.
SysResult<void> atomic_write(const fs::path& target, std::string_view content, const AtomicOptions& options = {});

// Takes each piece of a file as it is read; a piece is valid only during
// the call.
using ChunkSink = std::function<void(std::string_view piece)>;
// Produces a file's content piece by piece into the sink it is given.
using ContentFill = std::function<SysResult<void>(const ChunkSink& put)>;
// atomic_write with content that need not be held whole: `fill` writes it
// piece by piece. An error from `fill` abandons the write: the temporary
// file is removed, the target stays as it was, and the error is the
// result. Otherwise the same steps, labels and failures as atomic_write.
SysResult<void> atomic_write_from(const fs::path& target, const ContentFill& fill,
                                  const AtomicOptions& options = {});

// The lighter replacement used for files that other programs also write
// (pairing, state, adjust, pair-token and limits files): creates the parent
// directories, writes side_tmp_path(target) without a flush and renames it
// over the target. The temporary file is set to exactly the mode (0644
// unless one is given) before anything is written, so a private file is
// never readable by others, not even for an instant. Labels as
// atomic_write, plus "chmod tmp". With remove_tmp_on_failure, a failed write
// or rename removes the temporary file (ignoring the outcome).
//
// With unique_tmp, the temporary file is instead a fresh sibling
// "<name>.<random>.tmp" created with O_EXCL and without following links, so
// writers in different processes never share one and never write through a
// planted link; the last rename wins. Such a temporary file is removed on
// every failure, whatever remove_tmp_on_failure says.
struct ReplaceOptions {
  std::optional<mode_t> mode = std::nullopt;  // none: kFileMode
  bool remove_tmp_on_failure = false;
  bool unique_tmp = false;
  mode_t dir_mode = kDirMode;
  bool parent_ready = false;  // the caller has made the target's directory: not looked at again
};
SysResult<void> replace_file(const fs::path& target, std::string_view content, ReplaceOptions options = {});

// Writes the target in place (created when missing, truncated), without a
// temporary file and without creating directories. With a mode, the file is
// set to exactly that mode (a created one has it from the start); without
// one, a created file gets exactly 0644 and an existing one keeps its mode.
// Labels: "open", "chmod", "write".
SysResult<void> write_in_place(const fs::path& target, std::string_view content,
                               std::optional<mode_t> mode = std::nullopt);

// The largest file any reader here takes whole into memory.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 30;  // 1 GiB

struct ReadOptions {
  std::uint64_t max_bytes = kMaxReadBytes;
  // Refuse a symbolic link at the path (ELOOP) and anything but a regular
  // file ("not a regular file"); a FIFO cannot stall the open.
  bool regular_only = false;
  // Refuse anything but a regular file, following a symbolic link at the
  // path to it: a FIFO or a device in a file's place is "not a regular
  // file" at once and cannot stall the open or the read, a directory is
  // EISDIR as reading it is, and a link to a file still reads.
  bool regular_file = false;
  // Refuse a symbolic link in any component of the path, not only the last
  // (ELOOP): opened through open_without_links.
  bool no_links = false;
  // The bytes are secret: every buffer that held them is wiped.
  bool secret = false;
  // Take the first max_bytes and stop, never asking for more, instead of
  // refusing a longer file: for files whose writer is not trusted to keep
  // them small (a process's command line).
  bool prefix = false;
};

struct ReadError {
  enum class Kind { Os, NotRegular, TooLarge, NoMemory };
  Kind kind = Kind::Os;
  int os_errno = 0;
  std::uint64_t limit = 0;  // TooLarge: the limit that was passed
  bool missing() const { return kind == Kind::Os && os_errno == ENOENT; }
  // "<strerror> (os error N)", "not a regular file", "file is larger than N
  // bytes", "not enough memory to read the file".
  std::string to_string() const;
};

// Opens `path` read-only without following a symbolic link in any of its
// components (a "magic" /proc link included); a relative path is taken from
// `dir`, and with `beneath` nothing outside `dir` is reached either. The
// open is non-blocking and takes no controlling terminal, so a FIFO or a
// device at the path cannot hold the call; what the descriptor is, is the
// caller's to check with fstat before reading. The descriptor is
// close-on-exec. The errno on failure: ELOOP for a link, EXDEV for an
// escape from `dir`.
std::expected<Fd, int> open_without_links(const fs::path& path, int dir = AT_FDCWD, bool beneath = false);

// The whole file, read through one descriptor: the one reader of files of
// the system layer. A file larger than the limit is refused before
// anything is read (and also when it grows past it while read).
std::expected<std::string, ReadError> read_file(const fs::path& path, const ReadOptions& options = {});
// The same from a descriptor already open for reading, from its current
// offset; the descriptor stays open. regular_only and regular_file refuse
// anything but a regular file.
std::expected<std::string, ReadError> read_fd(int fd, const ReadOptions& options = {});

// The same reads without holding the file: every piece goes to `sink`
// through one fixed buffer, so memory stays small whatever the file's
// size. Same checks and errors as read_file and read_fd (never NoMemory);
// the result is the number of bytes read.
std::expected<std::uint64_t, ReadError> read_file_chunks(const fs::path& path, const ReadOptions& options,
                                                         const ChunkSink& sink);
std::expected<std::uint64_t, ReadError> read_chunks(int fd, const ReadOptions& options, const ChunkSink& sink);

// The whole file as UTF-8 text; nothing when it does not exist. Any other
// failure, invalid UTF-8 and a file over kMaxReadBytes included, is labelled
// "read".
SysResult<std::optional<std::string>> read_opt(const fs::path& path);

// What stat says of a file, following links: which file it is, its size,
// mode and change times. Equal stamps mean an unchanged file unless it
// changed twice within one tick of the file system's clock; `settled` says
// that its last change was at least kSettleSecs before the stamp was taken
// (settled_by), which rules that out. A cache keeps what it made of a file
// only under a settled stamp.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  // The owner, as far as the stamp's taker believes it (file_stamp: as
  // stat shows it).
  std::uint32_t uid = 0;
  // Seconds and nanoseconds apart, as the file system keeps them: one
  // count of nanoseconds would overflow past 2262.
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  bool settled = false;
  auto key() const { return std::tie(dev, ino, size, mode, uid, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec); }
  // Whether its change times had settled by `now` (settled_by), so that
  // no change within one tick of the file system's clock hides behind it.
  bool settled_at(clock::Reading now) const;
  // The same file, unchanged: equal, ordered, `settled` aside.
  bool same_as(const FileStamp& o) const { return key() == o.key(); }
  friend bool operator==(const FileStamp& a, const FileStamp& b) { return a.same_as(b); }
  friend auto operator<=>(const FileStamp& a, const FileStamp& b) { return a.key() <=> b.key(); }
};
inline constexpr std::int64_t kSettleSecs = 2;
// Whether a change at `change` had settled by `now` (wall-clock readings):
// it was kSettleSecs or more before, so that any change since shows in the
// file's change times. A change ahead of `now` (the clock was set back)
// has not settled.
constexpr bool settled_by(clock::Reading change, clock::Reading now) {
  const std::int64_t edge = now.secs - kSettleSecs;
  return change.secs < edge || (change.secs == edge && change.nanos <= now.nanos);
}
inline bool FileStamp::settled_at(clock::Reading now) const {
  return settled_by({mtime_sec, mtime_nsec}, now) && settled_by({ctime_sec, ctime_nsec}, now);
}
// Nothing when stat fails.
std::optional<FileStamp> file_stamp(const fs::path& path);
// True when `earlier` was settled and `now` shows the same file unchanged:
// what was made of the file then still holds.
inline bool still_holds(const std::optional<FileStamp>& earlier, const std::optional<FileStamp>& now) {
  return earlier && now && earlier->settled && earlier->same_as(*now);
}

// A file asked for again and again (the user database on every pass): its
// text is read again only when its stamp shows a change, so an unchanged
// file costs one stat.
class StampedText {
 public:
  // The whole file as read_file gives it; nothing when it cannot be read.
  const std::optional<std::string>& read(const fs::path& path);

 private:
  fs::path path_;
  std::optional<FileStamp> stamp_;
  std::optional<std::string> text_;
};

// Every byte as two lower-case hexadecimal digits: {0x00, 0xAB, 0x7F} ->
// "00ab7f".
std::string hex_bytes(std::span<const std::uint8_t> bytes);
std::string hex_bytes(std::string_view bytes);

// The record as compact JSON (declaration order, no trailing newline),
// written with atomic_write. A record that cannot be serialised is
// "serialize".
template <class T>
SysResult<void> write_json(const fs::path& target, const T& record) {
  primitives::json::Ordered v = primitives::json::write(record);
  if (!primitives::json::all_strings_utf8(v)) return std::unexpected(io_err_text("serialize", "invalid UTF-8 in a string"));
  return atomic_write(target, primitives::json::dump(v));
}

// read_opt followed by a strict parse of one record of type T; a parse
// failure (syntax, type, missing field, trailing value, empty file) is
// labelled "parse".
template <class T>
SysResult<std::optional<T>> read_json(const fs::path& path) {
  auto text = read_opt(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>{};
  auto rec = primitives::json::from_text<T>(**text);
  if (!rec) return std::unexpected(io_err_text("parse", rec.error().message));
  return std::optional<T>(std::move(*rec));
}

}  // namespace tavrin::sys::fsutil
