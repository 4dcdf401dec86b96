// The paths the daemon looks up that a child's own file server may answer
// (a script an interpreter runs from there, a rule's path under the child's
// home, the path an X server's executable names), against a real FUSE
// server that stops answering; and files such a server claims are root's.
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_proc.hpp"
#include "signaller_fake.hpp"
#include "own_namespaces.hpp"
#include "stall_fs_server.hpp"
#include "started_as.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "tavrind/policy/site_app.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

#ifdef TAVRIND_TEST_STALL_FS
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::StallFsServer;

using testing::comes_to_run;
using testing::start_as;

// The processes a test started, and what they started in turn, ended
// however the test ends.
struct Started {
  std::vector<pid_t> pids;
  ~Started() {
    for (pid_t p : pids) testing::end_group(p);
  }
  pid_t add(pid_t p) { return pids.emplace_back(p); }
};

// A scratch directory others may walk into, with the mount point in it.
struct Scratch {
  testing::TempDir dir;
  fs::path mnt = dir / "mnt";
  Scratch() {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(mnt);
  }
};

// A path's answer once its look-up has come back, as before the server
// stalls: a loaded machine may take longer than a look-up's wait. The bound
// only keeps a broken server from hanging the test.
proc::PathAnswer answered(proc::PathLookups& lookups, uid_t owner, const std::string& path) {
  auto got = lookups.find(owner, AT_FDCWD, path);
  for (int i = 0; i < 6000 && !got.known; ++i) {
    std::this_thread::sleep_for(10ms);
    got = lookups.find(owner, AT_FDCWD, path);
  }
  return got;
}

#define SKIP_UNLESS_FUSE()                                                             \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to take another uid"; \
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse"

// The kernel's name cache alone: a name whose entry the server wants
// confirmed again (its entries time out at once) fails with EAGAIN rather
// than ask the stalled server. Through PathLookups, a path known before the
// stall keeps its file (held once its look-up has been out past any disk's
// time), one never looked up is not known, and a path elsewhere is answered
// as ever.
TEST(StalledFileSystem, LookUpsAskTheCacheAndKeepWhatWasKnownWhileTheServerHolds) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  Scratch s;
  const uid_t kOwner = testing::lease_uid();
  StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", kOwner, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  proc::PathLookups lookups;
  const auto before = answered(lookups, kOwner, (server / "exe").string());
  ASSERT_TRUE(before.known);
  ASSERT_TRUE(before.file);
  EXPECT_EQ(before.file->uid, kOwner);
  ASSERT_TRUE(server.stall());

  long cached = 0;
  int cached_errno = 0;
  proc::PathAnswer known, unseen, elsewhere, known_later;
  ASSERT_TRUE(server.ends_within(20s, [&] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    cached = ::syscall(SYS_openat2, AT_FDCWD, (server / "exe").c_str(), &how, sizeof how);
    cached_errno = errno;
    if (cached >= 0) ::close(static_cast<int>(cached));
    known = lookups.find(kOwner, AT_FDCWD, (server / "exe").string());
    unseen = lookups.find(kOwner, AT_FDCWD, (server / "script").string());
    elsewhere = lookups.find(kOwner, AT_FDCWD, "/usr/bin/sleep");
    std::this_thread::sleep_for(proc::PathLookups::kHeldAfter);
    known_later = lookups.find(kOwner, AT_FDCWD, (server / "exe").string());
  })) << "a look-up waited on the stalled server";
  EXPECT_LT(cached, 0);
  EXPECT_EQ(cached_errno, EAGAIN);
  EXPECT_TRUE(known.known);
  EXPECT_EQ(known.file, before.file);
  EXPECT_FALSE(known.held);
  EXPECT_FALSE(unseen.known);
  EXPECT_TRUE(elsewhere.known && elsewhere.file);
  // Past any disk's time the path may lead elsewhere by now: what was known
  // stands, held.
  EXPECT_EQ(known_later.file, before.file);
  EXPECT_TRUE(known_later.held);
  server.stop();
  EXPECT_TRUE(lookups.settle(60s));
}

// Look-ups a stalled server holds for ever: each owner has its own few out
// at once, so another owner's look-up still runs; an owner whose own are
// all out, or one whose look-up has been out past any disk's time, is told
// its look-up is held, and one merely started is not.
TEST(StalledFileSystem, AnOwnersHeldLookUpsAreItsOwn) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  Scratch s;
  const uid_t kOwner = testing::lease_uid(), kOther = testing::lease_uid();
  StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", kOwner, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  ASSERT_TRUE(server.stall());
  proc::PathLookups lookups(0ms);
  std::vector<proc::PathAnswer> first, later;
  proc::PathAnswer other, other_later;
  ASSERT_TRUE(server.ends_within(20s, [&] {
    for (std::size_t i = 0; i <= proc::PathLookups::kOutPerOwner; ++i)
      first.push_back(lookups.find(kOwner, AT_FDCWD, (s.mnt / ("n" + std::to_string(i))).string()));
    other = lookups.find(kOther, AT_FDCWD, (server / "exe").string());
    std::this_thread::sleep_for(proc::PathLookups::kHeldAfter);
    for (std::size_t i = 0; i <= proc::PathLookups::kOutPerOwner; ++i)
      later.push_back(lookups.find(kOwner, AT_FDCWD, (s.mnt / ("n" + std::to_string(i))).string()));
    other_later = lookups.find(kOther, AT_FDCWD, (server / "exe").string());
  })) << "a look-up waited on the stalled server";
  for (const auto& a : first) {
    EXPECT_FALSE(a.known);
    EXPECT_FALSE(a.held);
  }
  EXPECT_FALSE(other.known);
  EXPECT_FALSE(other.held);
  for (const auto& a : later) {
    EXPECT_FALSE(a.known);
    EXPECT_TRUE(a.held);
  }
  // Held only because it was started and is out still.
  EXPECT_TRUE(other_later.held) << "the other owner's look-up was never started";
  server.stop();
  EXPECT_TRUE(lookups.settle(60s));
}

// One child has the daemon look up more paths than are kept (the scripts
// its interpreters are given), while another child's server, whose path
// was looked up before, stops answering. The other child's path is known
// still: each owner's answers are kept apart.
TEST(StalledFileSystem, OneOwnersFloodOfLookUpsLeavesAnothersPathKnown) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  const uid_t kServes = testing::lease_uid(), kFloods = testing::lease_uid();
  Scratch s;
  const auto many = s.dir / "many";
  fs::create_directory(many);
  const auto flood = [&](std::size_t i) { return (many / std::to_string(i)).string(); };
  for (std::size_t i = 0; i <= proc::PathLookups::kAnswersKept; ++i) testing::spit(flood(i), "");
  StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", kServes, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  proc::PathLookups lookups;
  const auto before = answered(lookups, kServes, (server / "exe").string());
  ASSERT_TRUE(before.known);
  ASSERT_TRUE(before.file);
  ASSERT_TRUE(server.stall());

  std::size_t found = 0;
  proc::PathAnswer after;
  ASSERT_TRUE(server.ends_within(20s, [&] {
    for (std::size_t i = 0; i <= proc::PathLookups::kAnswersKept; ++i)
      if (lookups.find(kFloods, AT_FDCWD, flood(i)).file) ++found;
    after = lookups.find(kServes, AT_FDCWD, (server / "exe").string());
  })) << "a look-up waited on the stalled server";
  ASSERT_EQ(found, proc::PathLookups::kAnswersKept + 1) << "the flood was not answered";
  EXPECT_TRUE(after.known);
  EXPECT_EQ(after.file, before.file);
  server.stop();
  EXPECT_TRUE(lookups.settle(60s));
}

// A child's server stops answering while the child runs a program from it
// under a blocked rule's path, a shell script from it (the shell's working
// directory there) and a blocked program elsewhere, and a rule names a
// path on it never looked up before. The sweep still ends, and ends the
// blocked program elsewhere. The shell's script, which cannot be looked up
// while its server holds, only delays its verdict at first (a slow disk
// would too); once the look-up is held past any disk's time, the shell
// counts as running a blocked script.
TEST(StalledFileSystem, ASweepEndsThoughAChildsServerHoldsItsPathsAndEndsABlockedProgramElsewhere) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  const uid_t kChild = testing::lease_uid();
  Scratch s;
  const auto blocked = s.dir / "game";
  fs::copy_file("/usr/bin/sleep", blocked);
  fs::permissions(blocked, fs::perms(0755));
  StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", kChild, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  Started started;
  const pid_t served = started.add(start_as(kChild, {(server / "exe").string(), "600"}));
  const pid_t shell = started.add(start_as(kChild, {"/bin/sh", "script"}, nullptr, s.mnt.c_str()));
  const pid_t game = started.add(start_as(kChild, {blocked.string(), "600"}));
  ASSERT_TRUE(comes_to_run(served, (server / "exe").string()));
  ASSERT_TRUE(comes_to_run(shell, fs::canonical("/bin/sh").string()));
  ASSERT_TRUE(comes_to_run(game, blocked.string()));
  // The shell has read its script once it runs the command in it. The
  // bound only keeps a broken start from hanging the test.
  bool sleeping = false;
  for (int i = 0; i < 6000 && !sleeping; ++i) {
    for (const auto& e : fs::directory_iterator("/proc"))
      if (auto stat = proc::read_stat(static_cast<std::uint32_t>(std::atoi(e.path().filename().c_str())));
          stat && stat->ppid == static_cast<std::uint32_t>(shell))
        sleeping = true;
    if (!sleeping) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sleeping) << "the shell never ran its script's command";
  ASSERT_TRUE(server.stall());

  const runtime::BlockedMap rules{
      {kChild, {(server / "exe").string(), (server / "script").string(), blocked.string()}}};
  const testing::GuardedSignaller signaller(
      {static_cast<std::uint32_t>(served), static_cast<std::uint32_t>(shell), static_cast<std::uint32_t>(game)});
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  auto sweep = [&] {
    std::set<std::uint32_t> pids;
    EXPECT_TRUE(server.ends_within(30s, [&] {
      for (const auto& t : runtime::terminate_blocked_processes(rules, {},
                                                                {signaller, binaries, proc::kProcRoot, 60s, nullptr}))
        pids.insert(t.pid);
    })) << "the sweep waited on the stalled server";
    return pids;
  };
  const auto first = sweep();
  EXPECT_TRUE(first.contains(static_cast<std::uint32_t>(game)));
  EXPECT_TRUE(first.contains(static_cast<std::uint32_t>(served)));
  EXPECT_FALSE(first.contains(static_cast<std::uint32_t>(shell)));
  std::this_thread::sleep_for(proc::PathLookups::kHeldAfter);
  EXPECT_TRUE(sweep().contains(static_cast<std::uint32_t>(shell)));
}

// A child's process runs a file named as an X server from its own server,
// which claims it is root's and then stops answering. Reading it ends; the
// file is not root's, and its path, which cannot be looked up now, does not
// vouch for it.
TEST(StalledFileSystem, AnXServerFileOnAStalledServerIsNeitherRootsNorAtItsPath) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  const uid_t kChild = testing::lease_uid();
  Scratch s;
  StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", 0, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  Started started;
  const std::string xorg = (server / "Xorg").string();
  const pid_t fake = started.add(start_as(kChild, {xorg, "600"}));
  ASSERT_TRUE(comes_to_run(fake, xorg));
  ASSERT_TRUE(server.stall());
  std::optional<proc::ExeFile> exe;
  ASSERT_TRUE(server.ends_within(20s, [&] { exe = proc::read_exe_file(static_cast<std::uint32_t>(fake)); }))
      << "the X server check waited on the stalled server";
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->path, xorg);
  EXPECT_NE(exe->owner, 0u);
  EXPECT_FALSE(exe->at_path);
}

// A child's copy of the dynamic loader, on its own server that claims the
// copy is root's, runs a blocked program. The copy is no file of root's, so
// its maps are read, and the program it loaded is seen and ended.
TEST(StalledFileSystem, ALoaderCopyAServerClaimsIsRootsIsReadAsTheChilds) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  const uid_t kChild = testing::lease_uid();
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader, R_OK) != 0) GTEST_SKIP() << "no x86-64 loader here";
  Scratch s;
  const auto blocked = s.dir / "game";
  fs::copy_file("/usr/bin/sleep", blocked);
  fs::permissions(blocked, fs::perms(0755));
  StallFsServer server(TAVRIND_TEST_STALL_FS, loader, 0, s.mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
  Started started;
  const std::string copy = (server / "exe").string();
  const pid_t runs = started.add(start_as(kChild, {copy, blocked.string(), "600"}));
  ASSERT_TRUE(comes_to_run(runs, copy));
  // Once the loader has mapped the program.
  for (int i = 0; i < 6000; ++i) {
    const auto p = proc::read_proc(static_cast<std::uint32_t>(runs));
    if (p && std::any_of(p->mapped.files.begin(), p->mapped.files.end(),
                         [&](const proc::MappedFile& m) { return m.path == blocked.string(); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  const auto p = proc::read_proc(static_cast<std::uint32_t>(runs));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->exe, copy);
  EXPECT_EQ(p->exe_uid, proc::kUnvouchedUid);
  EXPECT_TRUE(std::any_of(p->mapped.files.begin(), p->mapped.files.end(),
                          [&](const proc::MappedFile& m) { return m.path == blocked.string(); }));

  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(runs)});
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  const auto ended = runtime::terminate_blocked_processes({{kChild, {blocked.string()}}}, {},
                                                          {signaller, binaries, proc::kProcRoot, 60s, nullptr});
  EXPECT_TRUE(std::any_of(ended.begin(), ended.end(),
                          [&](const runtime::TerminatedProcess& t) { return t.pid == static_cast<std::uint32_t>(runs); }));
}

// A root file system of this process's own mounts (as a login's runtime
// tmpfs) is unmounted after its device was seen, and a child's server is
// mounted on the device number it freed: the server's claim of root is no
// more believed than on a number never seen.
TEST(StalledFileSystem, AServerOnAnUnmountedFileSystemsDeviceIsNotRoots) {
  SKIP_UNLESS_FUSE();
  TAVRIND_IN_OWN_NAMESPACES();
  Scratch s;
  const auto tmp = s.dir / "run";
  fs::create_directory(tmp);
  auto status = [](const fs::path& path) { return proc::cached_status(AT_FDCWD, path.c_str(), STATX_UID); };
  // Tests beside this one mount too, and may take the freed number first:
  // the scene is played again until the server has it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "mode=0755"), 0);
    fs::copy_file("/usr/bin/sleep", tmp / "sleep");
    const auto on_tmpfs = status(tmp / "sleep");
    ASSERT_TRUE(on_tmpfs);
    // A device mounted since the table was read is vouched for once it is
    // read again, within a second or so on a quiet machine.
    for (int i = 0; i < 6000 && proc::vouched_uid(*on_tmpfs) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(proc::vouched_uid(*on_tmpfs), 0u);
    ASSERT_EQ(::umount2(tmp.c_str(), 0), 0);
    StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", 0, s.mnt);
    if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
    const auto served = status(server / "exe");
    ASSERT_TRUE(served);
    ASSERT_EQ(served->stx_uid, 0u);
    if (proc::FileId::of(*served).dev != proc::FileId::of(*on_tmpfs).dev) continue;
    EXPECT_EQ(proc::vouched_uid(*served), proc::kUnvouchedUid);
    return;
  }
  GTEST_SKIP() << "other mounts took the freed device number every time";
}
#endif

}  // namespace
}  // namespace tavrind
