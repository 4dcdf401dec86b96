// The sweep: on a fake proc tree with a recording signaller (nothing real is
// ever signalled), and on real sleep processes under a spare uid.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "buckets_fixture.hpp"
#include "fake_proc.hpp"
#include "known_header.hpp"
#include "signaller_fake.hpp"
#include "started_as.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrind/proc/exe_headers.hpp"
#include "tavrind/proc/path_lookup.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
using runtime::TerminatedProcess;
using testing::FakeProc;
using testing::FakeProcess;
using tavrin::proto::LearningApp;

LearningApp math_site() {
  LearningApp a;
  a.id = "math";
  a.label = "Math";
  a.kind = tavrin::proto::LearningAppKind::Site;
  a.url = "https://khan.org/";
  a.domains = {"khan.org"};
  return a;
}

std::vector<std::string> math_launch(const std::string& program) {
  auto flags = policy::site_app::fixed_flags(math_site());
  std::vector<std::string> argv{program, "--user-data-dir=/home/k/.tavrin/math"};
  argv.insert(argv.end(), flags.rbegin(), flags.rend());
  return argv;
}

// A stat line with a start time (field 22), which the fake's own lacks.
std::string stat_line(std::uint32_t pid, const char* comm, int start) {
  std::string line = std::to_string(pid) + " (" + comm + ") S 1";
  for (int i = 0; i < 17; ++i) line += " 0";
  return line + " " + std::to_string(start) + "\n";
}

// The time a sweep or scan gets in the tests of what it finds, rather than
// of how its budget cuts it: more than any load on the machine takes.
constexpr std::chrono::steady_clock::duration kUnhurried = std::chrono::minutes(10);

class FakeTreeSweep : public ::testing::Test {
 protected:
  void add(FakeProcess p, std::uint32_t uid) {
    fake.add(p, uid);
  }
  // A sweep that remembers what it signalled, on the test's clock.
  std::vector<TerminatedProcess> remembering(const runtime::BlockedMap& b,
                                             std::chrono::steady_clock::duration budget = kUnhurried) {
    const policy::site_app::BrowserBinaries none({});
    return runtime::terminate_blocked_processes(b, {}, {signaller, none, fake.root(), budget, &cursor, &history, steady});
  }
  std::vector<TerminatedProcess> sweep(const runtime::BlockedMap& b, const runtime::SiteLearningMap& s) {
    const policy::site_app::BrowserBinaries binaries({(fake.bin() / "chromium").string()});
    auto got = runtime::terminate_blocked_processes(b, s, {signaller, binaries, fake.root(), kUnhurried});
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.pid < y.pid; });
    return got;
  }
  FakeProc fake;
  testing::RecordingSignaller signaller;
  testing::FakeSteady steady;
  runtime::SweepCursor cursor;
  runtime::SignalHistory history;
};

// (pid, signal) of each record.
std::vector<std::pair<std::uint32_t, int>> sent_by(const std::vector<TerminatedProcess>& records) {
  std::vector<std::pair<std::uint32_t, int>> out;
  for (const auto& r : records) out.emplace_back(r.pid, r.signal);
  return out;
}

TEST_F(FakeTreeSweep, EndsBlockedAndUnsanctionedProcessesOnly) {
  const std::string lib = std::string(policy::site_app::kDebianChromium);
  add(FakeProcess(100).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(102).args({"game", "--level=hard"}).exe_file("game", 1001), 1001);
  add(FakeProcess(101).parent(102).args({"helper"}).exe_file("helper", 1001), 1001);
  add(FakeProcess(103).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1003);  // in neither map
  add(FakeProcess(104).args({"/usr/bin/python3"}).exe_file("python3"), 1001);
  // uid 1002 has a learning site.
  add(FakeProcess(110).args(math_launch("/usr/bin/chromium")).exe_file("chromium"), 1002);
  add(FakeProcess(111).parent(110).args({lib, "--type=renderer"}).exe_file("chromium"), 1002);
  add(FakeProcess(112).args({lib, "--no-default-browser-check", "--disable-pings"}).exe_file("chromium"), 1002);
  add(FakeProcess(113).args({"/usr/bin/python3"}).exe_file("python3"), 1002);
  add(FakeProcess(114).args(math_launch("/usr/bin/chromium")).exe_file("kid/chromium", 1002), 1002);
  auto wrapped = math_launch(lib);
  wrapped.insert(wrapped.begin() + 1, "--disable-background-networking");
  add(FakeProcess(115).args(wrapped).exe_file("chromium"), 1002);
  // uid 1004: a sanctioned browser matched by a blocked needle is spared.
  add(FakeProcess(120).args(math_launch("/usr/bin/chromium")).exe_file("chromium"), 1004);
  add(FakeProcess(121).args({"/usr/bin/firefox", "--class=tavrin-math"}).exe_file("firefox"), 1004);

  const runtime::BlockedMap blocked{{1001, {"/usr/bin/sleep", "cmdline:--level=hard"}},
                                    {1004, {"cmdline:--class=tavrin-math"}}};
  const runtime::SiteLearningMap sites{{1002, {math_site()}}, {1004, {math_site()}}};
  const std::string unsanctioned(policy::site_app::kUnsanctionedRuntime);
  const std::vector<TerminatedProcess> want{
      {1001, "/usr/bin/sleep", 100},        {1001, "cmdline:--level=hard", 101},
      {1001, "cmdline:--level=hard", 102}, {1002, unsanctioned, 112},
      {1002, unsanctioned, 114},           {1002, unsanctioned, 115},
      {1004, "cmdline:--class=tavrin-math", 121},
  };
  EXPECT_EQ(sweep(blocked, sites), want);
  std::vector<std::pair<std::uint32_t, int>> sent;
  for (const auto& r : want) sent.emplace_back(r.pid, SIGTERM);
  auto got = signaller.signals();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sent);
}

TEST_F(FakeTreeSweep, PinsOnlyWhatItSignalsAndSkipsWhatEnded) {
  add(FakeProcess(200).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(201).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(202).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(203).args({"/usr/bin/cat"}).exe_file("cat"), 1001);  // the child's, not blocked
  add(FakeProcess(204).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1003);  // in no map
  std::filesystem::create_directories(fake.root() / "self");
  signaller.ends_after_pin(200);  // its pid may name a new process by the time it is signalled
  signaller.gone_at_pin(201);
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  EXPECT_EQ(sweep(blocked, {}), (std::vector<TerminatedProcess>{{1001, "sleep", 202}}));
  EXPECT_EQ(signaller.signals(), (std::vector<std::pair<std::uint32_t, int>>{{202, SIGTERM}}));
  EXPECT_EQ(signaller.pins(), 3);

  // Nothing to enforce: nothing is pinned or read.
  const int pins = signaller.pins();
  EXPECT_TRUE(sweep({}, {}).empty());
  EXPECT_EQ(signaller.pins(), pins);
  // An unlistable proc root gives nothing.
  const policy::site_app::BrowserBinaries none({});
  EXPECT_TRUE(runtime::terminate_blocked_processes(blocked, {}, {signaller, none, fake.root() / "missing"}).empty());
}

// How often each file of the watched directories was opened.
class OpenCounter {
 public:
  OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  bool watch(const std::filesystem::path& dir) {
    // Closes are watched too: the kernel folds an event into an identical
    // one still queued, so two opens of one file in a row would count once.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    if (wd < 0) return false;
    dirs_[wd] = dir.filename().string();
    return true;
  }
  // "<dir>/<file>" -> opens since the last call.
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && (e->mask & IN_OPEN)) ++out[dirs_[e->wd] + "/" + e->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> dirs_;
};

TEST_F(FakeTreeSweep, EachProcessIsReadOnceWhateverTheIdsAndWalks) {
  // A child's chain 500 -> ... -> 511 with long command lines and ten
  // sleepers under its bottom; 505, the launcher of a blocked app, has
  // terabytes of command line (a sparse file).
  const std::string pad(3000, 'p');
  for (std::uint32_t pid = 500; pid < 512; ++pid)
    add(FakeProcess(pid).parent(pid == 500 ? 1 : pid - 1).args({"bash", "-c", pad}).in_cgroup("0::/user.slice\n")
            .exe_file("bash"),
        1001);
  ASSERT_EQ(::truncate((fake.root() / "505/cmdline").c_str(), 0), 0);
  testing::spit(fake.root() / "505/cmdline", std::string("launcher\0-x\0", 12));
  ASSERT_EQ(::truncate((fake.root() / "505/cmdline").c_str(), static_cast<off_t>(std::uint64_t{8} << 40)), 0);
  for (std::uint32_t pid = 520; pid < 530; ++pid)
    add(FakeProcess(pid).parent(511).args({"/usr/bin/sleep", "600"}).in_cgroup("0::/user.slice\n").exe_file("sleep"),
        1001);
  OpenCounter opens;
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid = 500; pid < 530; ++pid)
    if (opens.watch(fake.root() / std::to_string(pid))) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 22u);

  const runtime::BlockedMap blocked{{1001, {"/usr/games/a", "b", "cmdline:--nothing-here", "launcher", "org.x.Y"}}};
  const runtime::SiteLearningMap sites{{1001, {math_site()}}};
  // 505's command line is read as far as the scan cap and no further; what
  // was left unread counts as holding the needle.
  std::vector<TerminatedProcess> want;
  for (std::uint32_t pid = 505; pid < 530; ++pid)
    if (pid < 512 || pid >= 520) want.push_back({1001, "cmdline:--nothing-here", pid});
  EXPECT_EQ(sweep(blocked, sites), want);
  const auto counted = opens.take();
  for (const auto pid : pids)
    for (const std::string file : {"stat", "cmdline", "cgroup"}) {
      const std::string key = std::to_string(pid) + "/" + file;
      // A process about to be signalled has its stat line read once more,
      // under the pin, to know it is the process judged.
      const bool signalled = std::any_of(want.begin(), want.end(), [&](const auto& r) { return r.pid == pid; });
      EXPECT_EQ(counted.contains(key) ? counted.at(key) : 0, file == "stat" && signalled ? 2 : 1) << key;
    }
}

// One pass's scans share one snapshot of the tree: the look for X servers,
// the running-bucket scan and the sweep open each command line once.
TEST_F(FakeTreeSweep, OnePassOpensEachCommandLineOnceForEveryScan) {
  for (std::uint32_t pid = 560; pid < 570; ++pid)
    add(FakeProcess(pid).args({"/usr/bin/sleep", "600"}).exe_file("sleep"), 1001);
  add(FakeProcess(570).args({"/usr/bin/yes"}).exe_file("yes"), 1001);
  add(FakeProcess(571).args({"/usr/bin/sleep", "600"}).exe_file("sleep"), 1002);
  add(FakeProcess(572).args({"/usr/lib/xorg/Xorg", ":0", "vt7"}).exe_file("Xorg"), 0);
  OpenCounter opens;
  for (std::uint32_t pid = 560; pid < 573; ++pid) ASSERT_TRUE(opens.watch(fake.root() / std::to_string(pid)));

  runtime::XServerScan pass;
  (void)pass.servers(fake.root());
  const auto buckets = testing::buckets_of({{"games", {"yes"}}});
  EXPECT_EQ(runtime::running_bucket_ids(1001, buckets, {.proc = fake.root(), .snapshot = &pass.snapshot(fake.root())}),
            std::vector<std::string>{"games"});
  const policy::site_app::BrowserBinaries binaries({});
  const auto got = runtime::terminate_blocked_processes(
      {{1001, {"yes"}}}, {{1002, {math_site()}}},
      {.signaller = signaller, .binaries = binaries, .proc = fake.root(), .snapshot = &pass.snapshot(fake.root())});
  EXPECT_EQ(got, (std::vector<TerminatedProcess>{{1001, "yes", 570}}));
  const auto counted = opens.take();
  for (std::uint32_t pid = 560; pid < 573; ++pid) {
    const std::string key = std::to_string(pid) + "/cmdline";
    EXPECT_EQ(counted.contains(key) ? counted.at(key) : 0, 1) << key;
  }
}

TEST_F(FakeTreeSweep, ASweepOutOfTimeGoesOnWhereItStopped) {
  for (std::uint32_t pid = 600; pid < 606; ++pid)
    add(FakeProcess(pid).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), pid == 603 ? 1003 : 1001);
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  const policy::site_app::BrowserBinaries binaries({});
  runtime::SweepCursor cursor;
  // No time at all: one pid a sweep, each in turn, round and round.
  const runtime::SweepEnv hurried{signaller, binaries, fake.root(), std::chrono::steady_clock::duration::zero(), &cursor};
  std::vector<std::vector<std::uint32_t>> passes;
  for (int i = 0; i < 7; ++i) {
    std::vector<std::uint32_t> ended;
    for (const auto& r : runtime::terminate_blocked_processes(blocked, {}, hurried)) ended.push_back(r.pid);
    passes.push_back(ended);
  }
  EXPECT_EQ(passes, (std::vector<std::vector<std::uint32_t>>{{600}, {601}, {602}, {}, {604}, {605}, {600}}));
  // With time enough, a sweep takes every pid once, from the cursor on.
  cursor.next = 603;
  std::vector<std::uint32_t> ended;
  for (const auto& r : runtime::terminate_blocked_processes(blocked, {}, {signaller, binaries, fake.root(),
                                                                         kUnhurried, &cursor}))
    ended.push_back(r.pid);
  EXPECT_EQ(ended, (std::vector<std::uint32_t>{604, 605, 600, 601, 602}));
}

TEST_F(FakeTreeSweep, APidReadAsAnAncestorAndThenReusedIsNotSignalled) {
  add(FakeProcess(800).parent(900).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(900).args({"launcher"}).exe_file("launcher", 1001), 1001);
  fake.set_stat(900, stat_line(900, "launcher", 5));
  // 900 ends after 800's walk has read it; its pid goes to a new process
  // of the same child before 900's own turn.
  signaller.on_pin([&](std::uint32_t pid) {
    if (pid != 900) return;
    fake.set_stat(900, stat_line(900, "cat", 6));
    testing::spit(fake.root() / "900/cmdline", testing::cmdline_of({"/usr/bin/cat"}));
    std::filesystem::remove(fake.root() / "900/exe");
    std::filesystem::create_symlink("/usr/bin/cat", fake.root() / "900/exe");
  });
  EXPECT_EQ(sweep({{1001, {"launcher"}}}, {}), (std::vector<TerminatedProcess>{{1001, "launcher", 800}}));
}

// The cheap look takes a command line's first word alone where no test
// looks further; an id or a launch that is told by the other words still
// meets them, for a child whose path rule sends every process through it.
TEST_F(FakeTreeSweep, TheOtherWordsOfALineStillCountWhereATestLooksAtThem) {
  add(FakeProcess(100).args({"/usr/bin/firefox", "--class=tavrin-math"}).exe_file("firefox"), 1001);
  add(FakeProcess(101).args({"/usr/bin/firefox", "--class=tavrin-art"}).exe_file("firefox"), 1001);
  add(FakeProcess(102).args({"/usr/bin/sleep", "--class=tavrin-math"}).exe_file("sleep"), 1002);
  add(FakeProcess(110).args(math_launch("/usr/bin/chromium")).exe_file("chromium"), 1003);
  add(FakeProcess(111).args({"/usr/bin/chromium", "--app=https://khan.org/"}).exe_file("chromium"), 1003);
  add(FakeProcess(112).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1003);
  const runtime::BlockedMap blocked{
      {1001, {"/usr/bin/yes", "site:math"}}, {1002, {"/usr/bin/yes"}}, {1003, {"/usr/bin/yes"}}};
  const runtime::SiteLearningMap sites{{1003, {math_site()}}};
  const std::string unsanctioned(policy::site_app::kUnsanctionedRuntime);
  EXPECT_EQ(sweep(blocked, sites),
            (std::vector<TerminatedProcess>{{1001, "site:math", 100}, {1003, unsanctioned, 111}}));
}

// A blocked program its cheap facts show (its executable, its first word)
// is ended before the long reads of any other process, wherever it sits:
// here after many processes of the child whose own executables make their
// maps needed.
TEST_F(FakeTreeSweep, ABlockedProgramTheCheapFactsShowIsEndedBeforeAnyLongRead) {
  constexpr std::uint32_t kMapped = 40;
  const std::string line = "00400000-00452000 r-xp 00000000 08:02 173521      /home/k/game\n";
  for (std::uint32_t pid = 100; pid < 100 + kMapped; ++pid) {
    add(FakeProcess(pid).args({"/home/k/game"}).exe_file("game", 1001), 1001);
    testing::spit(fake.root() / std::to_string(pid) / "maps", line);
  }
  add(FakeProcess(200).args({"/usr/bin/yes"}).exe_file("yes"), 1001);
  OpenCounter opens;
  for (std::uint32_t pid = 100; pid < 100 + kMapped; ++pid) ASSERT_TRUE(opens.watch(fake.root() / std::to_string(pid)));
  std::map<std::string, int> before_yes;
  signaller.on_pin([&](std::uint32_t pid) {
    if (pid == 200) before_yes = opens.take();
  });
  EXPECT_EQ(sweep({{1001, {"yes"}}}, {}), (std::vector<TerminatedProcess>{{1001, "yes", 200}}));
  for (const auto& [file, count] : before_yes) EXPECT_FALSE(file.ends_with("/maps")) << file << " read first";
  // The long reads all come after it, each once.
  const auto after = opens.take();
  for (std::uint32_t pid = 100; pid < 100 + kMapped; ++pid) {
    const auto key = std::to_string(pid) + "/maps";
    EXPECT_EQ(after.contains(key) ? after.at(key) : 0, 1) << key;
  }
}

// A process its own facts clear is ended for an ancestor that meets one of
// its child's ids, whoever owns that ancestor; while no process meets one,
// no walk is taken and its stat line is never read.
TEST_F(FakeTreeSweep, AProcessClearedByItsOwnFactsIsEndedForItsAncestorAlone) {
  struct Case {
    const char* what;
    std::uint32_t launcher_uid;  // the owner of 900, parent of 901 and 902
    const char* launcher;        // its program
    std::vector<std::uint32_t> ended;
  };
  const std::vector<Case> cases{
      {"no process meets an id", 0, "session", {}},
      {"the child's own launcher is blocked", 1001, "launcher", {900, 901, 902}},
      {"root's launcher is blocked for the child", 0, "launcher", {901, 902}},
      {"another child's launcher is blocked for this one", 1002, "launcher", {901, 902}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeProc tree;
    tree.add(FakeProcess(900).args({c.launcher}).exe_file(c.launcher), c.launcher_uid);
    for (std::uint32_t pid : {901, 902})
      tree.add(FakeProcess(pid).parent(900).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
    tree.add(FakeProcess(903).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
    OpenCounter opens;
    for (std::uint32_t pid : {901, 902, 903}) ASSERT_TRUE(opens.watch(tree.root() / std::to_string(pid)));
    const policy::site_app::BrowserBinaries none({});
    std::vector<std::uint32_t> ended;
    for (const auto& r : runtime::terminate_blocked_processes({{1001, {"launcher"}}}, {}, {signaller, none, tree.root()}))
      ended.push_back(r.pid);
    EXPECT_EQ(ended, c.ended);
    const auto counted = opens.take();
    EXPECT_EQ(counted.contains("903/stat"), !c.ended.empty());
  }
}

// A stat line with the parent and a start time (field 22).
std::string stat_of(std::uint32_t pid, const char* comm, std::uint32_t ppid, int start) {
  std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
  for (int i = 0; i < 17; ++i) line += " 0";
  return line + " " + std::to_string(start) + "\n";
}

// The kernel's list of the children of a fake process's main thread.
void set_children(testing::FakeProc& tree, std::uint32_t pid, const std::vector<std::uint32_t>& children) {
  const auto dir = tree.root() / std::to_string(pid) / "task" / std::to_string(pid);
  std::filesystem::create_directories(dir);
  std::string text;
  for (const auto c : children) text += std::to_string(c) + " ";
  testing::spit(dir / "children", text);
}

std::set<std::uint32_t> pids_of(const std::vector<TerminatedProcess>& records) {
  std::set<std::uint32_t> out;
  for (const auto& r : records) out.insert(r.pid);
  return out;
}

// A blocked launcher's descendants are found before anything is signalled
// and ended for its app id, whatever its end makes of their parents: here
// each process that is pinned ends at once, its children going to pid 1 or
// to a subreaper, as the kernel hands them on. A process of another account
// among them is not ended, what it started for the child is; a sanctioned
// learning launch among them is spared with what it started.
TEST_F(FakeTreeSweep, ABlockedLaunchersDescendantsAreEndedBeforeItsEndHandsThemOn) {
  for (const std::uint32_t reaper : {1u, 800u}) {
    SCOPED_TRACE(reaper == 1 ? "handed to pid 1" : "handed to a subreaper");
    testing::FakeProc tree;
    testing::RecordingSignaller rec;
    const std::string shell = "/bin/sh";
    tree.add(FakeProcess(800).args({"/usr/bin/python3", "reaper.py"}).exe_file("python3"), 1001);
    tree.add(FakeProcess(900).parent(800).args({"/usr/bin/perl", "launcher"}).exe_file("perl"), 1001);
    // A chain of three shells down to the game.
    tree.add(FakeProcess(901).parent(900).args({shell, "-c", "x"}).exe_file("sh"), 1001);
    tree.add(FakeProcess(902).parent(901).args({shell, "-c", "x"}).exe_file("sh"), 1001);
    tree.add(FakeProcess(903).parent(902).args({shell, "-c", "x"}).exe_file("sh"), 1001);
    tree.add(FakeProcess(904).parent(903).args({"zzplay", "3600"}).exe_file("sleep"), 1001);
    tree.add(FakeProcess(905).parent(900).args({"/usr/bin/helper"}).exe_file("helper"), 0);
    tree.add(FakeProcess(906).parent(905).args({"zzplay", "3600"}).exe_file("sleep"), 1001);
    tree.add(FakeProcess(907).parent(900).args(math_launch("/usr/bin/chromium")).exe_file("chromium"), 1001);
    tree.add(FakeProcess(908).parent(907).args({"zzplay", "3600"}).exe_file("sleep"), 1001);
    const std::map<std::uint32_t, std::vector<std::uint32_t>> children{
        {800, {900}}, {900, {901, 905, 907}}, {901, {902}}, {902, {903}}, {903, {904}}, {905, {906}}, {907, {908}}};
    for (const auto& [pid, list] : children) set_children(tree, pid, list);
    for (const auto& [pid, list] : children)
      for (const auto child : list) tree.set_stat(child, stat_of(child, "child", pid, static_cast<int>(child)));
    rec.on_pin([&](std::uint32_t pid) {
      const auto it = children.find(pid);
      if (it == children.end()) return;
      for (const auto child : it->second)
        tree.set_stat(child, stat_of(child, "child", reaper, static_cast<int>(child)));
      set_children(tree, reaper == 1 ? pid : reaper, reaper == 1 ? std::vector<std::uint32_t>{} : it->second);
      if (reaper == 1) set_children(tree, pid, {});
    });
    const policy::site_app::BrowserBinaries binaries({(tree.bin() / "chromium").string()});
    const auto got = runtime::terminate_blocked_processes({{1001, {"/usr/bin/perl"}}}, {{1001, {math_site()}}},
                                                          {rec, binaries, tree.root()});
    EXPECT_EQ(pids_of(got), (std::set<std::uint32_t>{900, 901, 902, 903, 904, 906}));
    for (const auto& r : got) EXPECT_EQ(r.reason, "/usr/bin/perl") << r.pid;
    // Each program before what it started.
    std::vector<std::uint32_t> order;
    for (const auto& [pid, sig] : rec.signals()) order.push_back(pid);
    EXPECT_EQ(order.front(), 900u);
    EXPECT_LT(std::find(order.begin(), order.end(), 901) - order.begin(),
              std::find(order.begin(), order.end(), 904) - order.begin());
  }
}

// A process that started under a blocked program is matched for it on the
// passes after, once the program has ended and a reaper has taken it, and
// so is what it starts again (a subreaper that starts the game anew); a pid
// given to a new process inherits nothing.
TEST_F(FakeTreeSweep, AProcessThatStartedUnderABlockedProgramKeepsThatOrigin) {
  const runtime::BlockedMap blocked{{1001, {"/usr/bin/perl"}}};
  auto process = [&](std::uint32_t pid, std::uint32_t ppid, const char* exe, int start) {
    add(FakeProcess(pid).parent(ppid).args({std::string("/usr/bin/") + exe}).exe_file(exe), 1001);
    fake.set_stat(pid, stat_of(pid, exe, ppid, start));
  };
  auto ends = [&](std::uint32_t pid) { std::filesystem::remove_all(fake.root() / std::to_string(pid)); };
  process(900, 1, "perl", 5);
  process(901, 900, "python3", 6);  // a subreaper that starts the game again
  process(902, 901, "sleep", 7);
  set_children(fake, 900, {901});
  set_children(fake, 901, {902});
  using Pids = std::set<std::uint32_t>;
  EXPECT_EQ(pids_of(remembering(blocked)), (Pids{900, 901, 902}));
  // The launcher has ended; its subreaper lives on under pid 1.
  ends(900);
  fake.set_stat(901, stat_of(901, "python3", 1, 6));
  steady.t += 2s;
  EXPECT_EQ(pids_of(remembering(blocked)), (Pids{901, 902}));
  // The game ended and was started again.
  ends(902);
  process(903, 901, "sleep", 9);
  set_children(fake, 901, {903});
  steady.t += 2s;
  const auto again = remembering(blocked);
  EXPECT_EQ(pids_of(again), (Pids{901, 903}));
  for (const auto& r : again) EXPECT_EQ(r.reason, "/usr/bin/perl");
  // Not while the program is no longer blocked.
  steady.t += 2s;
  EXPECT_TRUE(remembering({{1001, {"/usr/bin/yes"}}}).empty());
  // The subreaper ends; pid 903 goes to a new process of the child's.
  ends(901);
  ends(903);
  process(903, 1, "cat", 12);
  steady.t += 2s;
  EXPECT_TRUE(remembering(blocked).empty());
  EXPECT_TRUE(history.origins.empty()) << history.origins.begin()->second.size();
}

// Past what is remembered of one child, a process that started under a
// blocked program is sent SIGKILL at once rather than forgotten, and
// another child's are remembered as before.
TEST_F(FakeTreeSweep, PastWhatIsRememberedOfAChildItsLaunchersGamesAreKilledAtOnce) {
  for (const std::uint32_t uid : {1001u, 1002u}) {
    const std::uint32_t base = uid == 1001 ? 900 : 950;
    add(FakeProcess(base).args({"/usr/bin/perl"}).exe_file("perl"), uid);
    fake.set_stat(base, stat_of(base, "perl", 1, 5));
    std::vector<std::uint32_t> games;
    for (std::uint32_t pid = base + 1; pid <= base + (uid == 1001 ? 4 : 1); ++pid) {
      add(FakeProcess(pid).parent(base).args({"zzplay"}).exe_file("sleep"), uid);
      fake.set_stat(pid, stat_of(pid, "sleep", base, 6));
      games.push_back(pid);
    }
    set_children(fake, base, games);
  }
  const policy::site_app::BrowserBinaries none({});
  runtime::SweepEnv env{signaller, none, fake.root(), kUnhurried, &cursor, &history, steady};
  env.origins_per_child = 3;
  const auto got =
      runtime::terminate_blocked_processes({{1001, {"/usr/bin/perl"}}, {1002, {"/usr/bin/perl"}}}, {}, env);
  std::map<std::uint32_t, std::pair<int, runtime::KilledFor>> sent;
  for (const auto& r : got) sent[r.pid] = {r.signal, r.killed_for};
  const auto term = std::pair{SIGTERM, runtime::KilledFor::Itself};
  const auto kill = std::pair{SIGKILL, runtime::KilledFor::Unremembered};
  EXPECT_EQ(sent, (std::map<std::uint32_t, std::pair<int, runtime::KilledFor>>{
                      {900, term}, {901, term}, {902, term}, {903, kill}, {904, kill}, {950, term}, {951, term}}));
  EXPECT_EQ(history.origins.at(1001).size(), 3u);
  EXPECT_EQ(history.origins.at(1002).size(), 2u);
}

// The kernel's forks keep a double fork's game under the launcher that
// made it, and the game a launcher starts as it ends under the launcher
// remembered; without them (or with some missing) neither is known.
TEST_F(FakeTreeSweep, TheForksTheKernelToldOfKeepAGameUnderItsLauncher) {
  const runtime::BlockedMap blocked{{1001, {"/usr/bin/perl"}}};
  const policy::site_app::BrowserBinaries none({});
  auto process = [&](std::uint32_t pid, std::uint32_t ppid, const char* exe, int start) {
    add(FakeProcess(pid).parent(ppid).args({std::string("/usr/bin/") + exe}).exe_file(exe), 1001);
    fake.set_stat(pid, stat_of(pid, exe, ppid, start));
  };
  auto sweep_with = [&](runtime::ForkNews* news) {
    return pids_of(runtime::terminate_blocked_processes(
        blocked, {}, {signaller, none, fake.root(), kUnhurried, &cursor, &history, steady, nullptr, news}));
  };
  using Pids = std::set<std::uint32_t>;
  using Forks = std::vector<proc::Fork>;
  // A double fork: 901 forked the game 902 and ended; the launcher runs on.
  process(900, 1, "perl", 5);
  process(902, 1, "sleep", 7);
  for (const bool whole : {false, true}) {
    runtime::ForkNews news{Forks{{901, 900}, {902, 901}}, whole};
    EXPECT_EQ(sweep_with(&news), whole ? (Pids{900, 902}) : (Pids{900})) << whole;
  }
  std::filesystem::remove_all(fake.root() / "902");
  // The launcher starts its game as it ends.
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "told whole" : "some missing");
    runtime::ForkNews quiet{{}, true};
    if (!std::filesystem::exists(fake.root() / "900")) process(900, 1, "perl", 5);
    EXPECT_EQ(sweep_with(&quiet), Pids{900});
    std::filesystem::remove_all(fake.root() / "900");
    process(903, 1, "sleep", 9);
    runtime::ForkNews news{Forks{{903, 900}}, whole};
    EXPECT_EQ(sweep_with(&news), whole ? Pids{903} : Pids{});
    std::filesystem::remove_all(fake.root() / "903");
  }
  // A pid given again since the last sweep is another process: what its
  // new owner forks inherits nothing of the one remembered before.
  process(900, 1, "perl", 5);
  runtime::ForkNews quiet{{}, true};
  EXPECT_EQ(sweep_with(&quiet), Pids{900});
  std::filesystem::remove_all(fake.root() / "900");
  process(904, 1, "sleep", 11);
  runtime::ForkNews reused{Forks{{900, 1}, {904, 900}}, true};
  EXPECT_EQ(sweep_with(&reused), Pids{});
}

// Where forks went missing while the events still come (the queue
// overran), what was known is kept: a double fork's game and a quick
// launcher's still end. A record whose pid a process that started after
// the fork holds now is that process's no more, and an innocent program
// under the pid is left running.
TEST_F(FakeTreeSweep, ForksKnownBeforeSomeWentMissingStillKeepAGameUnderItsLauncher) {
  const policy::site_app::BrowserBinaries none({});
  auto process = [&](std::uint32_t pid, std::uint32_t ppid, const char* exe, int start) {
    add(FakeProcess(pid).parent(ppid).args({std::string("/usr/bin/") + exe}).exe_file(exe), 1001);
    fake.set_stat(pid, stat_of(pid, exe, ppid, start));
  };
  auto sweep_with = [&](const char* pkg, runtime::ForkNews news) {
    return pids_of(runtime::terminate_blocked_processes(
        {{1001, {pkg}}}, {}, {signaller, none, fake.root(), kUnhurried, &cursor, &history, steady, nullptr, &news}));
  };
  using Pids = std::set<std::uint32_t>;
  using Forks = std::vector<proc::Fork>;
  struct Case {
    const char* name;
    int game_start;  // of the process listed under the game's pid
    Pids ended;
  };
  for (const auto& c : std::vector<Case>{{"the game", 7, {900, 902}}, {"a pid given again", 60, {900}}}) {
    SCOPED_TRACE(c.name);
    history = {};
    // Told whole: 901 forked the game 902 and ended; the launcher runs on.
    process(900, 1, "perl", 5);
    process(902, 1, "sleep", c.game_start);
    ASSERT_EQ(sweep_with("zzother", {Forks{{901, 900, 6}, {902, 901, 7}}, true, true}), Pids{});
    // Its rule comes as forks go missing.
    EXPECT_EQ(sweep_with("/usr/bin/perl", {{}, false, true}), c.ended);
    for (const auto pid : {900, 902}) std::filesystem::remove_all(fake.root() / std::to_string(pid));
  }
  // A launcher that starts its game as it ends, the news missing forks
  // on every sweep since it was seen.
  history = {};
  process(900, 1, "perl", 5);
  ASSERT_EQ(sweep_with("/usr/bin/perl", {{}, false, true}), Pids{900});
  std::filesystem::remove_all(fake.root() / "900");
  process(903, 1, "sleep", 9);
  EXPECT_EQ(sweep_with("/usr/bin/perl", {Forks{{903, 900, 9}}, false, true}), Pids{903});
}

// A pid given again between two sweeps is another process: a record of a
// fork made before that process started names the one that ended, never
// the one that has its pid now. So an innocent program whose parent's pid
// a blocked launcher took runs on, and a double fork's game, or a quick
// launcher's, whose parent's pid went to an innocent program, still ends
// under its launcher.
TEST_F(FakeTreeSweep, AForkRecordNeverNamesAProcessThatStartedAfterTheFork) {
  const policy::site_app::BrowserBinaries none({});
  auto process = [&](std::uint32_t pid, std::uint32_t ppid, const char* exe, int start) {
    std::filesystem::remove_all(fake.root() / std::to_string(pid));
    add(FakeProcess(pid).parent(ppid).args({std::string("/usr/bin/") + exe}).exe_file(exe), 1001);
    fake.set_stat(pid, stat_of(pid, exe, ppid, start));
  };
  auto sweep_with = [&](runtime::ForkNews news) {
    return pids_of(runtime::terminate_blocked_processes({{1001, {"/usr/bin/perl"}}}, {},
                                                        {signaller, none, fake.root(), kUnhurried, &cursor, &history,
                                                         steady, nullptr, &news}));
  };
  using Pids = std::set<std::uint32_t>;
  using Forks = std::vector<proc::Fork>;
  struct Case {
    const char* name;
    std::function<void()> first;  // the tree of the first sweep, told whole
    Forks first_forks;
    Pids first_ended;
    std::function<void()> then;  // the pid given again, and what the second sweep sees
    Forks forks;                 // told to the second sweep
    proc::Fork again;            // the new process's fork under the pid
    Pids ended;
  };
  const std::vector<Case> cases{
      {"an innocent program whose parent's pid a launcher took",
       [&] { process(801, 800, "sh", 6); process(802, 1, "cat", 7); }, Forks{{801, 800, 6}, {802, 801, 7}}, {},
       [&] { process(801, 800, "perl", 20); }, {}, {801, 800, 20}, {801}},
      {"a double fork's game whose parent's pid went to an innocent program",
       [] {}, {}, {},
       [&] { process(900, 1, "perl", 5); process(901, 1, "sh", 30); process(902, 1, "sleep", 7); },
       Forks{{901, 900, 6}, {902, 901, 7}}, {901, 1, 30}, {900, 902}},
      {"a quick launcher's game whose launcher's pid went to an innocent program",
       [&] { process(900, 1, "perl", 5); }, {}, {900},
       [&] { process(903, 1, "sleep", 9); process(900, 1, "sh", 30); }, Forks{{903, 900, 9}}, {900, 1, 30}, {903}},
  };
  // Told whole; with some missing; with the new process's fork missing;
  // with it not told yet though the news is whole (it came between the
  // events' take and the listing), and then told by the next sweep; with
  // it never told, the news whole all the same (a notice the kernel could
  // not make).
  enum class Told { Whole, SomeMissing, ItsForkMissing, ItsForkLate, ItsForkNeverTold };
  for (const auto told :
       {Told::Whole, Told::SomeMissing, Told::ItsForkMissing, Told::ItsForkLate, Told::ItsForkNeverTold})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (told == Told::Whole            ? ", told whole"
                                          : told == Told::SomeMissing    ? ", some missing"
                                          : told == Told::ItsForkMissing ? ", the new process's fork missing"
                                          : told == Told::ItsForkLate    ? ", the new process's fork told late"
                                                                         : ", the new process's fork never told"));
      history = {};
      c.first();
      EXPECT_EQ(sweep_with({c.first_forks, true, true}), c.first_ended);
      c.then();
      auto forks = c.forks;
      const bool late = told == Told::ItsForkLate;
      const bool never = told == Told::ItsForkNeverTold;
      if (told != Told::ItsForkMissing && !late && !never) forks.push_back(c.again);
      const auto ended = sweep_with({forks, told == Told::Whole || late || never, true});
      if (late) {
        // What is ended may wait for the next sweep; nothing innocent is.
        auto next = sweep_with({Forks{c.again}, true, true});
        EXPECT_TRUE(std::includes(c.ended.begin(), c.ended.end(), ended.begin(), ended.end()));
        next.insert(ended.begin(), ended.end());
        EXPECT_EQ(next, c.ended);
      } else {
        EXPECT_EQ(ended, c.ended);
      }
      for (const auto pid : {800, 801, 802, 900, 901, 902, 903})
        std::filesystem::remove_all(fake.root() / std::to_string(pid));
    }
}

TEST_F(FakeTreeSweep, AProgramStartedThroughTheDynamicLoaderIsThatProgram) {
  const std::string loader = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no " << loader;
  auto add_loaded = [&](std::uint32_t pid, const std::vector<std::string>& words, std::uint32_t uid) {
    add(FakeProcess(pid).args(words), uid);
    std::filesystem::create_symlink(loader, fake.root() / std::to_string(pid) / "exe");
  };
  const std::string ld = "/lib64/ld-linux-x86-64.so.2";
  add_loaded(700, {ld, "/usr/bin/yes"}, 1001);
  add_loaded(701, {ld, "--library-path", "/x", "--argv0", "sh", "/usr/bin/yes"}, 1001);
  add_loaded(702, {ld, "--list", "/usr/bin/yes"}, 1001);  // reports, runs nothing
  add_loaded(703, {ld, "/usr/bin/true", "/usr/bin/yes"}, 1001);
  add(FakeProcess(704).parent(701).args({"/usr/bin/cat"}).exe_file("cat"), 1001);  // started by a blocked app
  add_loaded(710, {ld, std::string(policy::site_app::kDebianChromium), "--no-sandbox"}, 1002);

  const runtime::BlockedMap blocked{{1001, {"yes"}}};
  const runtime::SiteLearningMap sites{{1002, {math_site()}}};
  EXPECT_EQ(sweep(blocked, sites), (std::vector<TerminatedProcess>{{1001, "yes", 700},
                                                                    {1001, "yes", 701},
                                                                    {1001, "yes", 704},
                                                                    {1002, std::string(policy::site_app::kUnsanctionedRuntime), 710}}));
}

// A process that is still the same and still matched kKillAfter after its
// first SIGTERM is sent SIGKILL, and so is every other process the child
// runs for the same reason by then, a new one under a reused pid too.
TEST_F(FakeTreeSweep, ASurvivorOfSigtermIsKilledTenSecondsLater) {
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  for (std::uint32_t pid : {300, 301, 302}) {
    add(FakeProcess(pid).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
    fake.set_stat(pid, stat_line(pid, "sleep", 7));
  }
  const auto t0 = steady.t;
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> before;
    std::vector<std::pair<std::uint32_t, int>> sent;
  };
  auto owner = [&](std::uint32_t pid, uid_t uid) {
    return [=, this] {
      for (const char* name : {"", "stat", "cmdline"})
        ASSERT_EQ(::chown((fake.root() / std::to_string(pid) / name).c_str(), uid, uid), 0);
    };
  };
  const std::vector<Step> steps{
      {0ms, nullptr, {{300, SIGTERM}, {301, SIGTERM}, {302, SIGTERM}}},
      // 301's pid goes to a new process; 302 is another account's for a while.
      {5000ms, [&] { fake.set_stat(301, stat_line(301, "sleep", 8)); owner(302, 1003)(); },
       {{300, SIGTERM}, {301, SIGTERM}}},
      {9999ms, owner(302, 1001), {{300, SIGTERM}, {301, SIGTERM}, {302, SIGTERM}}},
      {10000ms, nullptr, {{300, SIGKILL}, {301, SIGKILL}, {302, SIGKILL}}},
      {15000ms, nullptr, {{300, SIGKILL}, {301, SIGKILL}, {302, SIGKILL}}},
  };
  std::vector<std::pair<std::uint32_t, int>> all;
  for (const auto& step : steps) {
    steady.t = t0 + step.at;
    if (step.before) step.before();
    EXPECT_EQ(sent_by(remembering(blocked)), step.sent) << step.at.count() << " ms";
    all.insert(all.end(), step.sent.begin(), step.sent.end());
  }
  EXPECT_EQ(signaller.signals(), all);

  // Nothing blocked for a pass: every process is forgotten.
  EXPECT_TRUE(remembering({}).empty());
  steady.t += 20s;
  EXPECT_EQ(sent_by(remembering(blocked)), (std::vector<std::pair<std::uint32_t, int>>{
                                               {300, SIGTERM}, {301, SIGTERM}, {302, SIGTERM}}));
}

// A program that forks and lets the parent exit before each pass runs on
// under a new pid each time, matched by one blocked id or another: it is
// sent SIGKILL kKillAfter after the child's first SIGTERM, and another
// child's copy keeps a clock of its own. Once a sweep has gone through
// every pid without meeting any, the child is forgotten: a start later gets
// its SIGTERM first.
TEST_F(FakeTreeSweep, AProgramThatChangesItsPidEveryPassIsKilledTenSecondsLater) {
  const runtime::BlockedMap blocked{{1001, {"sleep", "yes"}}, {1002, {"sleep"}}};
  add(FakeProcess(100).args({"/usr/bin/bash"}).exe_file("bash"), 1001);
  std::uint32_t hopper = 500;
  auto hop = [&] {
    std::filesystem::remove_all(fake.root() / std::to_string(hopper));
    ++hopper;
    const char* program = hopper % 2 ? "yes" : "sleep";
    add(FakeProcess(hopper).args({std::string("/usr/bin/") + program}).exe_file(program), 1001);
    fake.set_stat(hopper, stat_line(hopper, "sleep", static_cast<int>(hopper)));
  };
  using Sent = std::vector<std::pair<std::uint32_t, int>>;
  const auto t0 = steady.t;
  for (auto at = 0ms; at < runtime::kKillAfter; at += 2000ms) {
    steady.t = t0 + at;
    hop();
    EXPECT_EQ(sent_by(remembering(blocked)), (Sent{{hopper, SIGTERM}})) << at.count() << " ms";
  }
  // Another child starts the same program just before the first one's time is up.
  add(FakeProcess(900).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1002);
  fake.set_stat(900, stat_line(900, "sleep", 900));
  steady.t = t0 + runtime::kKillAfter;
  hop();
  EXPECT_EQ(sent_by(remembering(blocked)), (Sent{{hopper, SIGKILL}, {900, SIGTERM}}));

  // Gone: a sweep out of time keeps the clock, one through every pid ends it.
  std::filesystem::remove_all(fake.root() / std::to_string(hopper));
  std::filesystem::remove_all(fake.root() / "900");
  for (std::uint32_t pid : {101, 102}) add(FakeProcess(pid).args({"/usr/bin/bash"}).exe_file("bash"), 1001);
  const auto zero = std::chrono::steady_clock::duration::zero();  // one pid a sweep
  EXPECT_TRUE(remembering(blocked, zero).empty());
  hop();
  EXPECT_EQ(sent_by(remembering(blocked)), (Sent{{hopper, SIGKILL}}));
  std::filesystem::remove_all(fake.root() / std::to_string(hopper));
  EXPECT_TRUE(remembering(blocked).empty());
  steady.t += 60s;
  hop();
  EXPECT_EQ(sent_by(remembering(blocked)), (Sent{{hopper, SIGTERM}}));
}

// A sweep out of time keeps what it remembers of the processes it did not
// reach, and a process that ended is forgotten.
TEST_F(FakeTreeSweep, AProcessNotReachedKeepsItsFirstSigterm) {
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  for (std::uint32_t pid : {400, 401}) {
    add(FakeProcess(pid).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
    fake.set_stat(pid, stat_line(pid, "sleep", 3));
  }
  const auto zero = std::chrono::steady_clock::duration::zero();  // one pid a sweep
  using Sent = std::vector<std::pair<std::uint32_t, int>>;
  EXPECT_EQ(sent_by(remembering(blocked, zero)), (Sent{{400, SIGTERM}}));
  EXPECT_EQ(sent_by(remembering(blocked, zero)), (Sent{{401, SIGTERM}}));
  steady.t += runtime::kKillAfter;
  EXPECT_EQ(sent_by(remembering(blocked, zero)), (Sent{{400, SIGKILL}}));
  EXPECT_EQ(sent_by(remembering(blocked, zero)), (Sent{{401, SIGKILL}}));
  std::filesystem::remove_all(fake.root() / "401");
  EXPECT_EQ(sent_by(remembering(blocked)), (Sent{{400, SIGKILL}}));
  EXPECT_EQ(history.first_term.size(), 1u);
}

// Where no pin can be taken, a matched process is signalled by pid once its
// start time shows it is the process judged; the log says so once.
TEST_F(FakeTreeSweep, AProcessThatCannotBePinnedIsSignalledByPid) {
  signaller.cannot_pin();
  for (std::uint32_t pid : {250, 251, 252})
    add(FakeProcess(pid).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(253).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1003);
  fake.set_stat(250, stat_line(250, "sleep", 5));
  fake.set_stat(251, stat_line(251, "sleep", 5));
  // 252's start time is unknown: nothing shows it is the same process.
  // 251 ends and its pid goes to a new process as it is signalled.
  signaller.on_pin([&](std::uint32_t pid) {
    if (pid == 251) fake.set_stat(251, stat_line(251, "sleep", 6));
  });
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  const auto first = remembering(blocked);
  EXPECT_EQ(first, (std::vector<TerminatedProcess>{{1001, "sleep", 250, SIGTERM, true}}));
  const auto lines = runtime::sweep_lines(first, history);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("tavrind: processes cannot be pinned here")) << lines[0];
  EXPECT_EQ(lines[1], runtime::terminated_line(first[0]));

  signaller.on_pin(nullptr);
  steady.t += runtime::kKillAfter;
  const auto second = remembering(blocked);
  // 251 is judged afresh as the new process it is now: matched, and for a
  // reason first signalled 10 s ago, though never sent SIGTERM itself.
  EXPECT_EQ(second, (std::vector<TerminatedProcess>{
                        {1001, "sleep", 250, SIGKILL, true},
                        {1001, "sleep", 251, SIGKILL, true, false, runtime::KilledFor::Child}}));
  EXPECT_EQ(runtime::sweep_lines(second, history),
            (std::vector<std::string>{runtime::terminated_line(second[0]), runtime::terminated_line(second[1])}));
  EXPECT_EQ(signaller.unpinned_signals(),
            (std::vector<std::pair<std::uint32_t, int>>{{250, SIGTERM}, {250, SIGKILL}, {251, SIGKILL}}));
  EXPECT_TRUE(signaller.signals().empty());
}

// A signal the kernel refuses is logged as refused, not as sent, and
// starts no count towards SIGKILL: the next sweep sends SIGTERM again.
TEST_F(FakeTreeSweep, ARefusedSignalIsLoggedAsRefusedAndNotRemembered) {
  add(FakeProcess(260).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  fake.set_stat(260, stat_line(260, "sleep", 5));
  signaller.refuses(260);
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  for (const bool pins : {true, false}) {
    SCOPED_TRACE(pins ? "pinned" : "by pid");
    if (!pins) signaller.cannot_pin();
    history = {};
    const auto first = remembering(blocked);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (TerminatedProcess{1001, "sleep", 260, SIGTERM, !pins, true}));
    EXPECT_EQ(runtime::terminated_line(first[0]),
              "tavrind: per-app rule — could not signal blocked sleep (pid 260) for uid 1001: the SIGTERM was "
              "refused; it still runs");
    EXPECT_TRUE(history.first_term.empty());
    EXPECT_TRUE(history.first_term_of_child.empty());
    steady.t += runtime::kKillAfter;
    const auto second = remembering(blocked);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], (TerminatedProcess{1001, "sleep", 260, SIGTERM, !pins, true}));
  }
  for (const auto& [pid, sig] : signaller.signals()) EXPECT_NE(pid, 260u);
  for (const auto& [pid, sig] : signaller.unpinned_signals()) EXPECT_NE(pid, 260u);
}

// Many processes share one long command line (the copies a fork makes of
// one exec's arguments): the needle scans of one sweep read at most
// kSweepCmdlineBytes of them, and, for a sweep with no cursor to keep its
// place in them, a line left unread past that holds every needle, so the lines cost the child, never the pass, and the blocked
// program beside them is ended all the same. Another child's lines are
// read on an allowance of its own.
TEST_F(FakeTreeSweep, LongLinesDrawOnTheirChildsAllowanceAndALineLeftUnreadHoldsEveryNeedle) {
  // About 6 MiB of 64 KiB words without the needle, shared by hard links.
  std::string line;
  while (line.size() < (6u << 20)) line += std::string(64 * 1024 - 1, 'p') + '\0';
  const auto shared = fake.root().parent_path() / "line";
  testing::spit(shared, line);
  ASSERT_EQ(::chown(shared.c_str(), 1001, 1001), 0);
  constexpr std::uint32_t kLong = 8;
  for (std::uint32_t i = 0; i < kLong; ++i) {
    add(FakeProcess(100 + i).exe_file("sh"), 1001);
    std::filesystem::create_hard_link(shared, fake.root() / std::to_string(100 + i) / "cmdline");
  }
  add(FakeProcess(200).args({"yes"}).exe_file("yes"), 1001);
  const std::string yes = (fake.bin() / "yes").string();
  // Another child's perl with a 20 KiB line that holds none of its needles.
  add(FakeProcess(300).args({"perl", "-e", "sleep 600", std::string(20 * 1024, 'q')}).exe_file("perl"), 1002);

  const auto got = sweep({{1001, {"cmdline:zz-game-zz", yes}}, {1002, {"cmdline:zz-other-zz"}}}, {});
  // The lines read whole hold no needle; the next one is cut short.
  const std::uint32_t whole = static_cast<std::uint32_t>(runtime::kSweepCmdlineBytes / line.size());
  ASSERT_LT(whole, kLong);
  std::vector<TerminatedProcess> want;
  for (std::uint32_t i = whole; i < kLong; ++i) want.push_back({1001, "cmdline:zz-game-zz", 100 + i});
  want.push_back({1001, yes, 200});
  EXPECT_EQ(got, want);
}

// A command line of `size` bytes, sparse, with `needle` at `at` (none: no
// needle), as the fake process's own.
void sparse_line(const std::filesystem::path& proc, std::uint32_t pid, std::size_t size,
                 std::optional<std::pair<std::size_t, std::string_view>> needle = std::nullopt) {
  const auto file = proc / std::to_string(pid) / "cmdline";
  std::filesystem::remove(file);
  testing::spit(file, std::string("/usr/bin/python3\0-c\0import time; time.sleep(600)\0", 48));
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  if (!needle) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto [at, text] = *needle;
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Sweeps as the daemon's passes do (the cursor and history kept) until
// `done` holds of what they signalled, at most `bound` of them; the pids
// signalled, with the sweep that first signalled each.
std::map<std::uint32_t, int> sweep_until(const std::function<std::vector<TerminatedProcess>()>& one,
                                         const std::function<bool(const std::map<std::uint32_t, int>&)>& done,
                                         int bound, const std::function<void(int)>& between = {}) {
  std::map<std::uint32_t, int> signalled;
  for (int n = 1; n <= bound && !done(signalled); ++n) {
    if (between) between(n);
    for (const auto& r : one()) signalled.try_emplace(r.pid, n);
  }
  return signalled;
}

// Lines longer than one sweep's share: xargs-like sleepers, 20 with 2 MiB
// lines and 40 with 1 MiB, none of which holds a needle, are read on over
// the sweeps and left running, while a needle past the first 32 MiB of the
// child's own 40 MiB line is found; so is one that straddles the place
// where another child's line was left by the first sweep, on that child's
// own share and no later for the first child's lines. A line past the
// longest read still holds every needle.
TEST_F(FakeTreeSweep, LongLinesAreReadOnOverSweepsAndOnlyANeedleReadEndsTheirProcess) {
  const auto words = [](std::size_t size) {
    std::string line;
    while (line.size() < size) line += std::string(64 * 1024 - 1, 'p') + '\0';
    return line;
  };
  const auto two = fake.root().parent_path() / "two", one = fake.root().parent_path() / "one";
  testing::spit(two, words(2u << 20));
  testing::spit(one, words(1u << 20));
  for (std::uint32_t i = 0; i < 60; ++i) {
    add(FakeProcess(100 + i).exe_file("python3"), 1001);
    std::filesystem::create_hard_link(i < 20 ? two : one, fake.root() / std::to_string(100 + i) / "cmdline");
  }
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string needle = "zz-game-zz";
  add(FakeProcess(300).exe_file("python3"), 1001);
  sparse_line(fake.root(), 300, 40 * kMiB, std::pair{33 * kMiB, std::string_view(needle)});
  // Where the first sweep leaves the other child's only long line: its
  // head, then its share.
  const std::size_t stop = proc::kCmdlineCap + 1 + runtime::kSweepCmdlineBytes;
  add(FakeProcess(400).exe_file("python3"), 1002);
  sparse_line(fake.root(), 400, 40 * kMiB, std::pair{stop - 4, std::string_view("zz-other-zz")});
  add(FakeProcess(500).exe_file("python3"), 1003);
  sparse_line(fake.root(), 500, policy::app_rules::CmdlineNeedles::kLineCap + kMiB);

  const runtime::BlockedMap blocked{{1001, {"cmdline:" + needle}},
                                    {1002, {"cmdline:zz-other-zz"}},
                                    {1003, {"cmdline:zz-third-zz"}}};
  const auto got = sweep_until(
      [&] { return remembering(blocked); },
      [](const auto& s) { return s.contains(300) && s.contains(400) && s.contains(500); }, 16);
  // About a quarter of the first child's 113 MiB a sweep; the other's line
  // in two sweeps, however many the first child's are; the line past the
  // cap within the cap's sweeps.
  ASSERT_TRUE(got.contains(300));
  EXPECT_LE(got.at(300), 6);
  ASSERT_TRUE(got.contains(400));
  EXPECT_EQ(got.at(400), 2);
  ASSERT_TRUE(got.contains(500));
  EXPECT_EQ(got.size(), 3u) << "an innocent long line was ended";
  for (const auto& [pid, sig] : signaller.signals()) EXPECT_TRUE(pid == 300 || pid == 400 || pid == 500) << pid;
}

// A mark is a place in whatever the line is now. A needle written behind
// the reader is found in the next round; a line cut short below its mark
// is read to its new end, and a line whose process is replaced under the
// pid starts afresh. Lines come since, many a sweep and each ahead of the
// known one in pid order, never delay it: a needle 60 MiB into a known
// line is found while eight new 6 MiB lines come every sweep, and none of
// them is ended.
TEST_F(FakeTreeSweep, AKeptPlaceInALineHoldsAcrossRewritesAndNewLines) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string needle = "zz-game-zz";
  const runtime::BlockedMap blocked{{1001, {"cmdline:" + needle}}};
  const policy::site_app::BrowserBinaries none({});
  // Each part on a daemon of its own: its own cursor and history.
  struct Daemon {
    runtime::SweepCursor cursor;
    runtime::SignalHistory history;
  };
  auto pass = [&](Daemon& d) {
    return runtime::terminate_blocked_processes(
        blocked, {}, {signaller, none, fake.root(), kUnhurried, &d.cursor, &d.history, steady});
  };
  const auto started = [&](std::uint32_t pid, int start) {
    std::string line = std::to_string(pid) + " (python3) S 1";
    for (int i = 0; i < 17; ++i) line += " 0";
    fake.set_stat(pid, line + " " + std::to_string(start) + "\n");
  };
  struct Case {
    const char* name;
    std::function<void(std::uint32_t)> rewrite;  // after the first sweep
    bool ended;
  };
  const std::vector<Case> cases = {
      {"needle written behind the reader",
       [&](std::uint32_t pid) { sparse_line(fake.root(), pid, 40 * kMiB, std::pair{kMiB, std::string_view(needle)}); },
       true},
      {"line cut short below its mark", [&](std::uint32_t pid) { sparse_line(fake.root(), pid, 20 * kMiB); }, false},
      {"cut short, half a needle at its new end",
       [&](std::uint32_t pid) {
         sparse_line(fake.root(), pid, 20 * kMiB, std::pair{20 * kMiB - 5, std::string_view(needle).substr(0, 5)});
       },
       false},
  };
  std::uint32_t pid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    add(FakeProcess(++pid).exe_file("python3"), 1001);
    sparse_line(fake.root(), pid, 40 * kMiB);
    EXPECT_TRUE(pass(d).empty());
    c.rewrite(pid);
    const auto got = sweep_until([&] { return pass(d); }, [&](const auto& s) { return s.contains(pid); }, 8);
    EXPECT_EQ(got.contains(pid), c.ended);
    EXPECT_LE(got.size(), 1u);
    std::filesystem::remove_all(fake.root() / std::to_string(pid));
  }

  {
    SCOPED_TRACE("another process under the pid");
    // Its line is read from its head, not from where the last one's was left.
    Daemon d;
    add(FakeProcess(400).exe_file("python3"), 1001);
    started(400, 7);
    sparse_line(fake.root(), 400, 40 * kMiB);
    EXPECT_TRUE(pass(d).empty());
    std::filesystem::remove_all(fake.root() / "400");
    add(FakeProcess(400).exe_file("python3"), 1001);
    started(400, 9);
    sparse_line(fake.root(), 400, 40 * kMiB, std::pair{kMiB, std::string_view(needle)});
    const auto got = pass(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pid, 400u);
    std::filesystem::remove_all(fake.root() / "400");
  }

  {
    SCOPED_TRACE("a program that ignores SIGTERM");
    // What the last reading to its end found stands while its next round
    // reads on, so the time since its first SIGTERM runs on to SIGKILL.
    Daemon d;
    add(FakeProcess(500).exe_file("python3"), 1001);
    sparse_line(fake.root(), 500, 40 * kMiB, std::pair{36 * kMiB, std::string_view(needle)});
    std::vector<int> sent;
    for (int n = 0; n < 8 && (sent.empty() || sent.back() != SIGKILL); ++n) {
      for (const auto& r : pass(d)) sent.push_back(r.signal);
      if (!sent.empty()) steady.t += runtime::kKillAfter / 4;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), SIGKILL);
    std::filesystem::remove_all(fake.root() / "500");
  }

  {
    SCOPED_TRACE("new lines every sweep, each ahead of the known one");
    Daemon d;
    add(FakeProcess(9000).exe_file("python3"), 1001);
    sparse_line(fake.root(), 9000, 64 * kMiB, std::pair{60 * kMiB, std::string_view(needle)});
    std::uint32_t next = 100;
    const auto got = sweep_until(
        [&] { return pass(d); }, [](const auto& s) { return s.contains(9000); }, 12, [&](int) {
          for (int i = 0; i < 8; ++i, ++next) {
            add(FakeProcess(next).exe_file("python3"), 1001);
            sparse_line(fake.root(), next, 6 * kMiB);
          }
        });
    ASSERT_TRUE(got.contains(9000));
    EXPECT_EQ(got.size(), 1u) << "a new line was ended";
  }
}

// A setuid program a child starts is root's by its owner, but the child's by
// who ran it: its long line is read on the child's allowance. The child's
// many such programs, each read as the parent of one of its processes,
// leave root's own share whole, so a root session's long line above another
// child's game is still read, and holds none of that child's needles. Who
// ran a process is read once, and only for a line that goes on past its
// kept words.
TEST_F(FakeTreeSweep, ASetuidProgramsLongLineDrawsOnTheAllowanceOfTheChildThatRanIt) {
  std::string line;
  while (line.size() < (6u << 20)) line += std::string(64 * 1024 - 1, 'p') + '\0';
  const auto shared = fake.root().parent_path() / "line";
  testing::spit(shared, line);
  constexpr std::uint32_t kLong = 8;
  for (std::uint32_t i = 0; i < kLong; ++i) {
    add(FakeProcess(100 + i).exe_file("su").run_by(1001), 0);
    std::filesystem::create_hard_link(shared, fake.root() / std::to_string(100 + i) / "cmdline");
    add(FakeProcess(110 + i).parent(100 + i).args({"sleep", "600"}).exe_file("sleep"), 1001);
  }
  // Root's own session, with a line past the kept words, run by root.
  add(FakeProcess(300).args({"session", std::string(20 * 1024, 'q')}).exe_file("session").run_by(0), 0);
  add(FakeProcess(301).parent(300).args({"game"}).exe_file("game"), 1002);
  // A setuid program with a short line above another of the child's.
  add(FakeProcess(120).args({"su", "-"}).exe_file("su").run_by(1001), 0);
  add(FakeProcess(121).parent(120).args({"sleep", "600"}).exe_file("sleep"), 1001);
  OpenCounter opens;
  for (const std::uint32_t pid : {100u, 107u, 120u, 300u}) ASSERT_TRUE(opens.watch(fake.root() / std::to_string(pid)));

  const auto got = sweep({{1001, {"cmdline:zz-game-zz"}}, {1002, {"cmdline:zz-other-zz"}}}, {});
  const auto counted = opens.take();
  for (const auto& [pid, reads] : std::vector<std::pair<std::string, int>>{{"100", 1}, {"107", 1}, {"120", 0}, {"300", 1}}) {
    const std::string key = pid + "/status";
    EXPECT_EQ(counted.contains(key) ? counted.at(key) : 0, reads) << key;
  }
  // The child's share ends within its setuid programs' lines: the processes
  // under those left unread may hold its needle.
  const std::uint32_t whole = static_cast<std::uint32_t>(runtime::kSweepCmdlineBytes / line.size());
  ASSERT_LT(whole, kLong);
  std::vector<TerminatedProcess> want;
  for (std::uint32_t i = whole; i < kLong; ++i) want.push_back({1001, "cmdline:zz-game-zz", 110 + i});
  EXPECT_EQ(got, want);
}

// What the windows the probe could not reach count as: the bucket each live
// process of the child would be attributed to, and every bucket when the
// scan ran out of time before the child's processes were all seen.
TEST_F(FakeTreeSweep, RunningBucketsOfOneChild) {
  add(FakeProcess(200).args({"/home/k/launcher"}).exe_file("launcher", 1001), 1001);
  add(FakeProcess(201).parent(200).args({"/home/k/game"}).exe_file("game", 1001), 1001);
  add(FakeProcess(202).args({"/usr/bin/vlc"}).exe_file("vlc"), 1002);
  add(FakeProcess(203).args({"/usr/bin/sleep", "1"}).exe_file("sleep"), 1001);
  add(FakeProcess(204).parent(202).args({"/usr/bin/cat"}).exe_file("cat"), 1001);  // under another's vlc
  const auto b = testing::buckets_of(
      {{"games", {"launcher", "game"}}, {"video", {"vlc"}}, {"also", {"sleep"}}, {"rest", {"sleep"}}});
  using Ids = std::vector<std::string>;
  auto running = [&](std::uint32_t uid, const tavrin::schedule::GrantBuckets& g,
                     std::chrono::steady_clock::duration budget = kUnhurried) {
    return runtime::running_bucket_ids(uid, g, {.proc = fake.root(), .budget = budget});
  };
  // Shared apps: the first bucket in clause order, as for a window; a
  // process counts for the bucket an ancestor of it belongs to.
  EXPECT_EQ(running(1001, b), (Ids{"also", "games", "video"}));
  EXPECT_EQ(running(1002, b), Ids{"video"});
  EXPECT_TRUE(running(1003, b).empty());
  auto paused = b;
  paused.paused = true;
  EXPECT_TRUE(running(1001, paused).empty());
  EXPECT_TRUE(running(1001, testing::buckets_of({})).empty());
  // No time: the first pid alone is seen, and every bucket counts.
  EXPECT_EQ(running(1003, b, std::chrono::steady_clock::duration::zero()), (Ids{"also", "games", "rest", "video"}));
}

// A game under a parent something of which was left unread: a command
// line past the scan's cap holds every needle, maps that cannot be read map
// every file. The bucket listed first that only the unread part may name is
// charged beside the game's own, never in its place.
TEST_F(FakeTreeSweep, RunningBucketsOfAGameUnderAParentLeftPartlyUnread) {
  const auto b = testing::buckets_of({{"school", {"cmdline:zz-school-zz", "xeyes"}}, {"games", {"xlogo"}}});
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    FakeProcess parent;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"a short line", FakeProcess(310).args({"/usr/bin/python3", "p.py"}).exe_file("python3"), Ids{"games"}},
      {"a line past the scan's cap",
       FakeProcess(320).args({"/usr/bin/python3", "p.py", std::string(proc::kCmdlineScanCap, 'p')}).exe_file("python3"),
       (Ids{"games", "school"})},
      {"no executable, and maps past their cap", FakeProcess(330).args({"/usr/bin/python3", "p.py"}),
       (Ids{"games", "school"})},
  };
  std::string maps;
  while (maps.size() <= proc::kMapsCap) maps += "7f0000000000-7f0000001000 r-xp 00000000 08:01 4242 /lib/x.so\n";
  for (const auto& c : cases) {
    FakeProc tree;
    tree.add(c.parent, 1001);
    if (c.parent.pid == 330) testing::spit(tree.root() / "330" / "maps", maps);
    tree.add(FakeProcess(c.parent.pid + 1).parent(c.parent.pid).args({"xlogo"}).exe_file("xlogo"), 1001);
    EXPECT_EQ(runtime::running_bucket_ids(1001, b, {.proc = tree.root(), .budget = 60s}), c.want) << c.name;
  }
  // What the unread line may hold names no bucket but the first, which
  // the program read names already: nothing else is charged.
  FakeProc tree;
  tree.add(FakeProcess(340).args({"/usr/bin/python3", "p.py", std::string(proc::kCmdlineScanCap, 'p')}).exe_file("python3"),
           1001);
  tree.add(FakeProcess(341).parent(340).args({"xeyes"}).exe_file("xeyes"), 1001);
  EXPECT_EQ(runtime::running_bucket_ids(1001, b, {.proc = tree.root(), .budget = 60s}), Ids{"school"});
}

// Seconds charged today per bucket id; nothing else granted or charged.
class TodayLookup final : public tavrin::schedule::BucketLookup {
 public:
  std::map<std::string, std::uint64_t, std::less<>> today;
  std::optional<std::uint64_t> bucket_extra(std::uint32_t, std::string_view, std::int64_t) const override { return 0; }
  std::optional<std::uint64_t> app_bucket_today(std::uint32_t, std::string_view id, std::int64_t) const override {
    auto f = today.find(id);
    return f == today.end() ? 0 : f->second;
  }
  std::optional<std::uint64_t> app_bucket_week(std::uint32_t, std::string_view, std::int64_t) const override {
    return 0;
  }
};

TEST(BlockedMap, OneChildsListIsSortedAndUnique) {
  TodayLookup lookup;
  lookup.today["games"] = 1800;  // 30 minutes: spent
  const auto buckets = testing::buckets_of({{"games", {"z", "a"}}, {"rest", {"/usr/bin/rest"}}});
  const tavrin::schedule::BucketContext ctx{lookup, 1001, 1700000000};
  const std::string rules = R"({"v":1,"issuedAt":1,"rules":[{"pkg":"/usr/games/b","blocked":true},{"pkg":"/usr/games/b","blocked":true}]})";
  const std::string apps = R"({"v":1,"posture":"blocklist","blocked":["a","/usr/games/b"],"issuedAt":1})";
  EXPECT_EQ(runtime::blocked_apps_for_child(rules, apps, {}, &buckets, ctx),
            (std::vector<std::string>{"/usr/games/b", "a", "z"}));
  EXPECT_EQ(runtime::blocked_apps_for_child(std::nullopt, std::nullopt, {}, &buckets, ctx),
            (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(runtime::blocked_apps_for_child(std::nullopt, std::nullopt, {}, nullptr, ctx).empty());
}

TEST(SweepLines, RecordAndObserveTexts) {
  EXPECT_EQ(runtime::terminated_line({1001, "/usr/bin/sleep", 4242}),
            "tavrind: per-app rule — terminated blocked /usr/bin/sleep (pid 4242) for uid 1001");
  EXPECT_EQ(runtime::terminated_line({1001, "/usr/bin/yes", 4243, SIGKILL}),
            "tavrind: per-app rule — killed blocked /usr/bin/yes (pid 4243) for uid 1001: still running 10 s after SIGTERM");
  // Sent SIGKILL without a SIGTERM of its own 10 s before: the line says why.
  EXPECT_EQ(runtime::terminated_line({1001, "/usr/bin/yes", 4244, SIGKILL, false, false, runtime::KilledFor::Child}),
            "tavrind: per-app rule — killed blocked /usr/bin/yes (pid 4244) for uid 1001: the child's blocked programs "
            "still run 10 s after the first SIGTERM to one of them");
  EXPECT_EQ(
      runtime::terminated_line({1001, "/usr/bin/perl", 4245, SIGKILL, false, false, runtime::KilledFor::Unremembered}),
      "tavrind: per-app rule — killed blocked /usr/bin/perl (pid 4245) for uid 1001: started under a blocked program, "
      "past the 8192 such processes remembered of the child");
  const runtime::BlockedMap blocked{{1002, {"b", "a"}}, {1001, {"z"}}};
  EXPECT_EQ(runtime::observe_lines(blocked),
            (std::vector<std::string>{"tavrind: observe — would terminate blocked app z for uid 1001",
                                      "tavrind: observe — would terminate blocked app b for uid 1002",
                                      "tavrind: observe — would terminate blocked app a for uid 1002"}));
}

// /usr/bin/sleep under another uid, directly or through the dynamic loader;
// the child waits for exec before the test reads it.
pid_t start_sleep_as(uid_t uid, const char* loader = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    if (loader)
      ::execl(loader, loader, "/usr/bin/sleep", "120", static_cast<char*>(nullptr));
    else
      ::execl("/usr/bin/sleep", "/usr/bin/sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool runs_sleep(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (auto p = proc::read_proc(static_cast<std::uint32_t>(pid)); p && p->program == "/usr/bin/sleep") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The signal that ended the child, or 0 when it did not end within the time.
int end_signal(pid_t pid, std::chrono::milliseconds within) {
  for (auto waited = 0ms; waited <= within; waited += 10ms) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RealSweep, SpareUidSleepsGetSigtermOthersSurvive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader, X_OK) != 0) loader = nullptr;
  const uid_t child = testing::lease_uid(), another = testing::lease_uid();
  const pid_t a = start_sleep_as(child), b = start_sleep_as(child), other = start_sleep_as(another);
  // Started through the dynamic loader, whose own file is the executable.
  const pid_t loaded = loader ? start_sleep_as(child, loader) : start_sleep_as(child);
  ASSERT_TRUE(runs_sleep(a) && runs_sleep(b) && runs_sleep(other) && runs_sleep(loaded));

  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                                             static_cast<std::uint32_t>(other), static_cast<std::uint32_t>(loaded)});
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  const auto got =
      runtime::terminate_blocked_processes({{child, {"/usr/bin/sleep"}}}, {}, {signaller, binaries, proc::kProcRoot, kUnhurried});
  for (pid_t p : {a, b, loaded})
    EXPECT_NE(std::find(got.begin(), got.end(), TerminatedProcess{child, "/usr/bin/sleep", static_cast<std::uint32_t>(p)}),
              got.end())
        << p;
  for (const auto& r : got) EXPECT_NE(r.pid, static_cast<std::uint32_t>(other));

  EXPECT_EQ(end_signal(a, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(b, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(loaded, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(other, 200ms), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The child of the tests below: a spare uid of its own, so the sweeps of
// the other real tests never see its processes.
const testing::TestUid kChild;

using testing::comes_to_run;
using testing::start_as;

// Whether the process's command line came to be `word` alone before it
// ended.
bool comes_to_show(pid_t pid, const std::string& word) {
  for (int i = 0; i < 500; ++i) {
    if (auto cmd = proc::read_cmdline(static_cast<std::uint32_t>(pid));
        cmd && cmd->argv == std::vector<std::string>{word})
      return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<TerminatedProcess> sweep_real(const runtime::BlockedMap& blocked, const std::vector<pid_t>& own) {
  std::set<std::uint32_t> pids;
  for (pid_t p : own) pids.insert(static_cast<std::uint32_t>(p));
  const testing::GuardedSignaller signaller(pids);
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  // A rule's path whose look-up the name cache cannot answer at once waits
  // its turn off the sweep; here its file is known before the sweep, so
  // that what is tested is the sweep's reading of the processes, whatever
  // the machine's load.
  for (const auto& [uid, pkgs] : blocked)
    for (const auto& pkg : pkgs)
      if (pkg.starts_with('/')) (void)proc::PathLookups::shared().find(uid, AT_FDCWD, pkg);
  EXPECT_TRUE(proc::PathLookups::shared().settle(20s));
  // Time enough to reach every process in one sweep on a loaded machine.
  return runtime::terminate_blocked_processes(blocked, {}, {signaller, binaries, proc::kProcRoot, 60s, nullptr});
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(RealSweep, ACmdlineNeedleAnywhereInALongCommandLineEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  // A shell that waits on a pipe with the case's words as its arguments;
  // its file begins "sh\0-c\0read x\0" (13 bytes).
  auto words = [](std::vector<std::pair<std::size_t, std::size_t>> pads, std::vector<std::string> tail) {
    std::vector<std::string> out{"/bin/sh", "-c", "read x"};
    for (auto [total, each] : pads)
      for (std::size_t left = total; left > 0; left -= std::min(left, each)) out.emplace_back(std::min(left, each), 'p');
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::size_t kept = proc::kCmdlineCap;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool ended;
  };
  const std::vector<Case> cases{
      {"after 100 bytes", words({{100, 100}}, {"zz-game-zz"}), true},
      {"after 17 KB in 17 words", words({{17000, 1000}}, {"zz-game-zz"}), true},
      {"after 1 MB in 16 words", words({{1 << 20, 1 << 16}}, {"zz-game-zz"}), true},
      // The needle's bytes on both sides of the kept words' end, and of the
      // first piece read past them.
      {"across the kept words' end", words({{kept - 13 - 5, kept}}, {"zz-game-zz"}), true},
      {"across a piece's end", words({{2 * kept - 13 - 5, 2 * kept}}, {"zz-game-zz"}), true},
      {"across two words after 1 MB", words({{1 << 20, 1 << 16}}, {"pgame-one", "zz-twop"}), true},
      {"1 MB without a needle", words({{1 << 20, 1 << 16}}, {"zz-game-z", "game-one", "pzz-two"}), false},
  };
  const std::string sh = std::filesystem::canonical("/bin/sh").string();
  std::vector<pid_t> pids;
  std::vector<int> holds;
  const uid_t uid = kChild;
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<char*> args;
    for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      if (::dup2(fds[0], 0) < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    pids.push_back(pid);
    holds.push_back(fds[1]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(comes_to_run(pids[i], sh)) << cases[i].name;

  const auto got = sweep_real({{kChild, {"cmdline:zz-game-zz", "cmdline:game-one zz-two"}}}, pids);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool listed = std::any_of(got.begin(), got.end(), [&](const auto& r) {
      return r.pid == static_cast<std::uint32_t>(pids[i]) && r.uid == kChild;
    });
    EXPECT_EQ(listed, cases[i].ended) << cases[i].name;
    EXPECT_EQ(end_signal(pids[i], cases[i].ended ? 5000ms : 200ms), cases[i].ended ? SIGTERM : 0) << cases[i].name;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ::close(holds[i]);
    if (!cases[i].ended) stop(pids[i]);
  }
}

TEST(RealSweep, ABlockedProgramIsKnownByItsFileUnderAnyName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  const std::string ld = std::filesystem::canonical(loader).string();
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string link = (dir / "yeslink").string(), other = (dir / "sleeplink").string(),
                    bound = (dir / "bound").string(), perl_link = (dir / "perllink").string();
  std::filesystem::create_symlink("/usr/bin/yes", link);
  std::filesystem::create_symlink("/usr/bin/sleep", other);
  std::filesystem::create_symlink("/usr/bin/perl", perl_link);
  // The same link named by a path of 4,090 bytes ("/././.../link"): valid
  // for the loader, longer than PATH_MAX once put after "<pid>/root".
  auto long_path = [](const std::string& to) {
    std::string p = "/";
    while (p.size() + to.size() - 1 < 4090) p += "./";
    return p + to.substr(1);
  };
  const bool perl = ::access("/usr/bin/perl", X_OK) == 0;
  // The child's own copy of the loader, whose name tells nothing.
  const std::string ld_copy = (dir / "ldcopy").string();
  std::filesystem::copy_file(ld, ld_copy);
  ASSERT_EQ(::chown(ld_copy.c_str(), kChild, kChild), 0);
  std::filesystem::permissions(ld_copy, std::filesystem::perms(0755));
  testing::spit(bound, "");
  std::filesystem::permissions(bound, std::filesystem::perms(0644));

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* fd3;
    std::string exe;  // what its executable link reads once it runs
    bool ended;
    bool may_be_refused;
    // The one word its command line shows once it runs (it rewrites it).
    std::string shows = {};
  };
  std::vector<Case> cases{
      {"the loader given a link", {loader, link}, nullptr, ld, true, false},
      {"the loader given a descriptor", {loader, "/proc/self/fd/3"}, "/usr/bin/yes", ld, true, false},
      {"the loader given an option longer than the kept words",
       {loader, "--library-path", std::string(17000, 'L'), "/usr/bin/yes"}, nullptr, ld, true, false},
      {"a bind mount in a user namespace",
       {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", "mount --bind /usr/bin/yes \"$0\" && exec \"$0\"", bound},
       nullptr, bound, true, true},
      // Another program through a link: the loader's own file names nothing.
      {"the loader given a link to another program", {loader, other, "120"}, nullptr, ld, false, false},
      {"the loader given a 4,090-byte path to a link", {loader, long_path(link)}, nullptr, ld, true, false},
      {"a copy of the loader of the child's own", {ld_copy, "/usr/bin/yes"}, nullptr, ld_copy, true, false},
  };
  // Perl, blocked too, when it is installed: through a long path to a link,
  // and rewriting its command line once it runs ($0), which under the
  // loader leaves the loader's own word alone.
  if (perl) {
    const std::vector<Case> perl_cases{
        {"the loader given a 4,090-byte path to a link to perl",
         {loader, long_path(perl_link), "-e", "sleep 120"}, nullptr, ld, true, false},
        {"the loader's perl naming itself x", {loader, "/usr/bin/perl", "-e", "$0 = 'x'; sleep 120"}, nullptr, ld,
         true, false, loader},
        {"the loader's perl naming itself /usr/bin/true",
         {loader, "/usr/bin/perl", "-e", "$0 = '/usr/bin/true'; sleep 120"}, nullptr, ld, true, false,
         loader},
    };
    cases.insert(cases.end(), perl_cases.begin(), perl_cases.end());
  } else {
    std::cout << "left out: the perl cases (no /usr/bin/perl)\n";
  }
  std::vector<pid_t> pids;
  std::vector<bool> running;
  for (const auto& c : cases) {
    pids.push_back(start_as(kChild, c.argv, c.fd3));
    running.push_back(comes_to_run(pids.back(), c.exe) && (c.shows.empty() || comes_to_show(pids.back(), c.shows)));
    if (!running.back()) {
      ASSERT_TRUE(c.may_be_refused) << c.name << " did not start";
      std::cout << "left out: " << c.name << " (refused here)\n";
    }
  }

  const auto got = sweep_real({{kChild, {"/usr/bin/perl", "/usr/bin/yes"}}}, pids);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!running[i]) continue;
    const bool listed = std::any_of(got.begin(), got.end(), [&](const TerminatedProcess& r) {
      return r.uid == kChild && r.pid == static_cast<std::uint32_t>(pids[i]);
    });
    EXPECT_EQ(listed, cases[i].ended) << cases[i].name;
    EXPECT_EQ(end_signal(pids[i], cases[i].ended ? 5000ms : 200ms), cases[i].ended ? SIGTERM : 0) << cases[i].name;
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (running[i] && !cases[i].ended) stop(pids[i]);
}

// The processes a test started, killed and reaped at its end unless the
// test reaped them first (a reaped pid is no longer its child to wait for).
struct Victims {
  std::vector<pid_t> pids;
  ~Victims() {
    for (pid_t p : pids)
      if (::waitpid(p, nullptr, WNOHANG) == 0) stop(p);
  }
};

// A uid of its own: the other tests' sweeps of their child would list its
// process.
const testing::TestUid kExecer;

// exec keeps a process's pid and start time, and a mount namespace of its
// own lets it keep its executable's name too: a process one sweep cleared
// that then runs the blocked file under the very name it ran before is
// ended by the next sweep all the same.
TEST(RealSweep, AClearedProcessThatExecsTheBlockedFileUnderItsOwnNameIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string bound = (dir / "bound").string(), script = (dir / "then.sh").string(),
                    go = (dir / "go").string();
  testing::spit(bound, "");
  std::filesystem::permissions(bound, std::filesystem::perms(0644));
  // Run as the shell bound at `bound`, it waits for `go`, then binds the
  // blocked file over the same path and runs it.
  testing::spit(script, "while [ ! -e \"$2\" ]; do sleep 0.05; done\nmount --bind /usr/bin/yes \"$1\" && exec \"$1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms(0644));
  Victims victims;
  const pid_t pid = start_as(kExecer, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                      "mount --bind /bin/sh \"$0\" && exec \"$0\" \"$1\" \"$0\" \"$2\"", bound,
                                      script, go});
  victims.pids.push_back(pid);
  if (!comes_to_run(pid, bound)) GTEST_SKIP() << "a user namespace with its own mounts is refused here";
  // Two passes of one daemon: what the first kept of the process is there
  // for the second.
  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(pid)});
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  runtime::SweepCursor cursor;
  runtime::SignalHistory history;
  const runtime::SweepEnv env{signaller, binaries, proc::kProcRoot, 60s, &cursor, &history};
  const runtime::BlockedMap blocked{{kExecer, {"/usr/bin/yes"}}};
  EXPECT_EQ(runtime::terminate_blocked_processes(blocked, {}, env), std::vector<TerminatedProcess>{});

  testing::spit(go, "");
  ASSERT_TRUE(comes_to_show(pid, bound));
  ASSERT_EQ(proc::read_exe_link(static_cast<std::uint32_t>(pid)), bound);
  EXPECT_EQ(runtime::terminate_blocked_processes(blocked, {}, env),
            (std::vector<TerminatedProcess>{{kExecer, "/usr/bin/yes", static_cast<std::uint32_t>(pid)}}));
  EXPECT_EQ(end_signal(pid, 5000ms), SIGTERM);
}

// A uid of its own for the tests of what a process can make its proc files
// show.
const testing::TestUid kDodger;

// `argv` as start_as runs it, with `preload` as LD_PRELOAD.
pid_t start_preloaded(uid_t uid, const std::vector<std::string>& argv, const char* preload) {
  std::vector<std::string> env{std::string("LD_PRELOAD=") + preload};
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(125);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Whether, before it ended, the process came to show root on its files
// (non-dumpable) or a zombie main thread, as `dodge` says.
enum class Dodge { NotDumpable, MainThreadGone };
bool comes_to(pid_t pid, Dodge dodge) {
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    struct ::stat st {};
    if (dodge == Dodge::NotDumpable && ::stat((dir / "cmdline").c_str(), &st) == 0 && st.st_uid == 0) return true;
    if (dodge == Dodge::MainThreadGone)
      if (const auto stat = proc::read_stat(static_cast<std::uint32_t>(pid)); stat && stat->state == 'Z') return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a program can change about itself, unprivileged and without
// compiled code of its own, so that its proc files show another owner or
// no program at all: each form is still ended, by the id that names it,
// and a non-dumpable game still counts for its bucket.
TEST(RealSweep, AProgramThatHidesItsOwnerOrItsMainThreadIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* preload;
    Dodge dodge;
    const char* reason;
  };
  std::vector<Case> cases{
      {"yes, not dumpable", {"/usr/bin/yes"}, TAVRIND_TEST_NONDUMPABLE, Dodge::NotDumpable, "/usr/bin/yes"},
      {"a needle, not dumpable", {"/usr/bin/yes", "zz-game-zz"}, TAVRIND_TEST_NONDUMPABLE, Dodge::NotDumpable,
       "cmdline:zz-game-zz"},
      {"yes, its main thread gone", {"/usr/bin/yes"}, TAVRIND_TEST_MAIN_THREAD_EXITS, Dodge::MainThreadGone,
       "/usr/bin/yes"},
      {"a needle, its main thread gone", {"/usr/bin/yes", "zz-game-zz"}, TAVRIND_TEST_MAIN_THREAD_EXITS,
       Dodge::MainThreadGone, "cmdline:zz-game-zz"},
  };
  if (::access("/usr/bin/perl", X_OK) == 0)
    cases.push_back({"perl's prctl by number", {"/usr/bin/perl", "-e", "syscall(157, 4, 0, 0, 0, 0); sleep 120"},
                     nullptr, Dodge::NotDumpable, "/usr/bin/perl"});
  else
    std::cout << "left out: perl (no /usr/bin/perl)\n";
  if (::access("/usr/bin/python3", X_OK) == 0)
    cases.push_back({"python's prctl through ctypes",
                     {"/usr/bin/python3", "-c", "import ctypes, time; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); time.sleep(120)"},
                     nullptr, Dodge::NotDumpable, "/usr/bin/python3"});
  else
    std::cout << "left out: python3 (no /usr/bin/python3)\n";
  Victims v;
  for (const auto& c : cases) {
    v.pids.push_back(c.preload ? start_preloaded(kDodger, c.argv, c.preload) : start_as(kDodger, c.argv));
    // The forked child is not dumpable from its change of uid on, until it
    // runs the program: only once it does is its own hiding the one seen.
    if (c.dodge == Dodge::NotDumpable) {
      ASSERT_TRUE(comes_to_run(v.pids.back(), std::filesystem::canonical(c.argv.front()).string())) << c.name;
    }
    ASSERT_TRUE(comes_to(v.pids.back(), c.dodge)) << c.name;
  }

  // Counted as the game it is while it runs.
  const auto games = testing::buckets_of({{"school", {"/usr/bin/true"}}, {"games", {"/usr/bin/perl", "/usr/bin/yes"}}});
  EXPECT_EQ(runtime::running_bucket_ids(kDodger, games, {.budget = 60s}), std::vector<std::string>{"games"});

  const auto got = sweep_real({{kDodger, {"cmdline:zz-game-zz", "/usr/bin/perl", "/usr/bin/python3", "/usr/bin/yes"}}},
                              v.pids);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(std::find(got.begin(), got.end(),
                        TerminatedProcess{kDodger, cases[i].reason, static_cast<std::uint32_t>(v.pids[i])}),
              got.end())
        << cases[i].name;
    EXPECT_EQ(end_signal(v.pids[i], 5000ms), SIGTERM) << cases[i].name;
  }
}

// Whether the maps file of a test's program that maps many files comes to
// pass the maps reading's cap (waiting up to 5 s for it); none when the
// program ended first, refused its mappings.
std::optional<bool> maps_past_cap(pid_t pid) {
  auto size = [&] {
    std::size_t n = 0;
    const proc::ProcRoot root;
    const auto fd = root.open(static_cast<std::uint32_t>(pid), "maps");
    char buf[1 << 16];
    for (ssize_t got; fd.get() >= 0 && (got = ::read(fd.get(), buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(got);
    return n;
  };
  for (int i = 0; i < 500; ++i) {
    if (size() > proc::kMapsCap) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A uid of its own, apart from the other tests' blocked programs.
const testing::TestUid kMapper;

// A program that maps one data file tens of thousands of times (as games
// and emulators do) has a maps file of many megabytes, yet its executable
// tells what it runs: it is left running beside a blocked program, which
// is ended.
TEST(RealSweep, AProgramWithManyMappingsRunsOnBesideABlockedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // A long name: 65,000 lines naming it pass the maps reading's cap.
  const auto data = dir / (std::string(120, 'd') + ".pak");
  testing::spit(data, std::string(4096, 'x'));
  std::filesystem::permissions(data, std::filesystem::perms(0644));
  Victims v;
  const pid_t many = start_as(kMapper, {TAVRIND_TEST_MANY_MAPS, data.string(), "65000"});
  v.pids.push_back(many);
  const auto past = maps_past_cap(many);
  if (!past) GTEST_SKIP() << "65,000 mappings refused here (vm.max_map_count)";
  ASSERT_TRUE(*past);
  v.pids.push_back(start_as(kMapper, {"/usr/bin/yes"}));
  ASSERT_TRUE(comes_to_run(v.pids.back(), "/usr/bin/yes"));

  const auto got = sweep_real({{kMapper, {"/usr/bin/yes"}}}, v.pids);
  EXPECT_EQ(got, (std::vector<TerminatedProcess>{{kMapper, "/usr/bin/yes", static_cast<std::uint32_t>(v.pids[1])}}));
  EXPECT_EQ(end_signal(v.pids[1], 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(many, 200ms), 0);
}

// A uid of its own: only this test's processes run under it.
const testing::TestUid kCopier;

// The child's own copy of the loader shows its own file as the executable,
// so only its maps tell what it loaded; a program that maps enough after it
// is loaded pushes its own lines past the maps reading's cap. Such a copy
// is ended as the loader would be, while the child's own ordinary program
// with as many mappings, named by no rule, runs on.
TEST(RealSweep, AChildsCopyOfTheLoaderIsEndedWhenItsMapsPassTheCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto data = dir / (std::string(120, 'd') + ".pak");
  testing::spit(data, std::string(4096, 'x'));
  std::filesystem::permissions(data, std::filesystem::perms(0644));
  auto own_copy = [&](const std::string& from, const char* name) {
    const std::string to = (dir / name).string();
    std::filesystem::copy_file(from, to);
    EXPECT_EQ(::chown(to.c_str(), kCopier, kCopier), 0);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
  };
  const std::string ld_copy = own_copy(std::filesystem::canonical(loader).string(), "ldcopy");
  const std::string own_many = own_copy(TAVRIND_TEST_MANY_MAPS, "mine");
  Victims v;
  const pid_t loaded = start_as(kCopier, {ld_copy, TAVRIND_TEST_MANY_MAPS, data.string(), "65000"});
  v.pids.push_back(loaded);
  const pid_t innocent = start_as(kCopier, {own_many, data.string(), "65000"});
  v.pids.push_back(innocent);
  for (const pid_t pid : {loaded, innocent}) {
    const auto past = maps_past_cap(pid);
    if (!past) GTEST_SKIP() << "65,000 mappings refused here (vm.max_map_count)";
    ASSERT_TRUE(*past);
  }
  // What is tested is what the header decides, not how soon it is read.
  testing::know_exe_header(proc::kProcRoot, static_cast<std::uint32_t>(innocent));

  const auto got = sweep_real({{kCopier, {TAVRIND_TEST_MANY_MAPS}}}, v.pids);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, static_cast<std::uint32_t>(loaded));
  EXPECT_EQ(end_signal(loaded, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(innocent, 200ms), 0);
}

// A uid of its own: only these tests' processes run under it.
const testing::TestUid kStubborn;

TEST(RealSweep, AnIgnoredOrPendingSigtermEndsInSigkillTenSecondsOnItsClock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  Victims v;
  // An ignored SIGTERM survives exec; a stopped process takes none.
  const pid_t trapped = start_as(kStubborn, {"/bin/sh", "-c", "trap '' TERM; exec /usr/bin/yes"});
  v.pids.push_back(trapped);
  const pid_t stopped = start_as(kStubborn, {"/usr/bin/yes"});
  v.pids.push_back(stopped);
  ASSERT_TRUE(comes_to_run(trapped, "/usr/bin/yes") && comes_to_run(stopped, "/usr/bin/yes"));
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(status));

  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(trapped), static_cast<std::uint32_t>(stopped)});
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  testing::FakeSteady steady;
  runtime::SignalHistory history;
  auto sweep = [&] {
    std::map<std::uint32_t, int> sent;
    for (const auto& r : runtime::terminate_blocked_processes(
             {{kStubborn, {"/usr/bin/yes"}}}, {},
             {signaller, binaries, proc::kProcRoot, 60s, nullptr, &history, steady}))
      sent[r.pid] = r.signal;
    return sent;
  };
  const std::map<std::uint32_t, int> terms{{trapped, SIGTERM}, {stopped, SIGTERM}};
  EXPECT_EQ(sweep(), terms);
  EXPECT_EQ(end_signal(trapped, 200ms), 0);
  steady.t += 9s;
  EXPECT_EQ(sweep(), terms);
  EXPECT_EQ(end_signal(trapped, 200ms), 0);
  steady.t += 1s;
  EXPECT_EQ(sweep(), (std::map<std::uint32_t, int>{{trapped, SIGKILL}, {stopped, SIGKILL}}));
  EXPECT_EQ(end_signal(trapped, 5000ms), SIGKILL);
  EXPECT_EQ(end_signal(stopped, 5000ms), SIGKILL);
}

// A root-owned "#!/bin/sh" program blocked by its path, run as the child
// plainly, through a link, as "sh link" and as "sh /proc/self/fd/3": each
// is ended, also once the script has changed its working directory (which
// leaves "link" naming nothing); a script nobody blocked runs on.
TEST(RealSweep, AnInterpreterRunningABlockedScriptIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  const uid_t kScripted = testing::lease_uid();
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto script = dir.path() / "blocked-game";
  const auto other = dir.path() / "homework";
  for (const auto& p : {script, other}) {
    tavrin::sys::testing::spit(p, "#!/bin/sh\ncd /\nwhile :; do sleep 1; done\n");
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(script, link);
  const std::string sh = std::filesystem::canonical("/bin/sh").string();
  const std::string dir_text = dir.path().string();
  Victims v;
  struct Form {
    const char* name;
    std::vector<std::string> argv;
    const char* descriptor;
    bool blocked;
  } forms[] = {
      {"plainly", {script.string()}, nullptr, true},
      {"through a link", {link.string()}, nullptr, true},
      {"sh link", {"/bin/sh", "link"}, nullptr, true},
      {"sh /proc/self/fd/3", {"/bin/sh", "/proc/self/fd/3"}, script.c_str(), true},
      {"another script", {other.string()}, nullptr, false},
  };
  std::set<std::uint32_t> pids;
  std::map<std::uint32_t, const Form*> form_of;
  for (const auto& f : forms) {
    const pid_t pid = start_as(kScripted, f.argv, f.descriptor, dir_text.c_str());
    v.pids.push_back(pid);
    ASSERT_TRUE(comes_to_run(pid, sh)) << f.name;
    pids.insert(static_cast<std::uint32_t>(pid));
    form_of[static_cast<std::uint32_t>(pid)] = &f;
  }
  // Each script has left the directory its relative name was given in.
  for (const auto pid : pids) {
    bool moved = false;
    for (int i = 0; i < 300 && !moved; ++i) {
      std::error_code ec;
      moved = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == "/";
      if (!moved) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(moved) << form_of[pid]->name;
  }
  // The interpreter whose main thread has exited, its script and its
  // descriptors seen only through the thread that lives on.
  const Form gone{"sh, its main thread gone", {"/bin/sh", script.string()}, nullptr, true};
  const pid_t gone_pid = start_preloaded(kScripted, gone.argv, TAVRIND_TEST_MAIN_THREAD_EXITS);
  v.pids.push_back(gone_pid);
  ASSERT_TRUE(comes_to(gone_pid, Dodge::MainThreadGone)) << gone.name;
  pids.insert(static_cast<std::uint32_t>(gone_pid));
  form_of[static_cast<std::uint32_t>(gone_pid)] = &gone;
  const testing::GuardedSignaller signaller(pids);
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  std::set<std::uint32_t> ended;
  for (const auto& r : runtime::terminate_blocked_processes({{kScripted, {script.string()}}}, {},
                                                            {signaller, binaries, proc::kProcRoot, 60s, nullptr}))
    if (pids.contains(r.pid)) ended.insert(r.pid);
  for (const auto& [pid, f] : form_of) {
    EXPECT_EQ(ended.contains(pid), f->blocked) << f->name;
    EXPECT_EQ(end_signal(static_cast<pid_t>(pid), f->blocked ? 5000ms : 200ms), f->blocked ? SIGTERM : 0) << f->name;
  }
}

// A script blocked by its path, given to an interpreter past options that
// take a value (attached or in the next word), and through the dynamic
// loader: each ended in one sweep, though Python and Perl close the file
// before they run it. The same interpreters given the file as a value, or
// code to run, run on.
TEST(RealSweep, AScriptGivenPastAnInterpretersOptionsIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/perl", X_OK) != 0)
    GTEST_SKIP() << "needs python3 and perl";
  const uid_t kScripted = testing::lease_uid();
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto py_game = dir.path() / "game.py", pl_game = dir.path() / "game", sh_game = dir.path() / "shgame";
  tavrin::sys::testing::spit(py_game, "import time\nwhile True:\n    time.sleep(1)\n");
  tavrin::sys::testing::spit(dir.path() / "other.py", "import time\nwhile True:\n    time.sleep(1)\n");
  tavrin::sys::testing::spit(pl_game, "#!/usr/bin/perl\nsleep 1 while 1;\n");
  tavrin::sys::testing::spit(sh_game, "while :; do sleep 1; done\n");
  const std::string py = std::filesystem::canonical("/usr/bin/python3").string();
  const std::string perl = std::filesystem::canonical("/usr/bin/perl").string();
  const std::string ld = std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2").string();
  const std::string dir_text = dir.path().string();
  struct Form {
    const char* name;
    std::vector<std::string> argv;
    std::string exe;
    bool blocked;
  } forms[] = {
      {"python3 -u -B game.py", {py, "-u", "-B", "game.py"}, py, true},
      {"python3 -W ignore game.py", {py, "-W", "ignore", "game.py"}, py, true},
      {"perl -w -x game", {perl, "-w", "-x", "game"}, perl, true},
      {"perl -I lib game", {perl, "-I", "lib", "game"}, perl, true},
      {"the loader running /bin/sh game", {ld, "/bin/sh", "shgame"}, ld, true},
      {"the loader running python3 game.py", {ld, "/usr/bin/python3", "game.py"}, ld, true},
      {"python3 -c code game.py", {py, "-c", "import time; time.sleep(60)", "game.py"}, py, false},
      {"python3 -W game.py other.py", {py, "-W", "game.py", "other.py"}, py, false},
      {"perl -e code game", {perl, "-e", "sleep 60", "game"}, perl, false},
  };
  Victims v;
  std::set<std::uint32_t> pids;
  std::map<std::uint32_t, const Form*> form_of;
  for (const auto& f : forms) {
    const pid_t pid = start_as(kScripted, f.argv, nullptr, dir_text.c_str());
    v.pids.push_back(pid);
    ASSERT_TRUE(comes_to_run(pid, f.exe)) << f.name;
    pids.insert(static_cast<std::uint32_t>(pid));
    form_of[static_cast<std::uint32_t>(pid)] = &f;
  }
  const testing::GuardedSignaller signaller(pids);
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  std::set<std::uint32_t> ended;
  for (const auto& r : runtime::terminate_blocked_processes(
           {{kScripted, {py_game.string(), pl_game.string(), sh_game.string()}}}, {},
           {signaller, binaries, proc::kProcRoot, 60s, nullptr}))
    if (pids.contains(r.pid)) ended.insert(r.pid);
  for (const auto& [pid, f] : form_of) {
    EXPECT_EQ(ended.contains(pid), f->blocked) << f->name;
    if (f->blocked) {
      EXPECT_EQ(end_signal(static_cast<pid_t>(pid), 5000ms), SIGTERM) << f->name;
    }
  }
}

// Whether the process came to hold at least `count` descriptors and, when
// `file` is given, that file among them, before it ended.
bool comes_to_hold(pid_t pid, std::size_t count, const std::filesystem::path* file = nullptr) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 1000; ++i) {
    std::size_t n = 0;
    bool has = file == nullptr;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      ++n;
      std::error_code link_ec;
      if (file && std::filesystem::read_symlink(e.path(), link_ec) == *file) has = true;
    }
    if (n >= count && has) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Programs holding hundreds of descriptors (of /dev/null, of mmap objects,
// of files, of socket pairs) and one holding the blocked program's own file
// are no blocked program: with only /usr/bin/yes blocked they run on, and
// with a blocked script besides, only the interpreter holding that script
// open, past its first 256 descriptors, is ended.
TEST(RealSweep, ProgramsHoldingManyDescriptorsRunOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/perl", X_OK) != 0)
    GTEST_SKIP() << "needs python3 and perl";
  const uid_t kHolder = testing::lease_uid();
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto data = dir.path() / "data", script = dir.path() / "blocked-game";
  tavrin::sys::testing::spit(data, std::string(4096, 'x'));
  tavrin::sys::testing::spit(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string py = "/usr/bin/python3", perl = "/usr/bin/perl";
  const std::string nulls = "import os, time\nfds = [os.open('/dev/null', os.O_RDONLY) for _ in range(300)]\n";
  struct Holder {
    const char* name;
    std::vector<std::string> argv;
    std::size_t descriptors;
    const std::filesystem::path* file;
    bool holds_script;
  } holders[] = {
      {"python3 with 300 of /dev/null", {py, "-c", nulls + "time.sleep(60)"}, 300, nullptr, false},
      {"python3 with 300 mmap objects",
       {py, "-c", "import mmap, time\nf = open('" + data.string() +
                      "', 'rb')\nm = [mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) for _ in range(300)]\n"
                      "time.sleep(60)"},
       300, nullptr, false},
      {"perl with 300 files", {perl, "-e", "open($f[$_], '<', $ARGV[0]) or die for 0..299; sleep 60", data.string()},
       300, nullptr, false},
      {"python3 with 150 socket pairs",
       {py, "-c", "import socket, time\ns = [socket.socketpair() for _ in range(150)]\ntime.sleep(60)"}, 300,
       nullptr, false},
      {"python3 reading the blocked program's file",
       {py, "-c", "import time\nf = open('/usr/bin/yes', 'rb')\ntime.sleep(60)"}, 1, nullptr, false},
      {"python3 holding the script past 300 descriptors",
       {py, "-c", nulls + "s = os.open('" + script.string() + "', os.O_RDONLY)\ntime.sleep(60)"}, 300, &script,
       true},
  };
  Victims v;
  std::set<std::uint32_t> pids;
  std::map<std::uint32_t, const Holder*> holder_of;
  for (const auto& h : holders) {
    const pid_t pid = start_as(kHolder, h.argv);
    v.pids.push_back(pid);
    ASSERT_TRUE(comes_to_hold(pid, h.descriptors, h.file)) << h.name;
    pids.insert(static_cast<std::uint32_t>(pid));
    holder_of[static_cast<std::uint32_t>(pid)] = &h;
  }
  // The blocked program's header read, as a daemon that has swept before
  // knows it: an answer not come yet counts as a file that may be a script.
  {
    tavrin::sys::Fd yes(::open("/usr/bin/yes", O_PATH | O_CLOEXEC));
    const auto stamp = proc::cached_stamp(yes.get(), "");
    ASSERT_TRUE(stamp);
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i) {
      answered = !proc::ExeHeaders::shared().may_load_programs(kHolder, *stamp,
                                                                   tavrin::sys::Fd(::open("/usr/bin/yes", O_PATH | O_CLOEXEC)));
      if (!answered) proc::ExeHeaders::shared().settle(100ms);
    }
    ASSERT_TRUE(answered);
  }
  const testing::GuardedSignaller signaller(pids);
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  auto sweep = [&](std::vector<std::string> blocked) {
    std::set<std::uint32_t> ended;
    for (const auto& r : runtime::terminate_blocked_processes({{kHolder, std::move(blocked)}}, {},
                                                              {signaller, binaries, proc::kProcRoot, 60s, nullptr}))
      if (pids.contains(r.pid)) ended.insert(r.pid);
    return ended;
  };
  EXPECT_EQ(sweep({"/usr/bin/yes"}), std::set<std::uint32_t>{}) << "only /usr/bin/yes blocked";
  const auto ended = sweep({"/usr/bin/yes", script.string()});
  for (const auto& [pid, h] : holder_of) EXPECT_EQ(ended.contains(pid), h->holds_script) << h->name;
  for (const auto& [pid, h] : holder_of)
    if (h->holds_script) {
      EXPECT_EQ(end_signal(static_cast<pid_t>(pid), 5000ms), SIGTERM) << h->name;
    }
}

TEST(RealSweep, AProcessThatCannotBePinnedIsEndedByPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other uids";
  Victims v;
  const pid_t pid = start_as(kStubborn, {"/usr/bin/sleep", "120"});
  v.pids.push_back(pid);
  ASSERT_TRUE(comes_to_run(pid, "/usr/bin/sleep"));
  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(pid)}, testing::GuardedSignaller::Pins::Unavailable);
  const auto binaries = policy::site_app::BrowserBinaries::installed();
  EXPECT_EQ(runtime::terminate_blocked_processes({{kStubborn, {"/usr/bin/sleep"}}}, {},
                                                 {signaller, binaries, proc::kProcRoot, 60s, nullptr}),
            (std::vector<TerminatedProcess>{{kStubborn, "/usr/bin/sleep", static_cast<std::uint32_t>(pid), SIGTERM, true}}));
  EXPECT_EQ(end_signal(pid, 5000ms), SIGTERM);
}

TEST(RealSignaller, PinnedProcessThatWasReapedIsNeverSignalled) {
  const pid_t pid = start_sleep_as(::geteuid());
  ASSERT_TRUE(runs_sleep(pid));
  runtime::RealProcessSignaller signaller;
  auto pinned = signaller.pin(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE((*pinned)->alive());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The pid is free for reuse now; the pin still names the old process.
  EXPECT_FALSE((*pinned)->alive());
  EXPECT_FALSE((*pinned)->signal(SIGTERM));
  // No process: not a failure to pin.
  for (std::uint32_t none : {0u, 0x7fffffffu, static_cast<std::uint32_t>(pid)}) {
    const auto got = signaller.pin(none);
    EXPECT_TRUE(!got && got.error() == runtime::PinFailure::NoProcess) << none;
  }
  EXPECT_FALSE(signaller.signal_unpinned(0, 0));
}

// A process that may not be signalled (another account's, for a signaller
// without the right): pinned, it is alive, yet no signal is counted as
// sent, through the pin or by pid.
TEST(RealSignaller, ASignalRefusedWithEpermIsNotSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  const pid_t target = start_sleep_as(::geteuid());
  ASSERT_TRUE(runs_sleep(target));
  const uid_t other = testing::lease_uid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) ::_exit(9);
    runtime::RealProcessSignaller signaller;
    const auto t = static_cast<std::uint32_t>(target);
    auto pinned = signaller.pin(t);
    if (!pinned) ::_exit(8);
    int bad = 0;
    if (!(*pinned)->alive()) bad |= 1;
    if ((*pinned)->signal(SIGTERM)) bad |= 2;
    if (signaller.signal_unpinned(t, SIGTERM)) bad |= 4;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not alive, 2: pinned signal counted, 4: signal by pid counted";
  EXPECT_TRUE(runs_sleep(target));
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
}

// In a forked child whose pidfd_open fails with `err` (a seccomp filter),
// as under a kernel or tool without the call or with no descriptor left:
// whether pinning a live process says the pin is unavailable.
bool pin_is_unavailable_under(int err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(2);
    const auto got = runtime::RealProcessSignaller().pin(static_cast<std::uint32_t>(::getpid()));
    ::_exit(!got && got.error() == runtime::PinFailure::Unavailable ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RealSignaller, APinTheSystemRefusesIsUnavailableNotNoProcess) {
  for (int err : {ENOSYS, EMFILE, ENFILE, ENOMEM}) EXPECT_TRUE(pin_is_unavailable_under(err)) << err;
}

}  // namespace
}  // namespace tavrind
