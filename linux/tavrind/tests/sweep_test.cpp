// The sweep: on a fake proc tree with a recording signaller (nothing real is
// ever signalled), and on real sleep processes under a spare uid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "buckets_fixture.hpp"
#include "fake_proc.hpp"
#include "signaller_fake.hpp"
#include "tavrind/runtime/sweep.hpp"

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
  auto flags = site_app::fixed_flags(math_site());
  std::vector<std::string> argv{program, "--user-data-dir=/home/k/.tavrin/math"};
  argv.insert(argv.end(), flags.rbegin(), flags.rend());
  return argv;
}

class FakeTreeSweep : public ::testing::Test {
 protected:
  void add(FakeProcess p, std::uint32_t uid) {
    fake.add(p);
    ASSERT_EQ(::chown((fake.root() / std::to_string(p.pid)).c_str(), uid, uid), 0);
  }
  std::vector<TerminatedProcess> sweep(const runtime::BlockedMap& b, const runtime::SiteLearningMap& s) {
    const site_app::BrowserBinaries binaries({(fake.bin() / "chromium").string()});
    auto got = runtime::terminate_blocked_processes(b, s, {signaller, binaries, fake.root()});
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.pid < y.pid; });
    return got;
  }
  FakeProc fake;
  testing::RecordingSignaller signaller;
};

TEST_F(FakeTreeSweep, EndsBlockedAndUnsanctionedProcessesOnly) {
  const std::string lib = std::string(site_app::kDebianChromium);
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
  const std::string unsanctioned(site_app::kUnsanctionedRuntime);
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

TEST_F(FakeTreeSweep, PinsBeforeReadingAndSkipsWhatEnded) {
  add(FakeProcess(200).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(201).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  add(FakeProcess(202).args({"/usr/bin/sleep", "60"}).exe_file("sleep"), 1001);
  std::filesystem::create_directories(fake.root() / "self");
  signaller.ends_after_pin(200);  // its pid may name a new process by the time the facts are read
  signaller.gone_at_pin(201);
  const runtime::BlockedMap blocked{{1001, {"sleep"}}};
  EXPECT_EQ(sweep(blocked, {}), (std::vector<TerminatedProcess>{{1001, "sleep", 202}}));
  EXPECT_EQ(signaller.signals(), (std::vector<std::pair<std::uint32_t, int>>{{202, SIGTERM}}));

  // Nothing to enforce: nothing is pinned or read.
  const int pins = signaller.pins();
  EXPECT_TRUE(sweep({}, {}).empty());
  EXPECT_EQ(signaller.pins(), pins);
  // An unlistable proc root gives nothing.
  const site_app::BrowserBinaries none({});
  EXPECT_TRUE(runtime::terminate_blocked_processes(blocked, {}, {signaller, none, fake.root() / "missing"}).empty());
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
  const runtime::BlockedMap blocked{{1002, {"b", "a"}}, {1001, {"z"}}};
  EXPECT_EQ(runtime::observe_lines(blocked),
            (std::vector<std::string>{"tavrind: observe — would terminate blocked app z for uid 1001",
                                      "tavrind: observe — would terminate blocked app b for uid 1002",
                                      "tavrind: observe — would terminate blocked app a for uid 1002"}));
}

// /usr/bin/sleep under another uid; the child waits for exec before the test reads it.
pid_t start_sleep_as(uid_t uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    ::execl("/usr/bin/sleep", "/usr/bin/sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool runs_sleep(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ancestry::read_exe_link(static_cast<std::uint32_t>(pid)) == "/usr/bin/sleep") return true;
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
  const pid_t a = start_sleep_as(54321), b = start_sleep_as(54321), other = start_sleep_as(54322);
  ASSERT_TRUE(runs_sleep(a) && runs_sleep(b) && runs_sleep(other));

  const testing::GuardedSignaller signaller({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                                             static_cast<std::uint32_t>(other)});
  const auto binaries = site_app::BrowserBinaries::installed();
  const auto got = runtime::terminate_blocked_processes({{54321, {"/usr/bin/sleep"}}}, {}, {signaller, binaries});
  for (pid_t p : {a, b})
    EXPECT_NE(std::find(got.begin(), got.end(), TerminatedProcess{54321, "/usr/bin/sleep", static_cast<std::uint32_t>(p)}),
              got.end())
        << p;
  for (const auto& r : got) EXPECT_NE(r.pid, static_cast<std::uint32_t>(other));

  EXPECT_EQ(end_signal(a, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(b, 5000ms), SIGTERM);
  EXPECT_EQ(end_signal(other, 200ms), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(RealSignaller, PinnedProcessThatWasReapedIsNeverSignalled) {
  const pid_t pid = start_sleep_as(::geteuid());
  ASSERT_TRUE(runs_sleep(pid));
  runtime::RealProcessSignaller signaller;
  auto pinned = signaller.pin(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->alive());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The pid is free for reuse now; the pin still names the old process.
  EXPECT_FALSE(pinned->alive());
  EXPECT_FALSE(pinned->signal(SIGTERM));
  EXPECT_FALSE(signaller.pin(0));
  EXPECT_FALSE(signaller.pin(0x7fffffff));
}

}  // namespace
}  // namespace tavrind
