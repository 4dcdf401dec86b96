// Whether a user's own executable may load programs, asked off the reading
// thread: a reader that never answers (as a child's own file server may)
// holds neither the caller nor another owner's files.
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_proc.hpp"
#include "loop_mount.hpp"
#include "own_namespaces.hpp"
#include "stall_fs_server.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/exe_headers.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
using proc::ExeHeaders;
using testing::FakeProc;
using testing::FakeProcess;
using tavrin::sys::fsutil::kSettleSecs;

// Answers by inode: a held file's read waits until it is let go; a file
// marked a loader may load programs, any other may not. Records each read.
class FakeReader final : public proc::ExeHeaderReader {
 public:
  bool may_load_programs(const tavrin::sys::Fd& file) const override {
    struct ::stat st {};
    if (::fstat(file.get(), &st) != 0) return true;
    std::unique_lock lock(mu_);
    ++reads_[st.st_ino];
    read_.notify_all();
    let_go_.wait(lock, [&] { return !held_.contains(st.st_ino); });
    return loaders_.contains(st.st_ino);
  }
  void hold(ino_t ino) {
    const std::lock_guard lock(mu_);
    held_.insert(ino);
  }
  void let_go() {
    {
      const std::lock_guard lock(mu_);
      held_.clear();
    }
    let_go_.notify_all();
  }
  void loader(ino_t ino) {
    const std::lock_guard lock(mu_);
    loaders_.insert(ino);
  }
  int reads(ino_t ino) const {
    const std::lock_guard lock(mu_);
    const auto it = reads_.find(ino);
    return it == reads_.end() ? 0 : it->second;
  }
  // Waits until the file has been read `n` times: a read starts on a
  // worker, which a loaded machine may start late.
  bool wait_reads(ino_t ino, int n) const {
    std::unique_lock lock(mu_);
    return read_.wait_for(lock, std::chrono::seconds(60), [&] {
      const auto it = reads_.find(ino);
      return it != reads_.end() && it->second >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable let_go_;
  mutable std::condition_variable read_;
  mutable std::map<ino_t, int> reads_;
  std::set<ino_t> held_;
  std::set<ino_t> loaders_;
};

// The wall clock, in whole seconds as the daemon reads it, set by the test.
class SetClock final : public tavrin::sys::Clock {
 public:
  explicit SetClock(std::uint64_t at) : now(at) {}
  std::uint64_t now_utc() const override { return now.load(); }
  std::uint64_t suspended_secs() const override { return 0; }
  std::atomic<std::uint64_t> now;
};

// Long after any file a test writes: their stamps have settled.
constexpr std::uint64_t kLongAfter = 4'000'000'000;

// Processes of two children, each running files of its own, with maps cut
// at once (an allowance of 0), so that only the header tells whether what
// was left unread counts.
class HeaderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    add(100, "a1", 1001);
    add(101, "a2", 1001);
    add(102, "a1", 1001);
    add(200, "b1", 1002);
  }
  void TearDown() override {
    reader->let_go();
    for (const auto& h : made) EXPECT_TRUE(h->settle(60s));
  }
  void add(std::uint32_t pid, const char* file, std::uint32_t uid) {
    fake.add(FakeProcess(pid).args({file}).exe_file(file, uid), uid);
    testing::spit(fake.root() / std::to_string(pid) / "maps",
                  "55d1-55d2 r-xp 00002000 fe:00 248325                     /x\n");
  }
  ino_t ino(const char* file) const {
    struct ::stat st {};
    EXPECT_EQ(::stat((fake.bin() / file).c_str(), &st), 0);
    return st.st_ino;
  }
  // The whole second of the file's last change, of its contents or status.
  std::uint64_t changed(const char* file) const {
    struct ::stat st {};
    EXPECT_EQ(::stat((fake.bin() / file).c_str(), &st), 0);
    return static_cast<std::uint64_t>(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec));
  }
  // Whether the process counts as mapping any file: its file may load.
  bool cut(ExeHeaders& headers, std::uint32_t pid) {
    proc::ProcRoot root(fake.root());
    root.set_exe_headers(&headers);
    std::size_t none = 0;
    const auto p = proc::read_proc(root, pid, nullptr, false, true, &none);
    EXPECT_TRUE(p);
    return p && p->mapped.cut;
  }
  // Its answers, where they stand only briefly (a temp directory on tmpfs
  // or btrfs), stand for the whole test.
  ExeHeaders& headers(std::chrono::milliseconds wait, std::size_t reads_out = ExeHeaders::kReadsOut) {
    return *made.emplace_back(std::make_unique<ExeHeaders>(reader, wait, reads_out, clock, 1h));
  }
  // Asks until the file's answer has landed: while its owner's read is out
  // the file counts as may-load without another read.
  bool answered(ExeHeaders& h, std::uint32_t pid) {
    for (int i = 0; i < 6000; ++i) {
      if (!cut(h, pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeProc fake;
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>(kLongAfter);
  std::vector<std::unique_ptr<ExeHeaders>> made;
};

// An answer that comes in time is the answer, and is kept: each file is
// read once however many processes run it, and again once rewritten.
TEST_F(HeaderTree, AFileIsReadOnceAndAgainWhenRewritten) {
  reader->loader(ino("b1"));
  auto& h = headers(60s);
  EXPECT_FALSE(cut(h, 100));
  EXPECT_FALSE(cut(h, 102));
  EXPECT_FALSE(cut(h, 100));
  EXPECT_TRUE(cut(h, 200));
  EXPECT_EQ(reader->reads(ino("a1")), 1);
  EXPECT_EQ(reader->reads(ino("b1")), 1);

  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fake.bin() / "a1").c_str(), long_ago, 0), 0);
  reader->loader(ino("a1"));
  EXPECT_TRUE(cut(h, 102));
  EXPECT_EQ(reader->reads(ino("a1")), 2);
}

// A file changed lately is read each time it is asked: two changes within
// one tick of the file system's clock leave one stamp, so what was read
// under a fresh stamp may no longer be the file's header. Once the stamp
// has settled the file is read once more, and that answer is kept.
TEST_F(HeaderTree, AFileChangedLatelyIsReadEachTimeUntilItsStampSettles) {
  const auto a1 = ino("a1");
  clock->now = changed("a1");
  auto& h = headers(60s);
  EXPECT_FALSE(cut(h, 100));
  EXPECT_FALSE(cut(h, 102));
  EXPECT_EQ(reader->reads(a1), 2);

  // Rewritten in place within the same tick: the stamp is as it was.
  reader->loader(a1);
  clock->now = changed("a1") + kSettleSecs - 1;
  EXPECT_TRUE(cut(h, 100));
  EXPECT_EQ(reader->reads(a1), 3);

  clock->now = changed("a1") + kSettleSecs + 1;
  EXPECT_TRUE(cut(h, 102));
  EXPECT_TRUE(cut(h, 100));
  EXPECT_EQ(reader->reads(a1), 4);
}

// Whether an answer is kept, by the file's change times against the clock:
// only once both are kSettleSecs or more behind it, to the nanosecond, and
// never for a time the clock has not reached (set back, or a time a child
// set on its own file).
TEST(ExeHeaders, AnAnswerIsKeptOnlyUnderASettledStamp) {
  constexpr std::int64_t kNow = 1'700'000'000;
  constexpr std::int64_t kEdge = kNow - kSettleSecs;
  struct Case {
    const char* what;
    std::int64_t mtime_sec;
    std::uint32_t mtime_nsec;
    std::int64_t ctime_sec;
    std::uint32_t ctime_nsec;
    bool kept;
  };
  const Case cases[] = {
      {"changed as it is asked", kNow, 0, kNow, 0, false},
      {"changed a nanosecond short of settling", kEdge - 1, 0, kEdge, 1, false},
      {"changed just long enough before", kEdge, 0, kEdge, 0, true},
      {"changed long before", 1000, 0, 1000, 0, true},
      {"its time set back, its status changed a second before", 1000, 0, kNow - 1, 0, false},
      {"modified after the clock's now", kNow + 3600, 0, 1000, 0, false},
      {"modified at the end of time", INT64_MAX, 999'999'999, 1000, 0, false},
  };
  testing::TempDir dir;
  const auto file = dir / "prog";
  testing::spit(file, "");
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reader = std::make_shared<FakeReader>();
    ExeHeaders headers(reader, 60s, ExeHeaders::kReadsOut, std::make_shared<SetClock>(kNow));
    proc::FileStamp stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.mtime_sec = c.mtime_sec;
    stamp.mtime_nsec = c.mtime_nsec;
    stamp.ctime_sec = c.ctime_sec;
    stamp.ctime_nsec = c.ctime_nsec;
    stamp.uid = 1001;
    auto ask = [&] {
      return headers.may_load_programs(1001, stamp, tavrin::sys::Fd(::open(file.c_str(), O_PATH | O_CLOEXEC)));
    };
    EXPECT_FALSE(ask());
    // The same stamp, another header.
    reader->loader(st.st_ino);
    EXPECT_EQ(ask(), !c.kept);
    EXPECT_EQ(ask(), !c.kept);
    EXPECT_EQ(reader->reads(st.st_ino), c.kept ? 1 : 3);
    EXPECT_TRUE(headers.settle(60s));
  }
}

// A read that never comes back: the caller goes on at once with the file
// counted as may-load; that owner's other files are not read while it is
// out, and count as may-load too; another owner's file is read as ever.
// Once the read comes back its answer holds, and the owner reads again.
TEST_F(HeaderTree, AReadThatNeverAnswersHoldsNeitherTheCallerNorAnotherOwner) {
  reader->hold(ino("a1"));
  auto& h = headers(0ms);
  EXPECT_TRUE(cut(h, 100));
  EXPECT_TRUE(cut(h, 102));
  EXPECT_TRUE(cut(h, 101));
  cut(h, 200);
  EXPECT_TRUE(answered(h, 200));
  EXPECT_TRUE(cut(h, 101));
  EXPECT_TRUE(reader->wait_reads(ino("a1"), 1));
  EXPECT_EQ(reader->reads(ino("a1")), 1);
  EXPECT_EQ(reader->reads(ino("a2")), 0);
  EXPECT_EQ(reader->reads(ino("b1")), 1);

  reader->let_go();
  ASSERT_TRUE(h.settle(60s));
  EXPECT_FALSE(cut(h, 100));
  cut(h, 101);
  ASSERT_TRUE(h.settle(60s));
  EXPECT_FALSE(cut(h, 101));
  EXPECT_EQ(reader->reads(ino("a1")), 1);
  EXPECT_EQ(reader->reads(ino("a2")), 1);
}

// Past the reads allowed out in all, a file counts as may-load unread.
TEST_F(HeaderTree, PastTheReadsOutAFileCountsAsMayLoadUnread) {
  reader->hold(ino("a1"));
  auto& h = headers(0ms, 1);
  EXPECT_TRUE(cut(h, 100));
  EXPECT_TRUE(cut(h, 200));
  EXPECT_EQ(reader->reads(ino("b1")), 0);
  reader->let_go();
  ASSERT_TRUE(h.settle(60s));
  EXPECT_TRUE(answered(h, 200));
  EXPECT_EQ(reader->reads(ino("b1")), 1);
}

// The real reader on real files: the loader and what is no ELF file may
// load programs; an ordinary program, which names its interpreter, may not.
TEST(RealExeHeaderReader, ALoaderOrWhatIsNoElfFileMayLoadPrograms) {
  struct Case {
    const char* path;
    bool may;
  };
  testing::TempDir dir;
  const auto script = dir / "script";
  testing::spit(script, "#!/bin/sh\n");
  const Case cases[] = {
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/usr/bin/yes", false},
      {script.c_str(), true},
  };
  const proc::RealExeHeaderReader reader;
  for (const auto& c : cases) {
    if (::access(c.path, R_OK) != 0) continue;
    const tavrin::sys::Fd fd(::open(c.path, O_PATH | O_CLOEXEC));
    ASSERT_TRUE(fd.open()) << c.path;
    EXPECT_EQ(reader.may_load_programs(fd), c.may) << c.path;
  }
}

// The real reader, counting its reads.
class CountedReader final : public proc::ExeHeaderReader {
 public:
  bool may_load_programs(const tavrin::sys::Fd& file) const override {
    ++reads;
    return real_.may_load_programs(file);
  }
  mutable std::atomic<int> reads = 0;

 private:
  proc::RealExeHeaderReader real_;
};

// Where one stamp means one content (a disk file system on a disk of the
// machine's own) a file's answer is kept; elsewhere it stands briefly. On
// tmpfs a child rewrites its own program's bytes through a shared mapping
// (each page read first, which maps it writable) with no change of time;
// btrfs can show a removed file's stamp on a snapshot's file; a loop
// device's image is its owner's to rewrite. On each, the processes that
// run one file share its read while the answer stands, and once it has
// stood its time the file is read as it is now: rewritten after it was
// read as an ordinary program's, it is the loader's.
TEST(RealExeHeaders, AnAnswerStandsForEverOnlyWhereAStampMeansOneContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TAVRIND_IN_OWN_NAMESPACES();
  std::error_code ec;
  const auto loader = std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2", ec);
  if (ec) GTEST_SKIP() << "no /lib64/ld-linux-x86-64.so.2";
  const std::string loader_bytes = tavrin::sys::testing::slurp(loader);
  const std::string program_bytes = tavrin::sys::testing::slurp("/usr/bin/true");
  testing::TempDir dir;
  struct Mounted {
    std::filesystem::path at;
    ~Mounted() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  // The temp directory's own file system stands for a disk of the
  // machine's own where it is ext4 on a device that is neither a loop
  // device nor one a file system hands out itself.
  struct ::stat tmp {};
  ASSERT_EQ(::stat(dir.path().c_str(), &tmp), 0);
  struct ::statfs tmp_fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &tmp_fs), 0);
  const bool own_disk = tmp_fs.f_type == EXT4_SUPER_MAGIC && major(tmp.st_dev) != 0 && major(tmp.st_dev) != LOOP_MAJOR;
  struct Row {
    const char* name;
    const char* mount;  // none: the temp directory's own
    bool kept;
  } rows[] = {{"ext4, a disk of the machine's own", nullptr, true},
              {"ext4 in a loop device", "ext4", false},
              {"btrfs", "btrfs", false},
              {"tmpfs", "tmpfs", false}};
  int tried = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto at = dir.path();
    std::optional<Mounted> mounted;
    if (!row.mount && !own_disk) {
      std::cerr << "the temp directory is on no ext4 disk of the machine's own: row left out\n";
      continue;
    }
    if (row.mount) {
      at = dir / row.mount;
      std::filesystem::create_directories(at);
      const std::string type = row.mount;
      const bool made = type == "tmpfs" ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0
                                        : testing::mount_loop(type, dir.path(), at);
      if (!made) {
        std::cerr << "no " << type << " file system of the test's own here: row left out\n";
        continue;
      }
      mounted.emplace().at = at;
    }
    ++tried;
    // The program, as long as the loader is, so that its size never moves.
    const auto file = at / "prog";
    std::string padded = program_bytes;
    padded.resize(std::max(program_bytes.size(), loader_bytes.size()), '\0');
    tavrin::sys::testing::spit(file, padded);
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    // Past the file system clock's tick of the copy, as a settled stamp is.
    std::this_thread::sleep_for(50ms);

    auto ask = [&](ExeHeaders& headers) {
      tavrin::sys::Fd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
      const auto stamp = proc::cached_stamp(fd.get(), "");
      EXPECT_TRUE(stamp);
      return stamp && headers.may_load_programs(1001, *stamp, std::move(fd));
    };
    auto with = [&](const std::shared_ptr<CountedReader>& reader, std::chrono::milliseconds brief) {
      return std::make_unique<ExeHeaders>(reader, 60s, ExeHeaders::kReadsOut, std::make_shared<SetClock>(kLongAfter),
                                          brief);
    };
    // While the answer stands, every ask shares one read.
    const auto shared_reads = std::make_shared<CountedReader>();
    const auto standing = with(shared_reads, 1h);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(*standing));
    EXPECT_EQ(shared_reads->reads.load(), 1);

    // Once the brief time is up the file is read again, unless kept.
    const auto reads = std::make_shared<CountedReader>();
    const auto headers = with(reads, 100ms);
    EXPECT_FALSE(ask(*headers));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(ask(*headers));
    EXPECT_EQ(reads->reads.load(), row.kept ? 1 : 2);

    // Rewritten through a mapping: read as it is now.
    {
      const tavrin::sys::Fd rw(::open(file.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(rw.open());
      void* map = ::mmap(nullptr, padded.size(), PROT_READ | PROT_WRITE, MAP_SHARED, rw.get(), 0);
      ASSERT_NE(map, MAP_FAILED);
      auto* bytes = static_cast<volatile char*>(map);
      char sum = 0;
      for (std::size_t at_byte = 0; at_byte < padded.size(); at_byte += 4096) sum += bytes[at_byte];
      (void)sum;
      std::memcpy(map, loader_bytes.data(), loader_bytes.size());
      ::munmap(map, padded.size());
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(ask(*headers));
    EXPECT_TRUE(standing->settle(60s));
    EXPECT_TRUE(headers->settle(60s));
  }
  if (tried == 0) GTEST_SKIP() << "no file system of the test's own could be mounted here";
}

#ifdef TAVRIND_TEST_STALL_FS
const testing::TestUid kServed;

// A child's program runs from a file system that the child's own server
// serves to root too, and the server stops answering once it runs. The
// process is read all the same: its executable is known by the attributes
// the kernel holds, and the file, whose header cannot be read, counts as
// one that may load programs.
TEST(StalledFileSystem, AProgramWhoseFileSystemStopsAnsweringIsReadAllTheSame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to take another uid";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  TAVRIND_IN_OWN_NAMESPACES();
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  // Declared before the server, so ended after it: a request the server
  // has taken holds its caller until the connection ends.
  struct Victim {
    pid_t pid = -1;
    ~Victim() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } victim;
  testing::StallFsServer server(TAVRIND_TEST_STALL_FS, "/usr/bin/sleep", kServed, mnt);
  if (!server.ready()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";

  const std::string exe = (server / "exe").string();
  const uid_t uid = kServed;
  victim.pid = ::fork();
  if (victim.pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto pid = static_cast<std::uint32_t>(victim.pid);
  bool runs = false;
  for (int i = 0; i < 500 && !runs; ++i) {
    runs = proc::read_exe_link(pid) == exe;
    if (!runs) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(runs);
  ASSERT_TRUE(server.stall());

  std::optional<proc::ProcId> p;
  const bool done = server.ends_within(20s, [&] {
    const proc::ProcRoot root;
    std::size_t none = 0;
    p = proc::read_proc(root, pid, nullptr, false, true, &none);
  });
  ASSERT_TRUE(done) << "the read waited on the stalled file system";
  ASSERT_TRUE(p);
  EXPECT_EQ(p->exe, exe);
  EXPECT_EQ(p->exe_uid, kServed);
  EXPECT_TRUE(p->exe_id);
  EXPECT_TRUE(p->mapped.cut);
}
#endif

}  // namespace
}  // namespace tavrind
