// Whose word a file's owner is: a disk image a child made, with a file in
// it that claims root, is the child's wherever it is mounted and however
// its program is shown, while an image root made stands for a disk.
#include <sched.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "loop_mount.hpp"
#include "stall_fs_server.hpp"
#include "started_as.hpp"
#include "sys_temp_dir.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/proc/facts.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
using tavrin::proto::LearningApp;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// Runs `argv` as `uid` to its end; whether it succeeded.
bool ran_as(uid_t uid, const std::vector<std::string>& argv) {
  const pid_t pid = testing::start_as(uid, argv);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ext4 image at `image` made by `uid` with no privilege: its file
// "game" (a copy of sleep) is written owned by root and runnable, as
// debugfs lets the image's owner write any owner it likes.
bool make_image(uid_t uid, const fs::path& image) {
  const auto commands = image.parent_path() / "commands";
  spit(commands, "write /usr/bin/sleep game\nsif game uid 0\nsif game gid 0\nsif game mode 0100755\n");
  ::chmod(commands.c_str(), 0644);
  return ran_as(uid, {"/usr/bin/truncate", "-s", "16M", image.string()}) &&
         ran_as(uid, {"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()}) &&
         ran_as(uid, {"/usr/sbin/debugfs", "-w", "-f", commands.string(), image.string()});
}

LearningApp native_app(std::string exec) {
  LearningApp a;
  a.id = "learn";
  a.label = a.id;
  a.kind = tavrin::proto::LearningAppKind::Native;
  a.exec = std::move(exec);
  return a;
}

// What a process run as `uid` reads as, once it runs `exe`: the owner of
// its executable as believed, and whether an untrusted learning app named
// by `exe` counts it as learning.
std::string judged(pid_t pid, const std::string& exe) {
  if (!testing::comes_to_run(pid, exe)) return "did not run";
  const auto p = policy::focus::focused_process(static_cast<std::uint32_t>(pid));
  if (!p || !p->exe_uid) return "unread";
  const std::vector<LearningApp> apps{native_app(exe)};
  const policy::site_app::BrowserBinaries binaries({});
  const bool learning = policy::focus::classify(*p, apps, std::nullopt, binaries);
  return (*p->exe_uid == 0 ? "root's" : "not root's") + std::string(learning ? ", learning" : ", not learning");
}

// A child's ext4 image whose game claims root: mounted as udisks mounts a
// session's image (nosuid, nodev) or plainly by root, its game run in
// place, or bound over root's /usr/bin/tac from a user namespace of the
// child's, is never root's nor learning by a learning app that names its
// path; nor when the image is set up as a loop device from the child's own
// namespace, bound over root's image, so that the device names root's
// image's path; nor root's own image where others may write it. Root's own
// image, mounted plainly, is root's; root's
// programs run by the child are. Played in a mount namespace of the
// test's own.
TEST(VouchedOwner, AChildsDiskImageNeverMakesItsProgramRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const uid_t kChild = testing::lease_uid();
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto own = dir / "child";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kChild, kChild), 0);
  const auto results = dir / "results";
  enum Outcome { kPlayed = 0, kNoImage = 3, kNoMount = 4 };

  const pid_t scene = ::fork();
  ASSERT_GE(scene, 0);
  if (scene == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoMount);
    const auto childs = own / "image", roots = dir / "root" / "image";
    fs::create_directories(roots.parent_path());
    const auto open_roots = dir / "root" / "open";
    if (!make_image(kChild, childs) || !make_image(0, roots) || !make_image(0, open_roots)) ::_exit(kNoImage);
    // Root's, but any account may write it while it is mounted.
    if (::chmod(open_roots.c_str(), 0666) != 0) ::_exit(kNoImage);
    struct Mounted {
      const char* name;
      fs::path image;
      const char* options;
    } mounts[] = {
        {"the child's image, mounted as udisks does", childs, "loop,nosuid,nodev"},
        {"the child's image, mounted plainly", childs, "loop"},
        {"root's image that any account may write, mounted plainly", open_roots, "loop"},
        {"root's image, mounted plainly", roots, "loop"},
        // Where root's was just now: the kernel hands out its loop device
        // and its mount id again, and the root directory's inode is every
        // ext4's.
        {"root's image that any account may write, mounted where root's was", open_roots, "loop"},
    };
    std::ostringstream out;
    const auto at = dir / "at";
    fs::create_directories(at);
    for (const auto& m : mounts) {
      if (!testing::run_quietly("mount", {"-t", "ext4", "-o", m.options, m.image.string(), at.string()}))
        ::_exit(kNoMount);
      const auto game = (at / "game").string();
      const pid_t in_place = testing::start_as(kChild, {game, "600"});
      out << m.name << ", run in place: " << judged(in_place, game) << "\n";
      testing::end_group(in_place);
      const pid_t bound = testing::start_as(
          kChild, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                   "mount --bind '" + game + "' /usr/bin/tac && exec /usr/bin/tac 600"});
      out << m.name << ", bound over /usr/bin/tac: " << judged(bound, "/usr/bin/tac") << "\n";
      testing::end_group(bound);
      ::umount2(at.c_str(), 0);
    }
    {
      // The child's image set up as a loop device from a mount namespace
      // of the child's, where it is bound over root's image: the device's
      // image is then named by the path of root's.
      const pid_t holder = testing::start_as(
          kChild, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                   "mount --bind '" + childs.string() + "' '" + roots.string() + "' && exec /usr/bin/sleep 600"});
      if (!testing::comes_to_run(holder, "/usr/bin/sleep")) ::_exit(kNoMount);
      tavrin::sys::process::Command setup;
      setup.program = "nsenter";
      setup.args = {"-t", std::to_string(holder), "-m", "losetup", "-f", "--show", roots.string()};
      const auto made = tavrin::sys::process::system_runner().run(setup);
      if (!made || !made->status.success() || made->out_lines().empty()) ::_exit(kNoMount);
      const auto device = made->out_lines().front();
      if (!testing::run_quietly("mount", {"-t", "ext4", device, at.string()})) ::_exit(kNoMount);
      const auto game = (at / "game").string();
      const pid_t in_place = testing::start_as(kChild, {game, "600"});
      out << "the child's image set up over root's in its namespace, mounted plainly, run in place: "
          << judged(in_place, game) << "\n";
      testing::end_group(in_place);
      ::umount2(at.c_str(), 0);
      testing::run_quietly("losetup", {"-d", device});
      testing::end_group(holder);
    }
    // tac waits for a writer of the FIFO it is given.
    const auto fifo = dir / "fifo";
    if (!tavrin::sys::testing::make_fifo(fifo)) ::_exit(kNoImage);
    const pid_t tac = testing::start_as(kChild, {"/usr/bin/tac", fifo.string()});
    out << "root's /usr/bin/tac: " << judged(tac, "/usr/bin/tac") << "\n";
    testing::end_group(tac);
    spit(results, out.str());
    ::_exit(kPlayed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scene, &status, 0), scene);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoImage) GTEST_SKIP() << "mkfs.ext4, debugfs or truncate are missing or failed";
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "ext4 in a loop device cannot be mounted here";
  ASSERT_EQ(WEXITSTATUS(status), kPlayed);
  EXPECT_EQ(slurp(results),
            "the child's image, mounted as udisks does, run in place: not root's, not learning\n"
            "the child's image, mounted as udisks does, bound over /usr/bin/tac: not root's, not learning\n"
            "the child's image, mounted plainly, run in place: not root's, not learning\n"
            "the child's image, mounted plainly, bound over /usr/bin/tac: not root's, not learning\n"
            "root's image that any account may write, mounted plainly, run in place: not root's, not learning\n"
            "root's image that any account may write, mounted plainly, bound over /usr/bin/tac: not root's, not "
            "learning\n"
            "root's image, mounted plainly, run in place: root's, learning\n"
            "root's image, mounted plainly, bound over /usr/bin/tac: not root's, not learning\n"
            "root's image that any account may write, mounted where root's was, run in place: not root's, not "
            "learning\n"
            "root's image that any account may write, mounted where root's was, bound over /usr/bin/tac: not root's, "
            "not learning\n"
            "the child's image set up over root's in its namespace, mounted plainly, run in place: not root's, not "
            "learning\n"
            "root's /usr/bin/tac: root's, learning\n");
}

#ifdef TAVRIND_TEST_STALL_FS
// A mount of no place, and its mount id and device.
struct Detached {
  tavrin::sys::Fd fd;
  std::uint64_t id = 0, dev = 0;
};
Detached detached(int fd) {
  Detached d{tavrin::sys::Fd(fd)};
  struct ::statx st {};
  if (!d.fd.open() || ::statx(d.fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return {};
  d.id = st.stx_mnt_id;
  d.dev = proc::FileId::of(st).dev;
  return d;
}
Detached new_tmpfs() {
  const tavrin::sys::Fd fs(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
  if (!fs.open() || ::syscall(SYS_fsconfig, fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return {};
  return detached(static_cast<int>(::syscall(SYS_fsmount, fs.get(), FSMOUNT_CLOEXEC, 0)));
}
// A mount id alone, of a new mount of a file system there already is.
Detached new_id() {
  return detached(static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
}

// Takes, into `held`, every anonymous device below `dev` and every mount
// id below `id` that is free, and leaves both free, so that the next new
// file system's mount is given both (the kernel hands each out lowest
// first); false where another took one of them meanwhile.
bool free_next(std::uint64_t id, std::uint64_t dev, std::vector<Detached>& held) {
  for (int i = 0;; ++i) {
    auto d = new_tmpfs();
    if (i == 1000 || !d.fd.open() || d.dev > dev) return false;
    if (d.dev == dev) break;  // given back as `d` goes
    held.push_back(std::move(d));
  }
  // A device kept under another mount of its file system, its id let go.
  for (auto& h : held) {
    if (h.id != id) continue;
    auto clone = detached(static_cast<int>(
        ::syscall(SYS_open_tree, h.fd.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
    if (!clone.fd.open()) return false;
    h = std::move(clone);
  }
  for (;;) {
    auto clone = new_id();
    if (!clone.fd.open() || clone.id > id) return false;
    if (clone.id == id) return true;
    held.push_back(std::move(clone));
  }
}

// The kernel hands a gone mount's id and anonymous device to the next
// mount, lowest first: a file of a btrfs subvolume, root's, is unmounted,
// and a child's FUSE server that claims root is mounted where it was, on
// the numbers it freed. Its file is not root's, however the table was last
// read. Played in a mount namespace of its own, again until the server has
// the numbers (mounts of other tests may take them first).
TEST(VouchedOwner, AServerGivenAGoneBtrfsMountsNumbersIsNotRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  enum Outcome { kHeld = 0, kBelieved = 2, kNoBtrfs = 3, kNoFuse = 4, kNeverReused = 5 };
  const pid_t scene = ::fork();
  ASSERT_GE(scene, 0);
  if (scene == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoBtrfs);
    auto status = [](const fs::path& path) { return proc::cached_status(AT_FDCWD, path.c_str(), STATX_UID); };
    // The server is mounted where the btrfs file system was.
    const auto at = dir / "btrfs", served = at;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!testing::mount_loop_btrfs(dir.path(), at) ||
          !testing::run_quietly("btrfs", {"-q", "subvolume", "create", (at / "sub").string()}))
        ::_exit(kNoBtrfs);
      fs::copy_file("/usr/bin/sleep", at / "sub" / "exe", fs::copy_options::overwrite_existing);
      const auto mine = status(at / "sub" / "exe");
      if (!mine || proc::vouched_uid(*mine) != 0) ::_exit(kBelieved + 10);
      ::umount2(at.c_str(), 0);
      fs::remove(dir / "btrfs.img");
      std::vector<Detached> held;
      if (!free_next(mine->stx_mnt_id, proc::FileId::of(*mine).dev, held)) continue;
      testing::StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", 0, served);
      if (!server.ready()) ::_exit(kNoFuse);
      const auto theirs = status(server / "exe");
      if (!theirs || theirs->stx_uid != 0) ::_exit(kNoFuse);
      if (theirs->stx_mnt_id != mine->stx_mnt_id || proc::FileId::of(*theirs).dev != proc::FileId::of(*mine).dev)
        continue;
      ::_exit(proc::vouched_uid(*theirs) == 0 ? kBelieved : kHeld);
    }
    ::_exit(kNeverReused);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scene, &status, 0), scene);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoBtrfs) GTEST_SKIP() << "btrfs cannot be made or mounted in a namespace here";
  if (WEXITSTATUS(status) == kNoFuse) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  if (WEXITSTATUS(status) == kNeverReused) GTEST_SKIP() << "other mounts took the freed numbers every time";
  EXPECT_NE(WEXITSTATUS(status), kBelieved + 10) << "root's file on btrfs was not root's";
  EXPECT_EQ(WEXITSTATUS(status), kHeld);
}
#endif

}  // namespace
}  // namespace tavrind
