#pragma once
// Whether a user's own executable could be the dynamic loader under another
// name, as its ELF header tells (proc::elf_may_load_programs), asked so
// that the file can never hold the asking thread.
//
// The header is read through the file's own file system, which a child can
// serve itself (FUSE, mounted so that root's access reaches it): an open or
// a read there waits on the child's server for as long as the server likes.
// So each file is read on a worker thread, and the caller waits for the
// answer at most `wait`. A file whose answer has not come counts as one
// that may load programs, which weighs on the processes that run it alone.
//
// At most one read is out per owner (the account whose process runs the
// file), and at most `reads_out` in all: while an owner's read is out, its
// other unanswered files count as may-load without a read. The waits one
// owner's files cost are bounded too: `wait` in a burst, earned back at
// `wait` a second; past that the caller does not wait, and the answer still
// lands for the next look. Answers are kept by file and change stamp
// (FileStamp), so a file is read once, and again only when it is rewritten;
// but only under a settled stamp (tavrin::sys::fsutil::settled_by: the
// file's last change kSettleSecs or more before the ask), as two changes
// within one tick of the file system's clock leave one stamp, and only on
// a file system where one stamp means one content (times_show_changes). On
// any other (tmpfs, where a child's stores through a shared mapping
// rewrite its file and leave the stamp as it was; btrfs, whose snapshots
// can show a removed file's stamp; a loop device's image) an answer stands
// for `brief`: long enough that the processes a pass reads share one read
// of a file they all run, short enough that a file rewritten under its
// stamp is read as it is by the next pass. A file changed lately is read
// each time it is asked, at its owner's share of the reads. Each owner's
// answers are kept apart (OffThreadAnswers).
//
// Safe to call from any thread. A worker whose read never returns keeps its
// thread and its file's descriptor, nothing of the caller's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/off_thread.hpp"

namespace tavrind::proc {

// A file's stamp (its identity, size, mode and change times, from the one
// status that gave them), with the owner as vouched_uid believes it.
using tavrin::sys::fsutil::FileStamp;

// The stamp of `path` below the directory `dir` (of `dir` itself when
// `path` is empty), by cached_status. None when it cannot be followed.
std::optional<FileStamp> cached_stamp(int dir, const char* path);

// Reads a file's ELF header. Implementations are safe for concurrent calls.
class ExeHeaderReader {
 public:
  ExeHeaderReader() = default;
  ExeHeaderReader(const ExeHeaderReader&) = delete;
  ExeHeaderReader& operator=(const ExeHeaderReader&) = delete;
  virtual ~ExeHeaderReader() = default;
  // Whether the file `file` holds (opened O_PATH) may load programs as the
  // loader does. Called on ExeHeaders' workers; may block for as long as
  // the file's file system keeps it.
  virtual bool may_load_programs(const tavrin::sys::Fd& file) const = 0;
};

// Opens the file for reading through this process's own descriptor
// (/proc/self/fd) and reads its header: elf_may_load_programs.
class RealExeHeaderReader final : public ExeHeaderReader {
 public:
  bool may_load_programs(const tavrin::sys::Fd& file) const override;
};

class ExeHeaders {
 public:
  // The longest a caller waits for one file's answer: a header on a local
  // disk comes back far sooner.
  static constexpr std::chrono::milliseconds kWait{30};
  static constexpr std::size_t kReadsOut = 32;
  // The answers kept for each owner; past this the owner's are forgotten
  // and read again.
  static constexpr std::size_t kAnswersKept = 4096;
  // How long an answer stands where a stamp cannot tell a rewrite: about
  // a pass.
  static constexpr std::chrono::milliseconds kBrief{2000};

  // `clock`, read on the asking threads, tells when a stamp has settled.
  explicit ExeHeaders(std::shared_ptr<const ExeHeaderReader> reader, std::chrono::milliseconds wait = kWait,
                      std::size_t reads_out = kReadsOut,
                      std::shared_ptr<const tavrin::sys::Clock> clock = std::make_shared<tavrin::sys::RealClock>(),
                      std::chrono::milliseconds brief = kBrief);
  ExeHeaders(const ExeHeaders&) = delete;
  ExeHeaders& operator=(const ExeHeaders&) = delete;
  ~ExeHeaders();

  // Whether the file `file` holds (opened O_PATH, with its `stamp`, taken
  // just before) may load programs, for a process of `owner`; true while
  // its answer has not come.
  bool may_load_programs(std::uint32_t owner, const FileStamp& stamp, tavrin::sys::Fd file);

  // Waits up to `within` until no read is out; false when one still is.
  bool settle(std::chrono::milliseconds within);

  // The instance every ProcRoot asks unless given another: the real reader,
  // kWait.
  static ExeHeaders& shared();

 private:
  using Answers = OffThreadAnswers<FileStamp, bool>;
  std::shared_ptr<const ExeHeaderReader> reader_;
  std::shared_ptr<const tavrin::sys::Clock> clock_;
  Answers answers_;
};

}  // namespace tavrind::proc
