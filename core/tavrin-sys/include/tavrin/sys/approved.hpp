#pragma once
// The approved-program store and the fapolicyd trust database.
//
// An approved program is kept as its own copy, addressed only by the SHA-256
// of its bytes: <root>/approved/<hash>/run (mode 0500, immutable), with a
// desktop launcher at <root>/applications/<hash>.desktop. A copy holds
// exactly the bytes whose hash was approved: the source is read through a
// descriptor opened with no symbolic link in any component of its path,
// which must be a regular file; those bytes are hashed, written, and the
// written copy is hashed again before it is kept.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::sys::effects {

// What travels with a program into the store. The real store reads only
// `name`.
struct AdmitMeta {
  std::string name;
  std::optional<std::string> origin;
  std::uint64_t size = 0;
};

struct Inspection {
  std::string hash;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const Inspection&, const Inspection&) = default;
};

class ApprovedExecStore {
 public:
  virtual ~ApprovedExecStore() = default;
  virtual SysResult<Inspection> inspect(const fs::path& file) const = 0;
  virtual SysResult<bool> contains(std::string_view hash) const = 0;
  virtual SysResult<void> admit(const fs::path& source, std::string_view expected_hash,
                                const AdmitMeta& meta) const = 0;
  virtual SysResult<void> launcher(std::string_view hash, std::string_view name) const = 0;
};

class TrustDb {
 public:
  virtual ~TrustDb() = default;
  virtual SysResult<void> trust_hash(std::string_view hash) const = 0;
};

// Refuses a name that is empty, longer than 128 bytes, contains "/" or "..",
// or a control character (U+0000..U+001F, U+007F..U+009F), or is not UTF-8.
bool validate_display_name(std::string_view name);
// Doubles every backslash, then deletes every LF and CR.
std::string desktop_escape(std::string_view name);
// 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view hash);

// The largest program the store takes in: a file in a child's home can be
// sparse and claim terabytes.
inline constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{1} << 30;  // 1 GiB

// The whole content of a regular file, read through one descriptor that does
// not follow a symbolic link at the path. Missing: NotFound; a symbolic
// link, another kind of file, a file over kMaxProgramBytes ("read: file is
// larger than 1073741824 bytes") or a failed read: Io labelled "read".
SysResult<std::string> read_bytes(const fs::path& path);
// The same from a descriptor already open for reading (from its current
// offset); the descriptor stays open.
SysResult<std::string> read_regular_fd(int fd);
// Size and SHA-256 of the bytes read_regular_fd gives, hashed as they are
// read: the file is never held in memory.
SysResult<Inspection> inspect_fd(int fd);

// Whether the file at the path (not followed when a link) carries the
// immutable attribute; false when that cannot be read.
bool kernel_is_immutable(const fs::path& path);

class RealApprovedExecStore final : public ApprovedExecStore {
 public:
  // The mode of a copy when `immutable` is on.
  static constexpr mode_t kCopyMode = 0500;
  // Reads the immutable attribute of a copy (tests stand in for the kernel,
  // whose attribute a fake chattr cannot set).
  using ImmutableProbe = std::function<bool(const fs::path&)>;

  explicit RealApprovedExecStore(fs::path root = EffectPaths{}.state_dir, bool immutable = true,
                                 const process::ProcessRunner& runner = process::system_runner(),
                                 ImmutableProbe is_immutable = &kernel_is_immutable)
      : root_(std::move(root)), immutable_(immutable), runner_(runner), is_immutable_(std::move(is_immutable)) {}

  // Size and hash of the file's bytes (checked as read_bytes does, and
  // refused, ELOOP, when any directory on its path is a link), hashed as
  // they are read.
  SysResult<Inspection> inspect(const fs::path& file) const override;
  // Whether <root>/approved/<hash>/run is a regular file and, when
  // `immutable` is on, has mode 0500 and the immutable attribute; false for
  // a text that is no hash. Never fails.
  SysResult<bool> contains(std::string_view hash) const override;
  // Conflict "invalid display name", NotFound, Io "read: …" (a link in any
  // component of the source's path among them: nothing is opened where it
  // points), Conflict "hash mismatch" (also when the written copy does not
  // hash back to it), or the
  // atomic write's error. The copy is written with mode 0500 (when
  // `immutable`) and then made immutable; a present copy that is not
  // immutable is replaced and locked down anew.
  SysResult<void> admit(const fs::path& source, std::string_view expected_hash,
                        const AdmitMeta& meta) const override;
  // Writes the four-line launcher; Conflict "invalid hash" for a text that
  // is no hash.
  SysResult<void> launcher(std::string_view hash, std::string_view name) const override;

  static fs::path bin_path(const fs::path& root, std::string_view hash);
  static fs::path launcher_path(const fs::path& root, std::string_view hash);
  // `chattr +i|-i path`, awaited, outcome ignored; nothing when `immutable`
  // is off.
  static void set_immutable(const process::ProcessRunner& runner, bool immutable, const fs::path& path, bool on);

  const fs::path& root() const { return root_; }
  bool immutable() const { return immutable_; }

 private:
  fs::path root_;
  bool immutable_;
  const process::ProcessRunner& runner_;
  ImmutableProbe is_immutable_;
};

// Trusts <state dir>/approved/<hash>/run in fapolicyd ("--file add …
// --trust-file tavrin") and reloads its database ("--update"). The reload
// talks to the fapolicyd daemon through its FIFO and blocks for good when
// that daemon is gone, so it is ended at a deadline.
class RealTrustDb final : public TrustDb {
 public:
  static constexpr std::chrono::milliseconds kReloadDeadline = std::chrono::seconds(60);

  explicit RealTrustDb(const process::ProcessRunner& runner = process::system_runner(),
                       fs::path state_dir = EffectPaths{}.state_dir,
                       std::chrono::milliseconds reload_deadline = kReloadDeadline)
      : runner_(runner), state_dir_(std::move(state_dir)), reload_deadline_(reload_deadline) {}

  // Conflict "invalid hash"; Io "fapolicyd-cli: …" when it cannot start;
  // Io "fapolicyd trust add failed: {stderr}"; Io "fapolicyd reload failed",
  // or "fapolicyd reload failed: timed out after 60 seconds".
  SysResult<void> trust_hash(std::string_view hash) const override;

 private:
  const process::ProcessRunner& runner_;
  fs::path state_dir_;
  std::chrono::milliseconds reload_deadline_;
};

}  // namespace tavrin::sys::effects
