#include "tavrind/proc/files.hpp"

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
#include "reading.hpp"

// Linux 5.8 and later name a file's mount; older headers lack the flag.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

std::optional<FileId> file_id(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId::of(st);
}

FileId FileId::of(const struct ::statx& st) {
  return {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
}

std::optional<struct ::statx> cached_status(int dir, const char* path, unsigned mask) {
  // An owner is judged by the file's mount (vouched_uid).
  if ((mask & STATX_UID) != 0) mask |= STATX_MNT_ID;
  struct ::statx st {};
  const int flags = AT_STATX_DONT_SYNC | (*path ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, path, flags, mask, &st) != 0) return std::nullopt;
  return st;
}

namespace {

// Which mounts this process's mount namespace holds, each with its device
// and whether a process serves its file system (FUSE), from the kernel's
// table of them (/proc/self/mountinfo), read whole. A file's mount is the
// one statx names (stx_mnt_id): its device number alone cannot say, as
// btrfs gives each subvolume's files an anonymous device of their own that
// the table never shows.
//
// Mount ids and anonymous device numbers are handed out again once freed,
// to a child's FUSE mount as readily as to anything, so what the table
// tells of a mount holds only while no mount has come or gone since it was
// read (the kernel marks the table's file when one has); past that it is
// read again, and until then a mount keeps its answer only for a file that
// shows what no other file system can have been given since: the very disk
// the table gave the mount (a disk's device number is never a server's), or
// a device the file system handed out itself (a btrfs subvolume's) that a
// file of the mount showed while the table was current. Such a device is
// the file system's until it is unmounted everywhere, which no child can do
// to the machine's own; any account can make its own mounts come and go
// without end (fusermount), and that must not make the machine's files
// unknown.
class MountTable {
 public:
  // What the table tells of a mount's file system.
  struct Kind {
    bool served = false;
    bool times_show_changes = false;
  };

  // The file system of mount `id`, whose file shows device `dev`; none
  // when the mount is not known here (another namespace's, or one the
  // table could not be read again for in time).
  std::optional<Kind> mount_kind(std::uint64_t id, std::uint64_t dev) {
    const std::lock_guard lock(mu_);
    auto settled = [&]() -> std::optional<Kind> {
      const auto it = mounts_.find(id);
      if (it == mounts_.end()) return std::nullopt;
      const auto& m = it->second;
      if ((m.dev == dev && major(dev) != 0) || std::find(m.own.begin(), m.own.end(), dev) != m.own.end())
        return m.kind;
      return std::nullopt;
    };
    if (auto answer = settled()) return answer;
    if (!fresh()) return std::nullopt;
    const auto it = mounts_.find(id);
    if (it == mounts_.end()) return std::nullopt;
    auto& m = it->second;
    if (!m.kind.served && m.dev != dev && m.own.size() < kOwnKept) m.own.push_back(dev);
    return m.kind;
  }

  // The same by device alone, where the kernel names no mount (before
  // Linux 5.8): a device the table shows, or none.
  std::optional<bool> served_device(std::uint64_t dev) {
    const std::lock_guard lock(mu_);
    const auto it = devs_.find(dev);
    if (it != devs_.end() && major(dev) != 0) return it->second;
    if (!fresh()) return std::nullopt;
    const auto again = devs_.find(dev);
    if (again == devs_.end()) return std::nullopt;
    return again->second;
  }

 private:
  struct Mount {
    std::uint64_t dev = 0;  // as the table shows it
    Kind kind = {};
    // The devices other than `dev` its files showed while the table was
    // current (one for each btrfs subvolume seen).
    std::vector<std::uint64_t> own = {};
  };
  static constexpr std::size_t kOwnKept = 64;
  // Each read of the table waits at least this long after the last, and
  // kCostShare times as long as that read took: a child can add mounts
  // (fusermount) and make them come and go without end, and must not make
  // the daemon spend more than a small share of a thread on reading them.
  static constexpr std::chrono::milliseconds kMinGap{10};
  static constexpr int kCostShare = 20;
  // How much of a line is kept: up to the type (after the root, the mount
  // point, options and tags), which the kernel writes within the first
  // few paths' worth; the rest of the line (the source, the super block's
  // options, which an overlay's layers make long) is read past unkept.
  static constexpr std::size_t kLineKept = 64 * 1024;
  static constexpr std::size_t kChunk = 64 * 1024;

  // Whether the table is current, read again now if it may be.
  bool fresh() {
    if (read_ && !changed_) changed_ = moved();
    if (read_ && !changed_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (read_ && now - read_at_ < std::max<std::chrono::steady_clock::duration>(kMinGap, kCostShare * took_))
      return false;
    read_ = true;
    read_at_ = now;
    reread();
    took_ = std::chrono::steady_clock::now() - now;
    return !changed_;
  }

  // Whether a mount came or went since the last look: the table's file
  // polls as an error then, once.
  bool moved() {
    if (!watch_.open()) return true;
    pollfd p{watch_.get(), POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

  // The kernel hands the table out a few lines a read, not all of it at
  // once: read on to its end. Its size is the kernel's to bound (a
  // namespace holds at most fs.mount-max mounts), and no mount past some
  // count of bytes is left out, whoever made the mounts before it.
  void reread() {
    // Marked for changes from before the read on, so that none made while
    // it is read goes unseen.
    if (!watch_.open()) watch_ = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    changed_ = moved() || changed_;
    const Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.open()) return;
    std::unordered_map<std::uint64_t, Mount> mounts;
    std::map<std::uint64_t, bool> devs;
    std::string line;
    std::string chunk(kChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // the old table stands, still marked as changed
      if (n == 0) break;
      std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto piece = rest.substr(0, nl);
        const std::size_t room = kLineKept - std::min(kLineKept, line.size());
        line.append(piece.substr(0, room));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        take_line(line, mounts, devs);
        line.clear();
      }
    }
    if (!line.empty()) take_line(line, mounts, devs);
    // A mount still listed with the device it had keeps what its files
    // showed.
    for (auto& [id, m] : mounts)
      if (const auto was = mounts_.find(id); was != mounts_.end() && was->second.dev == m.dev && !m.kind.served)
        m.own = std::move(was->second.own);
    mounts_ = std::move(mounts);
    devs_ = std::move(devs);
    changed_ = false;
  }

  // Whether a file system of `type`, mounted from `source`, shows every
  // change of a file's bytes in the file's times, so that the same stamp
  // means the same bytes for as long as the file lasts. The disk file
  // systems mark a file changed on each write and on a mapping's first
  // store to a page. Not so:
  // - a memory file system (tmpfs, ramfs), which maps a page writable from
  //   its first read, so that later stores change the bytes and no time;
  // - a served one (FUSE), whose times are its server's;
  // - btrfs, whose subvolumes' devices are handed out again once freed,
  //   so that a file in a new subvolume (a snapshot) can show the very
  //   stamp a file of a removed one had;
  // - a disk file system in a loop device, whose image file its owner
  //   (a child, through udisks) can rewrite under it;
  // - any other, which is not taken on trust.
  static bool writes_show_in_times(std::string_view type, std::string_view source) {
    static constexpr std::array<std::string_view, 5> kDisks{"ext2", "ext3", "ext4", "xfs", "f2fs"};
    return std::find(kDisks.begin(), kDisks.end(), type) != kDisks.end() && source.starts_with("/dev/") &&
           !source.starts_with("/dev/loop");
  }

  // "id parent major:minor root point options [tags] - type source options"
  static void take_line(std::string_view line, std::unordered_map<std::uint64_t, Mount>& mounts,
                        std::map<std::uint64_t, bool>& devs) {
    std::array<std::string_view, 3> head{};
    std::size_t pos = 0;
    for (auto& w : head) {
      const auto sp = line.find(' ', pos);
      w = line.substr(pos, sp - pos);
      pos = sp == std::string_view::npos ? line.size() : sp + 1;
    }
    // The paths before it show a blank as "\040": the first " - " ends
    // the tags.
    const auto sep = line.find(" - ", pos);
    if (sep == std::string_view::npos) return;
    const auto type = line.substr(sep + 3, line.find(' ', sep + 3) - (sep + 3));
    const auto after_type = std::min(line.size(), sep + 3 + type.size() + 1);
    const auto source = line.substr(after_type, line.find(' ', after_type) - after_type);
    const auto id = parse_whole<std::uint64_t>(head[0]);
    const auto colon = head[2].find(':');
    const auto major = parse_whole<std::uint32_t>(head[2].substr(0, colon));
    const auto minor =
        colon == std::string_view::npos ? std::nullopt : parse_whole<std::uint32_t>(head[2].substr(colon + 1));
    if (!id || !major || !minor) return;
    const bool fuse = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
    const auto dev = static_cast<std::uint64_t>(makedev(*major, *minor));
    mounts[*id] = Mount{dev, {fuse, writes_show_in_times(type, source)}};
    auto& served = devs[dev];
    served = served || fuse;
  }

  std::mutex mu_;
  std::unordered_map<std::uint64_t, Mount> mounts_;
  std::map<std::uint64_t, bool> devs_;
  Fd watch_;
  bool changed_ = false;
  std::chrono::steady_clock::time_point read_at_{};
  std::chrono::steady_clock::duration took_{};
  bool read_ = false;
};

MountTable& mount_table() {
  static MountTable table;
  return table;
}

std::optional<bool> kind_served(std::uint64_t id, std::uint64_t dev) {
  const auto kind = mount_table().mount_kind(id, dev);
  return kind ? std::optional(kind->served) : std::nullopt;
}

}  // namespace

std::uint32_t vouched_uid(const struct ::statx& st) {
  if (st.stx_uid != 0) return st.stx_uid;
  const auto dev = FileId::of(st).dev;
  const auto served = (st.stx_mask & STATX_MNT_ID) != 0 ? kind_served(st.stx_mnt_id, dev)
                                                        : mount_table().served_device(dev);
  if (served) return *served ? kUnvouchedUid : 0;
  // Not known here: a disk's owners are the kernel's, an anonymous device's
  // may be a server's (a FUSE mount of another namespace's).
  return st.stx_dev_major != 0 ? 0 : kUnvouchedUid;
}

bool times_show_changes(const struct ::statx& st) {
  // A disk's files show its own device: a device a file system hands out
  // itself never stands for one, whatever a table kept from before says.
  if ((st.stx_mask & STATX_MNT_ID) == 0 || st.stx_dev_major == 0) return false;
  const auto kind = mount_table().mount_kind(st.stx_mnt_id, FileId::of(st).dev);
  return kind && kind->times_show_changes;
}

}  // namespace tavrind::proc
