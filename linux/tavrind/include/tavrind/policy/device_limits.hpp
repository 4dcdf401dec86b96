#pragma once
// The limits directory: one file "<user>.json" per child, holding that
// child's ChildConfig. Listing, writing one file, and setting a child's
// subject. The daemon, tavrin-settings and tavrin-pair share these rules.
//
// Writers in other processes may replace the same file at the same moment:
// every write goes to a temporary file of its own and is renamed over the
// target, so readers see an old or a new file, never a mixture, and the last
// rename wins. No lock is taken.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::device_limits {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultDir = "/etc/tavrin/limits.d";

// The bytes of one limits file, as every reader of limits reads them: a
// symbolic link is followed to a regular file, and anything else in the
// file's place (a FIFO, a device, a directory) is refused at once as "not a
// regular file", so that nothing put there can hold the daemon's pass or a
// helper.
std::expected<std::string, tavrin::sys::fsutil::ReadError> read_limits_text(const fs::path& file);

// Every readable, usable limits file of the directory as (file stem, config),
// sorted by the stem's bytes. A file whose extension is not exactly "json",
// that cannot be read or that holds nothing usable is left out; a
// directory that cannot be listed gives an empty list. No user-name rule is
// applied here.
std::vector<std::pair<std::string, tavrin::spine::ChildConfig>> load_child_configs(
    const fs::path& dir = fs::path(kDefaultDir));

// A limits file that exists and cannot be read as a child's limits: its
// bytes cannot be read (a directory, no permission), or they are not UTF-8,
// not JSON, or limits that do not read or validate. `message` is the
// reader's. A file holding an empty object is not one.
struct UnreadableFile {
  std::string stem;
  fs::path path;
  std::string message;
  friend bool operator==(const UnreadableFile&, const UnreadableFile&) = default;
};

// Why the file cannot be read as a child's limits, as unreadable_child_files
// would say; none when it can, or when there is no file.
std::optional<std::string> unreadable_reason(const fs::path& file);

// The directory's unreadable limits files, sorted by stem; load_child_configs
// leaves them out.
std::vector<UnreadableFile> unreadable_child_files(const fs::path& dir = fs::path(kDefaultDir));

// load_child_configs for the daemon, which asks on every pass: the listing
// is kept while the directory's stamp is settled and unchanged, and a file
// whose stamp is settled and unchanged is not read again. The same list
// load_child_configs would give, valid until the next load.
class ChildConfigCache {
 public:
  const std::vector<std::pair<std::string, tavrin::spine::ChildConfig>>& load(
      const fs::path& dir = fs::path(kDefaultDir));
  // What unreadable_child_files would give for the directory of the last
  // load, valid until the next load.
  const std::vector<UnreadableFile>& unreadable() const { return unreadable_; }

 private:
  struct Entry {
    std::optional<tavrin::sys::fsutil::FileStamp> stamp;
    std::optional<tavrin::spine::ChildConfig> config;  // none: nothing usable
    std::optional<std::string> problem;                 // why it cannot be read
  };
  fs::path dir_;
  std::optional<tavrin::sys::fsutil::FileStamp> dir_stamp_;
  std::vector<std::pair<std::string, fs::path>> names_;  // (stem, path), as listed
  std::map<std::string, Entry> entries_;                  // by stem
  std::vector<std::pair<std::string, tavrin::spine::ChildConfig>> list_;
  std::vector<UnreadableFile> unreadable_;
};

// Validates the limits (their message is the error), then replaces the file
// with the config's two-space pretty text (no final newline), creating
// missing directories. The file gets the mode the umask gives. Never leaves
// the target half-written.
tavrin::sys::SysResult<void> save_child_config(const fs::path& file, const tavrin::spine::ChildConfig& config);

// 1 to 32 bytes: "a"-"z" or "_" first, then "a"-"z", "0"-"9", "_" or "-".
bool valid_username(std::string_view user);

// "{dir}/{user}.json", after the user-name check ("invalid username: "
// followed by the quoted name and " (expected a POSIX login name)").
tavrin::sys::SysResult<fs::path> child_file(const fs::path& dir, std::string_view user);

// The config a change to one child's file starts from: empty when the file
// does not exist or holds an empty object, its usable parts otherwise. A
// file that unreadable_child_files would list is an error ("{path} is not a
// readable limits file ({cause})"): a change that is not new limits would
// throw away what an administrator wrote, or drop the limits that lock the
// child.
tavrin::sys::SysResult<tavrin::spine::ChildConfig> load_for_update(const fs::path& file);

// Sets the child's "subject" (given in either case, written lower case) or
// removes it when none is given, keeping the rest of the file.
tavrin::sys::SysResult<void> set_child_subject(const fs::path& dir, std::string_view user,
                                               std::optional<std::string_view> subject);

// Replaces the child's "limits" (validated first; the message is the error),
// keeping the rest of the file. A file that cannot be read (as
// unreadable_child_files tells) is replaced, keeping whatever of it still
// reads, and the answer is the reader's message about it; an empty
// directory in its place is removed first. None when nothing unreadable was
// replaced.
tavrin::sys::SysResult<std::optional<std::string>> set_child_limits(const fs::path& dir, std::string_view user,
                                                                    const tavrin::spine::DeviceLimits& limits);

// Sets the child's "learning", or removes it when none is given, keeping the
// rest of the file; refuses as load_for_update does.
tavrin::sys::SysResult<void> set_child_learning(const fs::path& dir, std::string_view user,
                                                const std::optional<tavrin::proto::GrantLearning>& learning);

// The children whose files hold limits, as (file stem, limits), in the order
// of load_child_configs. Never fails.
std::vector<std::pair<std::string, tavrin::spine::DeviceLimits>> load_child_limits_dir(
    const fs::path& dir = fs::path(kDefaultDir));

// The trimmed content of the time-zone file, or "UTC" when it is missing,
// unreadable, blank or names no zone this computer knows.
std::string detect_tz(const fs::path& timezone_file = "/etc/timezone");

}  // namespace tavrind::policy::device_limits
