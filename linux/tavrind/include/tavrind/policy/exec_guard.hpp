#pragma once
// The check a program file passes before a child may ask for it to be
// allowed: inside the child's home folder, no "..", a regular file that the
// child can read. Only an accepted file is hashed and sent to the guardian.
//
// The real probe opens the file once, as the caller, beneath the caller's
// home directory without following any symbolic link; its answers and the
// file's size and hash all come from that one descriptor, so root never
// reads a file the child could not have read, whatever the path turns into
// after the check.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/error.hpp"

namespace tavrind::policy::exec_guard {

// In the order of their values; the texts are fixed.
enum class ExecRejection { DotDot, OutsideHome, NoReadAccess, NotRegular };
std::string_view rejection_text(ExecRejection r);

// What a path is, taken without following a symbolic link.
enum class FileKind { Regular, Symlink, Fifo, Other, Directory, Unexaminable };

// How the check touches the file system. One probe serves one submission
// and is used from one thread at a time.
class ProbeExec {
 public:
  ProbeExec() = default;
  ProbeExec(const ProbeExec&) = delete;
  ProbeExec& operator=(const ProbeExec&) = delete;
  virtual ~ProbeExec() = default;

  virtual bool can_read_as_uid(const std::string& path, std::uint32_t uid) = 0;
  virtual FileKind file_kind(const std::string& path) = 0;
  // Size and SHA-256 of the file the check accepted.
  virtual tavrin::sys::SysResult<tavrin::sys::effects::Inspection> inspect(const std::string& path) = 0;
};

// Steps in order, first refusal wins: a ".." component, outside the home
// folder, not a regular file, not readable by the uid.
std::expected<void, ExecRejection> validate_exec_candidate(std::string_view path, std::string_view home,
                                                           std::uint32_t uid, ProbeExec& probe);

// Whose file-system rights the real probe takes.
struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
};
// The caller's primary group from the passwd text and every group that
// lists the caller's name in the group text; none without a passwd line.
std::optional<Credentials> credentials_for(std::string_view passwd, std::string_view group, std::uint32_t uid);

// Where a path beneath a directory ends up when opened as some user.
struct OpenedFile {
  int fd = -1;    // open for reading, or -1
  int error = 0;  // errno of the failed open
};

// Opens `home` and then `relative` beneath it with the caller's fsuid,
// fsgid and groups (on a thread of its own, which takes them by raw system
// calls and gives them back), refusing every symbolic link and any escape
// from `home`; O_NONBLOCK, so a FIFO cannot hold the call. The caller owns
// the descriptor.
OpenedFile open_beneath_as(const Credentials& who, const std::string& home, const std::string& relative);

class RealProbeExec final : public ProbeExec {
 public:
  RealProbeExec(std::string home, Credentials who) : home_(std::move(home)), who_(std::move(who)) {}
  ~RealProbeExec() override;

  bool can_read_as_uid(const std::string& path, std::uint32_t uid) override;
  FileKind file_kind(const std::string& path) override;
  tavrin::sys::SysResult<tavrin::sys::effects::Inspection> inspect(const std::string& path) override;

 private:
  // Opens the path once; later calls for the same path reuse the outcome.
  void open_once(const std::string& path);

  std::string home_;
  Credentials who_;
  std::optional<std::string> opened_path_;
  OpenedFile opened_;
  FileKind kind_ = FileKind::Unexaminable;
};

}  // namespace tavrind::policy::exec_guard
