#include "tavrind/proc/files.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <thread>
#include <unordered_map>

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

// The machine's block devices as sysfs and /dev show them (BlockDevices).
std::mutex roots_mu;
BlockDevices roots;

BlockDevices block_roots() {
  const std::lock_guard lock(roots_mu);
  return roots;
}

// The text of a small sysfs file, its line's end dropped; none when it
// cannot be read.
std::optional<std::string> sys_text(int dir, const char* name) {
  const Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return std::nullopt;
  std::string out;
  // A path the kernel prints is at most PATH_MAX; a longer file is none.
  if (!read_up_to(fd.get(), out, PATH_MAX + 2) || out.size() > PATH_MAX + 1) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The loop device `dev` is, or the loop device whose partition it is: its
// directory in sysfs and its /dev name. None for any other device. With
// `known` false, sysfs could not say (no such directory there).
struct LoopOf {
  Fd dir;  // the whole loop device's directory
  std::string name;
};
std::optional<LoopOf> loop_of(const BlockDevices& at, std::uint64_t dev, bool& known) {
  const auto node = at.sys_dev_block / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  Fd dir(::open(node.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  known = dir.open();
  if (!known) return std::nullopt;
  if (::faccessat(dir.get(), "partition", F_OK, 0) == 0) {
    dir = Fd(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.open()) return std::nullopt;
  }
  if (::faccessat(dir.get(), "loop", F_OK, 0) != 0) return std::nullopt;
  const auto uevent = sys_text(dir.get(), "uevent");
  if (!uevent) return LoopOf{std::move(dir), {}};
  for (std::string_view rest = *uevent; !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    if (line.starts_with("DEVNAME=") && line.find('/') == std::string_view::npos && line.size() > 8)
      return LoopOf{std::move(dir), std::string(line.substr(8))};
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return LoopOf{std::move(dir), {}};
}

// Which mounts this process's mount namespace holds, each with its device,
// options and whether a process serves its file system (FUSE), from the
// kernel's table of them (/proc/self/mountinfo), read whole. A file's mount
// is the one statx names (stx_mnt_id): its device number alone cannot say,
// as btrfs gives each subvolume's files an anonymous device of their own
// that the table never shows, and a device number tells nothing of whose
// image a loop device holds or how the mount was made.
//
// Mount ids and anonymous device numbers are handed out again once freed,
// lowest first, to a child's FUSE mount as readily as to anything, so what
// the table tells of a mount holds only while no mount has come or gone
// since it was read (the kernel marks the table's file when one has).
// Every answer looks at that mark first and, where it is set, is given
// only for a mount still on top where the table put it, as it was there
// (top_of: its root and the kernel's unique mount id, which, unlike the
// table's ids, no later mount is given; a mount put where another was, on
// the same loop device and with the same root inode, is not taken for it),
// or else waits for the table to be read again: an answer is
// delayed, never given from a table a child may have changed under it. A
// mount id the table lacks, once it is current, is another namespace's (a
// user namespace's bind mount, say), whose mount this process cannot
// judge.
class MountTable {
 public:
  // What the table tells of a mount's file system.
  struct Kind {
    bool served = false;
    bool times_show_changes = false;
    // Whether an owner it shows is the kernel's word on the machine's own
    // file system (vouches).
    bool vouches = false;
  };

  // The file system of mount `id`; none when the mount is not known here
  // (another namespace's, or the table could not be read).
  std::optional<Kind> mount_kind(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (read_ && !changed_) changed_ = moved();
    if (read_ && changed_) {
      // Between two reads, a mount still on top at its mount point with
      // the root it had there while the table was current is the mount the
      // table told of: a live mount's id is its alone. So mounts a child
      // makes come and go without end cost a look, not a wait.
      const auto it = mounts_.find(id);
      if (it != mounts_.end() && it->second.top && top_of(it->second.point, id) == it->second.top)
        return kind_of(it->second);
    }
    if (!current(lock)) return std::nullopt;
    const auto it = mounts_.find(id);
    if (it == mounts_.end()) return std::nullopt;
    auto& m = it->second;
    if (!m.top) {
      // Taken while the table is current: a mount that came meanwhile
      // would lend its identity to this one's record.
      m.top = top_of(m.point, id);
      if (moved()) {
        changed_ = true;
        m.top.reset();
      }
    }
    return kind_of(m);
  }

 private:
  // What tells one mount from any other, ever: its root, and the kernel's
  // unique id of it (never given again, unlike the table's).
  struct Top {
    FileId root;
    std::uint64_t unique = 0;
    friend bool operator==(const Top&, const Top&) = default;
  };

  struct Mount {
    std::uint64_t dev = 0;  // as the table shows it
    bool served = false;
    bool times_show_changes = false;
    bool nosuid = false;
    // Whether the source names a loop device (sysfs tells too, where it can
    // be read).
    bool loop_named = false;
    // vouches(), once judged for this reading of the table.
    std::optional<bool> judged = std::nullopt;
    std::string point = {};  // where it is mounted
    // The file on top at `point`, where this mount was while the table
    // was current.
    std::optional<Top> top = std::nullopt;
  };

  Kind kind_of(Mount& m) { return Kind{m.served, m.times_show_changes, vouches(m, 0)}; }

  // The root of the mount on top at `point`, where that is mount `id`,
  // with its unique id; from the kernel's cache of names alone (a child's
  // server may hold a look-up that asks it), so none where the names are
  // not cached, or where the kernel gives no unique ids (every answer then
  // waits for the table).
  static std::optional<Top> top_of(const std::string& point, std::uint64_t id) {
    // Linux 6.8's; the C library's headers here predate it.
    constexpr unsigned kUniqueMountId = 0x4000U;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, point.c_str(), &how, sizeof how)));
    struct ::statx st {};
    struct ::statx unique {};
    if (!fd.open() ||
        ::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0 || st.stx_mnt_id != id ||
        ::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kUniqueMountId, &unique) != 0 ||
        (unique.stx_mask & kUniqueMountId) == 0)
      return std::nullopt;
    return Top{FileId::of(st), unique.stx_mnt_id};
  }

  // A path as the table shows it: a blank, a tab, a line's end and a
  // backslash as three octal digits after a backslash.
  static std::string unescaped(std::string_view shown) {
    std::string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto octal = [&](std::size_t at) { return shown[at] >= '0' && shown[at] <= '7'; };
      if (shown[i] == '\\' && i + 3 < shown.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        out.push_back(static_cast<char>((shown[i + 1] - '0') * 64 + (shown[i + 2] - '0') * 8 + (shown[i + 3] - '0')));
        i += 3;
      } else {
        out.push_back(shown[i]);
      }
    }
    return out;
  }
  // How deep a loop device's image is followed into the loop device that
  // holds its file system, and so on.
  static constexpr int kLoopDepth = 4;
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

  // Whether the table is current, read again first where a mount came or
  // went: at the earliest its read's cost allows, waited for.
  bool current(std::unique_lock<std::mutex>& lock) {
    while (read_) {
      if (!changed_) changed_ = moved();
      if (!changed_) return true;
      const auto next = read_at_ + std::max<std::chrono::steady_clock::duration>(kMinGap, kCostShare * took_);
      if (std::chrono::steady_clock::now() >= next) break;
      // Another caller may read it meanwhile.
      lock.unlock();
      std::this_thread::sleep_until(next);
      lock.lock();
    }
    const auto now = std::chrono::steady_clock::now();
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

  // Whether an owner a file of `m` shows is the kernel's word on the
  // machine's own file system: not one a process serves (FUSE), whose
  // server says what it likes; not mounted nosuid, as a session's disks,
  // sticks and images are (udisks), whose file systems were made wherever
  // their owner liked; and not in a loop device, unless the image it holds
  // is itself root's file on such a mount (followed kLoopDepth deep), so
  // that an image root made stands for a disk and a child's never does.
  bool vouches(Mount& m, int depth) {
    if (m.judged) return *m.judged;
    bool ok = !m.served && !m.nosuid;
    if (ok && major(m.dev) != 0) {
      const auto at = block_roots();
      bool known = false;
      auto loop = loop_of(at, m.dev, known);
      if (loop) ok = depth < kLoopDepth && image_vouches(at, *loop, depth);
      else if (!known) ok = !m.loop_named;
    }
    m.judged = ok;
    return ok;
  }

  // Whether the file a loop device holds is root's and only root may
  // write it, on a mount that vouches, and is the very file the device holds (its path, as sysfs
  // prints it, is the path in the namespace that set the device up, and
  // may lead to another file here).
  bool image_vouches(const BlockDevices& at, const LoopOf& loop, int depth) {
    const auto path = sys_text(loop.dir.get(), "loop/backing_file");
    if (!path || path->empty() || path->front() != '/' || path->ends_with(kDeleted) || loop.name.empty())
      return false;
    // Only the kernel's cache of names: the image's directories may be a
    // child's file server's, which could hold the lookup for ever. The
    // image is held open, so its names are cached while it is set up.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS;
    const Fd file(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path->c_str(), &how, sizeof how)));
    if (!file.open()) return false;
    // Root's, and written by root alone: an image others may write is
    // theirs to fill with what owner they like, whoever owns its file.
    const auto st = cached_status(file.get(), "", STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO);
    if (!st || !S_ISREG(st->stx_mode) || st->stx_uid != 0 || (st->stx_mask & STATX_MNT_ID) == 0 ||
        (st->stx_mask & STATX_MODE) == 0 || (st->stx_mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
    const auto device = at.dev / loop.name;
    const Fd node(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct ::stat ns {};
    loop_info64 info{};
    if (!node.open() || ::fstat(node.get(), &ns) != 0 || !S_ISBLK(ns.st_mode) ||
        ::ioctl(node.get(), LOOP_GET_STATUS64, &info) != 0)
      return false;
    const auto it = mounts_.find(st->stx_mnt_id);
    if (it == mounts_.end() || info.lo_inode != st->stx_ino) return false;
    // The device is the file's super block's: btrfs shows a subvolume's
    // files on a device of their own, the table its super block's.
    if (info.lo_device != FileId::of(*st).dev && info.lo_device != it->second.dev) return false;
    return vouches(it->second, depth + 1);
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
        take_line(line, mounts);
        line.clear();
      }
    }
    if (!line.empty()) take_line(line, mounts);
    mounts_ = std::move(mounts);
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

  // Whether the mount's own options (not its super block's) hold `flag`.
  static bool has_option(std::string_view options, std::string_view flag) {
    for (std::string_view rest = options; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == flag) return true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return false;
  }

  // "id parent major:minor root point options [tags] - type source options"
  static void take_line(std::string_view line, std::unordered_map<std::uint64_t, Mount>& mounts) {
    std::array<std::string_view, 6> head{};
    std::size_t pos = 0;
    for (auto& w : head) {
      const auto sp = line.find(' ', pos);
      w = line.substr(pos, sp - pos);
      pos = sp == std::string_view::npos ? line.size() : sp + 1;
    }
    // The paths before it show a blank as "\040": the first " - " after
    // the options ends the tags (of which there may be none).
    const auto sep = line.find(" - ", pos == 0 ? 0 : pos - 1);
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
    mounts[*id] = Mount{static_cast<std::uint64_t>(makedev(*major, *minor)), fuse, writes_show_in_times(type, source),
                        has_option(head[5], "nosuid"), source.starts_with("/dev/loop"), std::nullopt,
                        unescaped(head[4])};
  }

  std::mutex mu_;
  std::unordered_map<std::uint64_t, Mount> mounts_;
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

}  // namespace

void use_block_devices(BlockDevices at) {
  const std::lock_guard lock(roots_mu);
  roots = std::move(at);
}

std::uint32_t vouched_uid(const struct ::statx& st) {
  if (st.stx_uid != 0) return st.stx_uid;
  // Without the file's mount the kernel's word cannot be told from a
  // server's or a child's image's: a device number alone says neither.
  if ((st.stx_mask & STATX_MNT_ID) == 0) return kUnvouchedUid;
  const auto kind = mount_table().mount_kind(st.stx_mnt_id);
  return kind && kind->vouches ? 0 : kUnvouchedUid;
}

bool times_show_changes(const struct ::statx& st) {
  // A disk's files show its own device: a device a file system hands out
  // itself never stands for one, whatever a table kept from before says.
  if ((st.stx_mask & STATX_MNT_ID) == 0 || st.stx_dev_major == 0) return false;
  const auto kind = mount_table().mount_kind(st.stx_mnt_id);
  return kind && kind->times_show_changes;
}

}  // namespace tavrind::proc
