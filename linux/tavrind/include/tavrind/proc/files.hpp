#pragma once
// Which file a path leads to, and whose word on a file's owner counts:
// the kernel's for a disk's files, never a file server's (FUSE). The
// file system is judged by the mount the file is on.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/sys/fsutil.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

// Which file a path leads to: its device and inode, links followed. Two
// paths with one FileId name one file, whatever the texts (a link, a bind
// mount, a process's open descriptor).
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;

  static FileId of(const struct ::stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  static FileId of(const struct ::statx& st);
  static FileId of(const tavrin::sys::fsutil::FileStamp& s) { return {s.dev, s.ino}; }
};
// None when the path cannot be followed to a file.
std::optional<FileId> file_id(const fs::path& path);

// The status of `path` below the directory `dir` (of `dir` itself when
// `path` is empty), links followed, with the fields of `mask`: from the
// attributes the kernel holds, never asking the file's own file system
// (AT_STATX_DONT_SYNC), so that one a user serves cannot make the caller
// wait. None when it cannot be followed.
std::optional<struct ::statx> cached_status(int dir, const char* path, unsigned mask);

// The uid that stands for "nobody anyone can vouch for": never root.
inline constexpr std::uint32_t kUnvouchedUid = 65534;

// The owner a status (with STATX_UID, which cached_status asks with the
// file's mount) shows, as far as it can be believed: root's only where the
// kernel keeps the owner itself on a file system of the machine's own. The
// file system is judged by the file's mount in this process's mount table,
// read again first where a mount came or went, never by its device number
// alone. Root's is believed on a mount of that table that no process
// serves (FUSE), that is not mounted nosuid (as a session's own disks and
// images are: their owners are whoever made them) and that is no loop
// device unless the image it holds is root's file on such a mount. A file
// that claims root anywhere else, or on a mount the table does not hold
// (another mount namespace's, as a child's user namespace's bind mount),
// is kUnvouchedUid. Any other uid is taken as shown: nothing but root's is
// trusted.
std::uint32_t vouched_uid(const struct ::statx& st);

// Whether the file system of a status's file (with STATX_MNT_ID), judged
// by its mount as vouched_uid judges it, shows every change of a file's
// bytes in its change times, so that one stamp means one content for as
// long as the file lasts: a disk file system on a disk of the machine's
// own (ext4, xfs and kin; not in a loop device, whose image its owner can
// rewrite). Not tmpfs, where a page mapped writable from its first read
// takes stores without a change of time; not btrfs, whose subvolumes'
// devices are handed out again, so that a snapshot's file can show a
// removed file's stamp; not FUSE; false where the mount is not known here.
bool times_show_changes(const struct ::statx& st);

// Where the machine's block devices are told of: sysfs's directory of them
// by number (a loop device's image is read there) and the directory of
// their nodes (whose loop device the image is, asked of the device).
struct BlockDevices {
  fs::path sys_dev_block = "/sys/dev/block";
  fs::path dev = "/dev";
};
// The places vouched_uid reads block devices at, for this process; the
// machine's own unless set.
void use_block_devices(BlockDevices at);


}  // namespace tavrind::proc
