// The loop's pure pieces: timing, awake charge, gifts, the inbox rule and
// the status change test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <string>
#include <vector>

#include "tavrin/primitives/json.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrind/runtime/feeding.hpp"
#include "tavrind/helpers/instance_lock.hpp"
#include "tavrind/runtime/paths.hpp"
#include "tavrind/runtime/status_events.hpp"
#include "tavrind/runtime/timing.hpp"
#include "tavrind/policy/local_adjust.hpp"
#include "tavrind/policy/state_file.hpp"
#include "scoped_env.hpp"
#include "sys_temp_dir.hpp"

namespace {

using namespace tavrind::runtime;
using namespace tavrind::helpers;
using tavrin::proto::GiftBody;
using tavrin::schedule::ExtensionTarget;
using tavrin::schedule::LockReason;

// The lock is the file's, not the process's: a second taker, even in the
// same process, finds it held and reads the holder's pid; once let go it is
// taken again and the pid replaced whole. A directory that cannot be made
// is broken; a lock file that is a symbolic link is replaced, never
// followed.
TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  // TempDir gives a fresh directory, and run_dir sits two levels below it where nothing exists
  // yet, so the first take has to create the whole path before it can lock.
  tavrin::sys::testing::TempDir dir;
  const auto run_dir = dir.path() / "run" / "tavrin";
  {
    auto first = InstanceLock::take(run_dir, 4242);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    EXPECT_EQ(tavrin::sys::testing::slurp(run_dir / kInstanceLockName), "4242\n");
    // The first lock is still in scope, so this is a second taker in the same process. It gets
    // Held with the pid read back from the file, and the file keeps 4242.
    auto second = InstanceLock::take(run_dir, 77);
    ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(second));
    EXPECT_EQ(std::get<InstanceLock::Held>(second).pid, 4242);
    EXPECT_EQ(instance_held_line(std::get<InstanceLock::Held>(second)),
              "another tavrind is already running (pid 4242); this one stops");
    EXPECT_EQ(tavrin::sys::testing::slurp(run_dir / kInstanceLockName), "4242\n");
  }
  // Leaving the block above destroyed the first lock and released it. The file now reads "77\n"
  // and not "77\n2\n", which shows that the shorter pid replaced the longer one whole rather than
  // being written over its first bytes.
  auto again = InstanceLock::take(run_dir, 77);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(again));
  EXPECT_EQ(tavrin::sys::testing::slurp(run_dir / kInstanceLockName), "77\n");

  // A regular file stands where the directory should be, so no lock directory can be made beneath
  // it and take reports Broken.
  tavrin::sys::testing::spit(dir.path() / "file", "x");
  EXPECT_TRUE(std::holds_alternative<InstanceLock::Broken>(InstanceLock::take(dir.path() / "file", 1)));
  const auto linked = dir.path() / "linked";
  std::filesystem::create_directories(linked);
  // The lock's name is a dangling link to "elsewhere". If take followed it, that file would be
  // created, so its absence and a regular file under the name together show that the link was
  // replaced.
  std::filesystem::create_symlink(dir.path() / "elsewhere", linked / kInstanceLockName);
  auto through_link = InstanceLock::take(linked, 1);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(through_link));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(linked / kInstanceLockName)));
  // A Held carrying no pid is printed with "pid unknown" in place of a number.
  EXPECT_EQ(instance_held_line(InstanceLock::Held{}),
            "another tavrind is already running (pid unknown); this one stops");
}

// The uid and gid the Squatter switches to, so that its opens and locks are checked as another
// account's and not root's.
constexpr uid_t kOtherUid = 65534;

// Another account's process that opens a file and holds locks on it until
// the test lets go: what any account can do with a descriptor it can get.
class Squatter {
 public:
  // `flock_op` 0 for no flock, `fcntl_type` F_UNLCK for no fcntl lock.
  Squatter(const std::filesystem::path& path, int open_flags, int flock_op, short fcntl_type) {
    // The ready pipe carries the child's errno back to the parent. The hold pipe keeps the child,
    // and so its descriptor and locks, alive until the parent closes its write end.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The path is made into a string before fork, so the child only needs c_str on a string it
    // already has.
    const std::string file = path.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // In the child, PR_SET_PDEATHSIG kills it if the test process dies. It then closes the pipe
    // ends it does not use, so that the parent closing hold[1] gives it EOF.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(hold[1]);
      // The order matters. Groups and the gid are dropped while the process is still root, because
      // once setresuid has given up root, setgroups and setresgid would fail.
      int err = 0;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        err = errno;
      // The open runs only after privileges are dropped, so file permissions are checked against
      // the other account. Any earlier error skips every later step and is the one reported.
      const int fd = err ? -1 : ::open(file.c_str(), open_flags | O_CLOEXEC);
      if (!err && fd < 0) err = errno;
      // LOCK_NB makes a flock already held elsewhere fail with an errno instead of blocking the
      // test forever.
      if (!err && flock_op && ::flock(fd, flock_op | LOCK_NB) != 0) err = errno;
      // Zero-initialised, the struct has l_start 0 and l_len 0, which under POSIX covers the whole
      // file to its end.
      struct flock l{};
      l.l_type = fcntl_type;
      l.l_whence = SEEK_SET;
      if (!err && fcntl_type != F_UNLCK && ::fcntl(fd, F_SETLK, &l) != 0) err = errno;
      (void)!::write(ready[1], &err, sizeof err);
      // This read blocks until the parent closes hold[1]. Only then does the child exit, which
      // drops its descriptor and both locks.
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    // A short read means the child died before it could report, and that is recorded as -1 rather
    // than 0.
    if (::read(ready[0], &err_, sizeof err_) != static_cast<ssize_t>(sizeof err_)) err_ = -1;
    ::close(ready[0]);
  }
  // Closing hold_ lets the child exit. The kill covers a child stuck elsewhere, and waitpid reaps
  // it so its locks are gone before the next row begins.
  ~Squatter() {
    ::close(hold_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same pipe and kill and reap the same pid a second time.
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  // 0 once the file is open and every lock asked for is held; else errno.
  int error() const { return err_; }

 private:
  // The forked child, killed and reaped in the destructor.
  pid_t pid_ = -1;
  // The parent's write end of the hold pipe; closing it releases the child.
  int hold_ = -1;
  // The errno sent back by the child, or -1 if nothing arrived.
  int err_ = 0;
};

// The lock file a start put in place: a file of its own only it can open,
// holding `text`.
void expect_root_only_file_of(const std::filesystem::path& lock_file, const std::string& text) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link left under the lock's name fails the S_ISREG
  // check below.
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600
  // with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tavrin::sys::testing::slurp(lock_file), text);
}

// Whatever another account holds on whatever it could leave under the
// lock's name, a daemon takes the lock; then nobody else can open the file
// and a second daemon is refused with the first one's pid.
TEST(InstanceLock, NoOtherAccountCanHoldItOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another account";
  namespace fs = std::filesystem;
  // Each row is one thing another account could leave under the lock's name, with the open flags
  // and locks it then holds on it.
  struct Row {
    const char* name;
    bool others_dir;  // the directory is the other account's, open to all
    bool link;        // the name is that account's link to its own file
    int open_flags;
    int flock_op;
    short fcntl_type;
  } rows[] = {
      {"root's 0644 file, a shared flock and a read lock", false, false, O_RDONLY, LOCK_SH, F_RDLCK},
      {"root's 0644 file, an exclusive flock and a read lock", false, false, O_RDONLY, LOCK_EX, F_RDLCK},
      {"a file the account planted, an exclusive flock and a write lock", true, false, O_RDWR, LOCK_EX, F_WRLCK},
      {"a link the account planted to its file, write-locked", true, true, O_RDWR, LOCK_EX, F_WRLCK},
  };
  // Every row gets a fresh TempDir, so no lock or file from one row carries into the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tavrin::sys::testing::TempDir dir;
    // 0755 lets the other account pass through the temporary directory to reach the files inside
    // it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto run_dir = dir.path() / "tavrin";
    const auto lock_file = run_dir / kInstanceLockName;
    const auto theirs = dir.path() / "theirs";
    fs::create_directories(run_dir);
    fs::path held;
    // In link rows the lock's name is a symbolic link to the account's own file, and that file is
    // what the Squatter opens and locks.
    if (row.link) {
      tavrin::sys::testing::spit(theirs, "999\n");
      fs::create_symlink(theirs, lock_file);
      held = theirs;
    } else {
      tavrin::sys::testing::spit(lock_file, "999\n");
      held = lock_file;
    }
    // Root's 0644 file can only be opened read-only by the other account. In the account's own
    // rows, 0666 lets it open read-write and take a write lock.
    ASSERT_EQ(::chmod(held.c_str(), row.others_dir ? 0666 : 0644), 0);
    if (row.others_dir) {
      ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0);
      for (const auto& p : {run_dir, held}) ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
      // lchown changes the link itself. chown on the link would follow it and change only the file
      // it names.
      ASSERT_EQ(::lchown(lock_file.c_str(), kOtherUid, kOtherUid), 0);
    }
    // The Squatter must report 0, so the locks really are held while take runs below. Otherwise
    // the row would test nothing.
    const Squatter before(held, row.open_flags, row.flock_op, row.fcntl_type);
    ASSERT_EQ(before.error(), 0) << "the other account holds its locks";

    // take has to succeed while the other account still holds its flock and fcntl lock on whatever
    // was under the name.
    auto taken = InstanceLock::take(run_dir, 4242);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(taken));
    expect_root_only_file_of(lock_file, "4242\n");
    struct stat st{};
    // Afterwards the directory belongs to the effective uid and has no group or other write bit,
    // even in rows where it was 0777 and the other account's.
    ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u);
    if (row.link) {
      EXPECT_EQ(tavrin::sys::testing::slurp(theirs), "999\n") << "the link is never followed";
    }

    // The new lock file, root-owned and 0600, has to refuse the other account for a read-only open
    // and for a read-write open alike.
    for (const int flags : {O_RDONLY, O_RDWR}) {
      const Squatter after(lock_file, flags, 0, F_UNLCK);
      EXPECT_EQ(after.error(), EACCES) << "open flags " << flags;
    }
    // The lock is held by this process's lock file, so a second daemon is refused and reads pid
    // 4242 from it.
    auto second = InstanceLock::take(run_dir, 77);
    ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(second));
    EXPECT_EQ(std::get<InstanceLock::Held>(second).pid, 4242);
  }
}

// While another account could write the directory it could leave there, as
// well as its own file under the lock's name, anything under the names a
// start may pick for the file it puts in its place (a directory there
// cannot be unlinked like a file), and whatever the daemon would read
// there (a pause flag, a link in the place of the state directory): the
// start still takes the lock, a second daemon is refused, and nothing the
// account left stays: its directories are removed once moved aside,
// without following the links in them or touching the files they name.
TEST(InstanceLock, WhatAnotherAccountLeftBesideTheFileDoesNotStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another account";
  namespace fs = std::filesystem;
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto run_dir = dir.path() / "tavrin";
  const auto lock_file = run_dir / kInstanceLockName;
  fs::create_directories(run_dir);
  // The directory already holds a lock file with another pid, which the account then owns and
  // opens to everyone below.
  tavrin::sys::testing::spit(lock_file, "999\n");
  // Outside the directory: what links inside the account's point at.
  const auto victim = dir.path() / "victim";
  fs::create_directories(victim / "sub");
  tavrin::sys::testing::spit(victim / "file", "keep\n");
  // Two candidate names for the replacement file, one of them carrying the pid 4242 that the take
  // below uses. Each is planted as a directory tree so that it cannot simply be unlinked.
  for (const char* name : {"tavrind.pid.new.4242", "tavrind.pid.new"}) {
    const auto planted = run_dir / name;
    fs::create_directories(planted / "inside" / "deeper");
    fs::create_symlink(victim, planted / "inside" / "to_dir");
    fs::create_symlink(victim / "file", planted / "to_file");
    fs::create_hard_link(victim / "file", planted / "inside" / "hard");
    // Every level is the account's and open to all, as if the account had made the whole tree
    // itself.
    for (const auto& p : {planted, planted / "inside", planted / "inside" / "deeper"}) {
      ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
  }
  // A pause flag and a state link are left where the daemon would read them; both must be gone
  // after the start.
  tavrin::sys::testing::spit(run_dir / "paused", "");
  fs::create_directories(dir.path() / "theirs");
  fs::create_symlink(dir.path() / "theirs", run_dir / "state");
  ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0);
  for (const auto& p : {run_dir, lock_file, run_dir / "paused"}) ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::lchown((run_dir / "state").c_str(), kOtherUid, kOtherUid), 0);

  // take succeeds with the planted trees, the pause flag and the state link all in place.
  auto taken = InstanceLock::take(run_dir, 4242);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(taken));
  expect_root_only_file_of(lock_file, "4242\n");
  // The run directory is listed after the start, and only the lock file may be left in it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(kInstanceLockName)});
  // The victim directory and file survive, so the removal never followed the planted links into
  // them.
  EXPECT_TRUE(fs::is_directory(victim / "sub"));
  EXPECT_EQ(tavrin::sys::testing::slurp(victim / "file"), "keep\n");
  struct stat st{};
  // The victim's owner is still the effective uid, so removing the trees never changed a file
  // reached through its hard link.
  ASSERT_EQ(::stat((victim / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "a file named by a hard link is never changed";
  auto second = InstanceLock::take(run_dir, 77);
  ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(second));
  EXPECT_EQ(std::get<InstanceLock::Held>(second).pid, 4242);
}

// What one start moved aside but could not remove in its time (kept here
// as a tree a start left behind) is removed by the next, in a directory
// closed to others all along.
TEST(InstanceLock, WhatAStartLeftAsideTheNextRemoves) {
  namespace fs = std::filesystem;
  tavrin::sys::testing::TempDir dir;
  const auto run_dir = dir.path() / "tavrin";
  // A leftover tree under a "stale." name, holding a nested directory, a file and a link up to the
  // temporary root.
  fs::create_directories(run_dir / "stale.00112233" / "a" / "b");
  tavrin::sys::testing::spit(run_dir / "stale.00112233" / "a" / "f", "x");
  fs::create_symlink(dir.path(), run_dir / "stale.00112233" / "link");
  // 0755 keeps the directory closed to writes by others.
  ASSERT_EQ(::chmod(run_dir.c_str(), 0755), 0);
  auto taken = InstanceLock::take(run_dir, 4242);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(taken));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(kInstanceLockName)});
  // The link pointed at the temporary root, and that root still existing shows the removal did not
  // follow it.
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

// Whether a daemon runs, as recovery asks it: the lock held or free, never
// taken by the asking.
TEST(InstanceLock, HolderSaysWhetherADaemonHoldsItWithoutTakingIt) {
  tavrin::sys::testing::TempDir dir;
  const auto run_dir = dir.path() / "run" / "tavrin";
  // Before any daemon runs, the directory does not exist yet, and holder answers with monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(InstanceLock::holder(run_dir)));
  {
    auto daemon = InstanceLock::take(run_dir, 4242);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(daemon));
    // While the daemon's lock is in scope, holder reports Held with the pid it read from the file.
    auto held = InstanceLock::holder(run_dir);
    ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(held));
    EXPECT_EQ(std::get<InstanceLock::Held>(held).pid, 4242);
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(InstanceLock::holder(run_dir)));
  // Asking took nothing: the next daemon takes the lock.
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(InstanceLock::take(run_dir, 77)));
}

// Time no child could be given yet survives as its own file; a file that
// does not read gives none rather than a part.
TEST(HeldGrants, RoundTripAndRefusal) {
  using tavrin::spine::PendingExtension;
  // The second entry leaves out the last field, so it round-trips with no expiry.
  const std::vector<PendingExtension> held{
      {std::string(64, 'a'), std::nullopt, 1797328800, 5, tavrin::proto::LimitHit::Budget, 1797330000},
      {std::string(64, 'b'), std::string("games"), 1797328900, 15, tavrin::proto::LimitHit::Bucket}};
  EXPECT_EQ(held_from_json(held_to_json(held)), held);
  // With the requests yet to be told, kept and lapsed alike.
  const HeldGrants grants{held, {std::string(64, 'c')}, {std::string(64, 'd'), std::string(64, 'e')}};
  const auto back = held_grants_from_json(held_grants_to_json(grants));
  EXPECT_EQ(back.held, held);
  EXPECT_EQ(back.given, grants.given);
  EXPECT_EQ(back.lapsed, grants.lapsed);
  // The "given" list holds a number where an id belongs, so that list comes back empty rather than
  // holding a part.
  EXPECT_TRUE(held_grants_from_json(R"({"v":1,"held":[],"given":[1]})").given.empty());
  // A file kept before grants carried their expiry still reads.
  EXPECT_EQ(held_from_json(R"({"v":1,"held":[{"grantId":"x","grantedAt":1,"minutes":5,"limitHit":"budget"}]})"),
            (std::vector<PendingExtension>{{"x", std::nullopt, 1, 5, tavrin::proto::LimitHit::Budget}}));
  // Each of these reads as an empty list and never as a partial one: empty text, cut-off JSON,
  // version 2, an entry missing keys, and minutes too large.
  for (const char* bad : {"", "{", R"({"v":2,"held":[]})", R"({"v":1,"held":[{"grantId":"x"}]})",
                          R"({"v":1,"held":[{"grantId":"x","grantedAt":1,"minutes":70000,"limitHit":"budget"}]})"})
    EXPECT_TRUE(held_from_json(bad).empty()) << bad;
}

// The rows fix the nap length, the naps per tick, and which passes begin_pass marks as full. Tick
// 10 gives 2 s naps, five to a tick, so passes 0 and 5 are full; tick 0 and tick 1 make every pass
// full.
TEST(LoopTiming, NapAndFullPassesFollowTheTick) {
  struct Row {
    std::uint64_t tick, nap, per_tick;
    std::vector<bool> first_passes;
  };
  for (const auto& r : std::vector<Row>{{10, 2, 5, {true, false, false, false, false, true, false}},
                                        {0, 1, 1, {true, true, true}},
                                        {1, 1, 1, {true, true}},
                                        {3, 2, 1, {true, true}},
                                        {5, 2, 2, {true, false, true, false}}}) {
    LoopTiming t(r.tick);
    EXPECT_EQ(t.nap_secs(), r.nap) << r.tick;
    EXPECT_EQ(t.naps_per_tick(), r.per_tick) << r.tick;
    for (std::size_t i = 0; i < r.first_passes.size(); ++i) EXPECT_EQ(t.begin_pass(), r.first_passes[i]) << r.tick << " pass " << i;
  }
}

// Each observe returns the wall-clock gap since the last pass minus any growth in suspended
// seconds, clamped to between 0 and four ticks.
TEST(AwakeCharge, ChargesAwakeSecondsBetweenZeroAndFourTicks) {
  struct Step {
    std::uint64_t now, suspended, charge;
  };
  struct Row {
    const char* name;
    std::uint64_t tick;
    std::vector<Step> steps;
  };
  // Traced examples from the rows. 1000 to 4602 is 3602 s, with suspended time growing by 3600, so
  // 2 s are charged. A 100 s gap at tick 10 is capped at 40. A clock that steps back to 900
  // charges 0 and becomes the new base, so 902 then charges 2.
  const std::vector<Row> rows = {
      {"first pass charges nothing, then the delta", 10, {{1000, 0, 0}, {1002, 0, 2}, {1004, 0, 2}}},
      {"a late pass is capped at four ticks", 10, {{1000, 0, 0}, {1100, 0, 40}}},
      {"an hour suspended is not charged", 10, {{1000, 5, 0}, {1000 + 3602, 3605, 2}}},
      {"suspended longer than the gap charges 0", 10, {{1000, 0, 0}, {1002, 10, 0}}},
      {"clock stepped back charges 0 and rebases", 10, {{1000, 0, 0}, {900, 0, 0}, {902, 0, 2}}},
      {"suspended count shrinking is not negative sleep", 10, {{1000, 50, 0}, {1003, 10, 3}}},
      {"tick 0 counts as 1", 0, {{1000, 0, 0}, {1010, 0, 4}}},
      {"huge tick saturates the cap", UINT64_MAX, {{0, 0, 0}, {UINT64_MAX, 0, UINT64_MAX > INT64_MAX ? INT64_MAX : 0}}},
  };
  for (const auto& r : rows) {
    AwakeCharge a(r.tick);
    for (const auto& s : r.steps) EXPECT_EQ(a.observe(s.now, s.suspended), s.charge) << r.name;
  }
  // The cap is four ticks, so tick 10 gives 40.
  EXPECT_EQ(AwakeCharge(10).cap_secs(), 40);
}

TEST(Paths, UnderMovesEveryPathBelowTheRoot) {
  // Every path is the default path with the root placed in front of it.
  const Paths p = Paths::under("/scratch");
  EXPECT_EQ(p.passwd, "/scratch/etc/passwd");
  EXPECT_EQ(p.machine_key(), "/scratch/var/lib/tavrin/machine.key");
  EXPECT_EQ(p.consoles.at(1), "/scratch/dev/tty0");
  EXPECT_EQ(p.effect_paths().cgroup_root, "/scratch/sys/fs/cgroup");
  EXPECT_EQ(p.pause_flag, "/scratch/run/tavrin/paused");
  // A default-built Paths carries no prefix.
  EXPECT_EQ(Paths{}.device_pub(), "/var/lib/tavrin/device.pub");
}

// The daemon finds the state and adjust files where the programs that read
// or write them beside it do, for every value of the variables.
TEST(Paths, DirectoryVariablesAgreeWithTheModulesThatShareThem) {
  // Each variable is tried unset, empty, as a plain path, and as a name holding a non-ASCII byte.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/x/dir", "\xff/bad"}) {
    tavrind::testing::ScopedEnv state("TAVRIN_STATE_DIR", value);
    tavrind::testing::ScopedEnv adjust("TAVRIN_ADJUST_DIR", value);
    const Paths p = Paths::from_env();
    const std::string shown = value ? value : "(unset)";
    EXPECT_EQ(p.state_dir, tavrind::policy::state_file::state_dir()) << shown;
    // lexically_normal removes differences in spelling such as doubled or trailing separators, so
    // only the path itself is compared.
    EXPECT_EQ((p.adjust_dir / "1001.json").lexically_normal(),
              fs::path(tavrind::policy::local_adjust::adjust_path(1001)).lexically_normal())
        << shown;
  }
  // An empty value acts like an unset one and gives the default state directory.
  tavrind::testing::ScopedEnv empty("TAVRIN_STATE_DIR", "");
  EXPECT_EQ(Paths::from_env().state_dir, "/run/tavrin/state");
}

// Builds a gift that is usable by default, version 1 with id "g1". Each row changes one field away
// from that.
GiftBody gift(std::uint16_t minutes, std::uint64_t expires, std::string id = "g1", std::uint32_t v = 1,
              std::optional<std::string> group = std::nullopt) {
  GiftBody g;
  g.v = v;
  g.id = std::move(id);
  g.minutes = minutes;
  g.expires_at = expires;
  g.group_id = std::move(group);
  return g;
}

// At now 5000 the expiry must be strictly later, so 5001 passes and 5000 fails. Minutes must be
// between 1 and 1440, the version must be 1, and the id must not be empty.
TEST(Gifts, UsableOnlyWithVersionIdExpiryAndMinutesInRange) {
  const std::int64_t now = 5000;
  struct Row {
    GiftBody g;
    bool usable;
  };
  for (const auto& r : std::vector<Row>{{gift(1, 5001), true},
                                        {gift(1440, 9999), true},
                                        {gift(0, 9999), false},
                                        {gift(1441, 9999), false},
                                        {gift(10, 9999, "g", 2), false},
                                        {gift(10, 9999, ""), false},
                                        {gift(10, 5000), false},
                                        {gift(10, 4000), false}})
    EXPECT_EQ(gift_usable(r.g, now), r.usable) << r.g.minutes << " " << r.g.expires_at << " v" << r.g.v;
}

// Only a group that the clause names goes to a bucket. A group with no clause, or a group the
// clause lacks, falls back to the lock reason. Schedule stays Schedule, while StandDown or no
// reason goes to the budget.
TEST(Gifts, RouteToANamedBucketElseThePoolByLockReason) {
  tavrin::schedule::GrantBuckets clause;
  clause.buckets.push_back({"games", "Games", {"org.game"}, 30, std::nullopt});
  clause.buckets.push_back({"video", "Video", {"org.video"}, 20, std::nullopt});
  struct Row {
    std::optional<std::string> group;
    std::optional<LockReason> reason;
    bool with_clause;
    GiftRoute route;
  };
  for (const auto& r : std::vector<Row>{
           {"video", std::nullopt, true, BucketRoute{"video"}},
           {"video", LockReason::Schedule, false, ExtensionTarget::Schedule},
           {"other", LockReason::Budget, true, ExtensionTarget::Budget},
           {std::nullopt, LockReason::Schedule, true, ExtensionTarget::Schedule},
           {std::nullopt, LockReason::StandDown, true, ExtensionTarget::Budget},
           {std::nullopt, std::nullopt, true, ExtensionTarget::Budget},
       })
    EXPECT_EQ(gift_route(gift(10, 9999, "g", 1, r.group), r.reason, r.with_clause ? &clause : nullptr), r.route)
        << r.group.value_or("-");
}

// A policy of `daily` budget minutes, counted in UTC, with the device as its only source.
tavrin::spine::EffectivePolicy budget_policy(std::uint32_t daily) {
  tavrin::spine::EffectivePolicy p;
  tavrin::schedule::GrantBudget b;
  b.daily_minutes = daily;
  b.tz = "UTC";
  p.budget = b;
  p.source = tavrin::spine::PolicySource::DeviceOnly;
  return p;
}

TEST(Gifts, FeedingAppliesOnceAndNamesAnUnknownGroup) {
  tavrin::spine::MultiChildEnforcer e;
  const std::int64_t now = 1'797'328'800;
  // The callback returns nullopt for every uid it is asked about.
  e.sync({{1001, budget_policy(30)}}, now, [](std::uint32_t) { return std::nullopt; });
  const auto before = e.remaining(1001, now)->effective_secs;
  const std::string text =
      R"({"v":1,"issuedAt":1,"id":"abc","minutes":15,"expiresAt":)" + std::to_string(now + 100) + R"(,"groupId":"x\"y"})";
  auto line = feed_gift(e, 1001, text, now, nullptr);
  EXPECT_EQ(line, "tavrind: gift abc named unknown group Some(\"x\\\"y\") for uid 1001 — routing to the whole-device "
                  "pool instead");
  // 15 minutes are added as 900 s to the pool, because no bucket clause was passed.
  EXPECT_EQ(e.remaining(1001, now)->effective_secs, before + 900);
  // Feeding the same id "abc" again adds nothing more.
  feed_gift(e, 1001, text, now, nullptr);
  EXPECT_EQ(e.remaining(1001, now)->effective_secs, before + 900) << "a gift counts once";
  // Text that does not parse, and a gift of 0 minutes, both return no line and change nothing.
  EXPECT_EQ(feed_gift(e, 1001, "not json", now, nullptr), std::nullopt);
  EXPECT_EQ(feed_gift(e, 1001, R"({"v":1,"issuedAt":1,"id":"z","minutes":0,"expiresAt":9999999999})", now, nullptr),
            std::nullopt);
  EXPECT_EQ(e.remaining(1001, now)->effective_secs, before + 900);
}

TEST(ExtensionInbox, GoesToTheFirstFileWithTheExactSubject) {
  // The subject must match byte for byte, so 64 'A' is a different subject from 64 'a'.
  const std::string subject(64, 'a');
  const std::string upper(64, 'A');
  // The passwd text maps ann to uid 1001 and bob to uid 1002.
  const std::string passwd = "ann:x:1001:1001::/home/ann:/bin/sh\nbob:x:1002:1002::/home/bob:/bin/sh\n";
  auto cfg = [](std::optional<std::string> s) {
    tavrin::spine::ChildConfig c;
    c.subject = std::move(s);
    return c;
  };
  struct Row {
    const char* name;
    LoadedLimits limits;
    std::optional<std::uint32_t> uid;
  };
  // The first file with the subject decides the result. When its user is missing from passwd, as
  // zed is, the answer is none, and a later match is not tried.
  for (const auto& r : std::vector<Row>{
           {"exact match", {{"ann", cfg(std::nullopt)}, {"bob", cfg(subject)}}, 1002},
           {"upper case is another subject", {{"ann", cfg(upper)}}, std::nullopt},
           {"first of two wins", {{"ann", cfg(subject)}, {"bob", cfg(subject)}}, 1001},
           {"first unresolved keeps the inbox", {{"zed", cfg(subject)}, {"bob", cfg(subject)}}, std::nullopt},
           {"no file", {}, std::nullopt},
       })
    EXPECT_EQ(inbox_uid(r.limits, subject, passwd), r.uid) << r.name;
}

TEST(ExtensionInbox, PendingExtensionsApplyByTargetBucketlessBucketOnesDropAndRunOutOnesLapse) {
  tavrin::spine::MultiChildEnforcer e;
  const std::int64_t now = 1'797'328'800;
  e.sync({{1001, budget_policy(30)}}, now, [](std::uint32_t) { return std::nullopt; });
  const auto before = e.remaining(1001, now)->effective_secs;
  using tavrin::proto::LimitHit;
  const std::uint64_t at = static_cast<std::uint64_t>(now);
  // r1 adds 10 minutes to the pool and its repeat adds nothing. r2 is a bucket hit naming no
  // bucket, so it is dropped. r3 adds 7 minutes to games. r4 expired an hour ago and lapses.
  const auto out = apply_pending(e, 1001, now,
                                 {{"r1", std::nullopt, at, 10, LimitHit::Budget},
                                  {"r2", std::nullopt, at, 5, LimitHit::Bucket},
                                  {"r3", std::string("games"), at, 7, LimitHit::Bucket},
                                  {"r1", std::nullopt, at, 10, LimitHit::Budget},
                                  {"r4", std::nullopt, at - 7200, 30, LimitHit::Budget, at - 3600}});
  // Only r1's 600 s reach the pool: 10 minutes, counted once.
  EXPECT_EQ(e.remaining(1001, now)->effective_secs, before + 600);
  // r3's 7 minutes become 420 s of extra on the games bucket.
  EXPECT_EQ(e.bucket_extra(1001, "games", now), 420u);
  EXPECT_EQ(out.lapsed, std::vector<std::string>{"r4"});
}

// A grant is for the day it was given on: kept past midnight, even within
// its expiry and the skew it was accepted with, it gives the next day
// nothing and lapses.
TEST(ExtensionInbox, AKeptGrantGivesNothingToTheNextDay) {
  using tavrin::proto::LimitHit;
  // The grant is given two minutes before midnight and expires five minutes after it.
  const std::int64_t midnight = 1'797'379'200;  // 00:00 UTC
  const auto at = static_cast<std::uint64_t>(midnight - 120);
  const auto exp = static_cast<std::uint64_t>(midnight + 300);
  struct Row {
    const char* name;
    std::int64_t now;
    bool given;
  };
  for (const auto& r : std::vector<Row>{{"the same evening", midnight - 60, true},
                                        {"just past midnight", midnight + 1, false},
                                        {"within the expiry", midnight + 200, false},
                                        {"within the skew", midnight + 500, false}}) {
    // A fresh enforcer for each row, synced at that row's time, so the day it counts in is the day
    // of now.
    tavrin::spine::MultiChildEnforcer e;
    e.sync({{1001, budget_policy(30)}}, r.now, [](std::uint32_t) { return std::nullopt; });
    const auto before = e.remaining(1001, r.now)->effective_secs;
    const auto out = apply_pending(e, 1001, r.now, {{"g", std::nullopt, at, 10, LimitHit::Budget, exp}});
    // Only the same-evening row gains 600 s. Every row past midnight gains nothing, and the grant
    // is reported lapsed.
    EXPECT_EQ(e.remaining(1001, r.now)->effective_secs, before + (r.given ? 600 : 0)) << r.name;
    EXPECT_EQ(out.lapsed.empty(), r.given) << r.name;
  }
}

tavrin::proto::StatusPayload status(bool locked, std::uint64_t ts,
                                    std::optional<tavrin::proto::StatusLockReason> reason = std::nullopt) {
  tavrin::proto::StatusPayload s;
  s.locked = locked;
  s.ts = ts;
  s.lock_reason = reason;
  // used_today_secs changes with ts, so a change test that compared it would never report
  // unchanged.
  s.used_today_secs = ts;  // changes every pass, never compared
  return s;
}

TEST(StatusEvents, ChangeTestComparesFourValuesAndTheMinute) {
  using tavrin::proto::StatusLockReason;
  using tavrin::proto::StatusSource;
  const auto base = status(false, 1000);
  auto other_source = base;
  other_source.source = StatusSource::Guardian;
  auto gap = base;
  gap.enforcement_gap = tavrin::proto::EnforcementGap{1, 2};
  struct Row {
    const char* name;
    const tavrin::proto::StatusPayload* cached;
    tavrin::proto::StatusPayload next;
    std::int64_t now;
    bool unchanged;
  };
  // A minute rule shows in the rows. From ts 1000, the same values are unchanged at 1059 and
  // changed at 1060. A clock stepped back to 900 still counts as unchanged.
  for (const auto& r : std::vector<Row>{
           {"nothing cached", nullptr, base, 1000, false},
           {"same, 10 s later", &base, status(false, 1010), 1010, true},
           {"same, 59 s later", &base, status(false, 1059), 1059, true},
           {"same, 60 s later", &base, status(false, 1060), 1060, false},
           {"locked now", &base, status(true, 1010, StatusLockReason::Budget), 1010, false},
           {"reason differs", &base, status(false, 1010, StatusLockReason::Schedule), 1010, false},
           {"source differs", &other_source, status(false, 1010), 1010, false},
           {"gap differs", &gap, status(false, 1010), 1010, false},
           {"clock went back", &base, status(false, 900), 900, true},
       })
    EXPECT_EQ(status_unchanged(r.cached, r.next, r.now), r.unchanged) << r.name;
}

TEST(StatusEvents, ReportCarriesBudgetBucketsAppsAndVersion) {
  tavrin::spine::MultiChildEnforcer e;
  const std::int64_t now = 1'797'328'800;
  auto policy = budget_policy(30);
  e.sync({{1001, policy}}, now, [](std::uint32_t) { return std::nullopt; });
  // 120 s are attributed to uid 1001, and the same 120 s show up below as used and as
  // unrecognised.
  e.tick_attributed(1001, now, 120, false, std::nullopt, true);
  tavrin::schedule::GrantBuckets clause;
  // Thirteen buckets are offered and the report keeps twelve groups.
  for (int i = 0; i < 13; ++i) clause.buckets.push_back({"b" + std::to_string(i), "B", {"app"}, 10, std::nullopt});
  // Six hundred apps are offered and the report keeps five hundred.
  std::vector<tavrin::proto::AppRef> inventory(600, tavrin::proto::AppRef{"org.x", "X", std::nullopt});
  StatusInputs in;
  in.now = now;
  in.uid = 1001;
  in.policy = &policy;
  in.buckets = &clause;
  in.inventory = &inventory;
  in.version_code = 706;
  auto s = build_child_status(e, in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->daily_minutes, 30u);
  EXPECT_EQ(s->used_today_secs, 120u);
  EXPECT_EQ(s->unrecognised_today_secs, 120u);
  ASSERT_TRUE(s->groups);
  EXPECT_EQ(s->groups->size(), 12u);
  ASSERT_TRUE(s->apps);
  EXPECT_EQ(s->apps->size(), 500u);
  EXPECT_EQ(s->app_version_code, 706u);
  EXPECT_EQ(s->app_version_name, "0.7.6");
  EXPECT_FALSE(s->learning_today_secs);
  EXPECT_FALSE(s->site_runtime_missing);
  EXPECT_EQ(s->day_key, "2026-12-15");
  in.buckets = nullptr;
  in.uid = 1002;
  // uid 1002 was never synced, so there is no enforcer for it and no report.
  EXPECT_FALSE(build_child_status(e, in)) << "no enforcer, no report";
  in.uid = 1001;
  // With no bucket clause, the report carries no groups at all.
  EXPECT_FALSE(build_child_status(e, in)->groups);
}

}  // namespace

namespace {

TEST(BucketView, LimitsRaisedByExtraAndNothingCappedWhilePaused) {
  using tavrind::runtime::bucket_view;
  // Builds the games bucket with daily limit `d` and weekly limit `w`, both in minutes and either
  // of them optional.
  auto bucket = [](std::optional<std::uint16_t> d, std::optional<std::uint16_t> w) {
    return tavrin::schedule::AppBucket{"games", "Games", {"org.game"}, d, w};
  };
  struct Row {
    const char* name;
    tavrin::schedule::AppBucket b;
    bool paused;
    std::uint64_t u, v, x;
    std::uint64_t limit, remaining;
    std::int64_t week_limit, week_remaining;
    bool spent, capped;
  };
  for (const auto& r : std::vector<Row>{
           {"weekly only", bucket(std::nullopt, 60), false, 0, 1800, 0, 3600, 1800, 3600, 1800, false, true},
           {"weekly only, paused", bucket(std::nullopt, 60), true, 0, 1800, 0, 0, 0, -1, -1, false, false},
           {"daily with extra", bucket(30, std::nullopt), false, 1000, 5000, 600, 2400, 1400, -1, -1, false, true},
           {"daily used up", bucket(30, std::nullopt), false, 2000, 2000, 0, 1800, 0, -1, -1, true, true},
           {"both: the week is tighter", bucket(30, 60), false, 100, 3500, 0, 1800, 100, 3600, 100, false, true},
           {"both: extra raises both", bucket(30, 60), false, 100, 3500, 300, 2100, 400, 3900, 400, false, true},
           {"neither", bucket(std::nullopt, std::nullopt), false, 50, 50, 0, 0, 0, -1, -1, true, true},
       }) {
    // u is seconds used today, v is seconds used this week, and x is extra seconds, which raise
    // both limits. For example, 30 and 60 minutes with 300 extra give 2100 and 3900. The day then
    // has 2000 s left and the week 400, so 400 is reported. A week limit of -1 means there is
    // none.
    auto v = bucket_view(r.b, r.paused, r.u, r.v, r.x);
    EXPECT_EQ(v.used_seconds, r.u) << r.name;
    EXPECT_EQ(v.limit_seconds, r.limit) << r.name;
    EXPECT_EQ(v.remaining_seconds, r.remaining) << r.name;
    EXPECT_EQ(v.week_limit_seconds, r.week_limit) << r.name;
    EXPECT_EQ(v.week_remaining_seconds, r.week_remaining) << r.name;
    EXPECT_EQ(v.spent, r.spent) << r.name;
    EXPECT_EQ(v.capped, r.capped) << r.name;
  }
}

}  // namespace
