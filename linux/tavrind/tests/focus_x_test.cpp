// Attribution on a real X server: Xvfb with its own authority file, windows
// made by the xwindows test program for real sleep processes, and a
// counting xprop wrapper first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "sys_temp_dir.hpp"
#include "buckets_fixture.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "fake_bin.hpp"
#include "guised_server.hpp"

extern char** environ;

namespace tavrind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using policy::focus::Attribution;
using tavrin::schedule::GrantBuckets;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// A child with pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;

  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid <= 0) return;
    // SIGTERM first, so Xvfb removes its lock file and socket.
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The next line of output, or none after the time.
  std::optional<std::string> line(std::chrono::milliseconds within = 10s) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool command(const std::string& text) {
    const std::string l = text + "\n";
    return ::write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size()) && line() == "ok";
  }
};

// Starts argv with a pipe on standard input and output; `out_fd` is where
// the child sees the output pipe (1, or 3 for Xvfb's -displayfd).
std::unique_ptr<Child> start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd = 1) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], out_fd);
  if (out_fd != 1) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  auto c = std::make_unique<Child>();
  const int rc = ::posix_spawn(&c->pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  c->in = to[1];
  c->out = from[0];
  if (rc != 0) c->pid = -1;
  return rc == 0 ? std::move(c) : nullptr;
}

// An authority file with one MIT-MAGIC-COOKIE-1 entry for any display
// (FamilyWild, empty address and number), readable by Xvfb and by clients.
void write_authority(const fs::path& file) {
  std::string cookie(16, '\0');
  std::random_device rd;
  for (auto& ch : cookie) ch = static_cast<char>(rd() & 0xff);
  auto field = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
  };
  spit(file, std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie));
}

using testing::buckets_of;

class XAttribution : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xprop", X_OK) != 0)
      GTEST_SKIP() << "Xvfb or xprop is not installed";
    auth = (tmp / "xauth").string();
    write_authority(auth);
    std::vector<std::string> env(environ, environ + [] {
      std::size_t n = 0;
      while (environ[n]) ++n;
      return n;
    }());
    xvfb = start({"/usr/bin/Xvfb", "-displayfd", "3", "-auth", auth, "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                 env, 3);
    ASSERT_TRUE(xvfb);
    const auto number = xvfb->line(20s);
    ASSERT_TRUE(number) << "Xvfb did not report a display";
    display = ":" + *number;

    // xprop through a wrapper that counts its runs.
    log = tmp / "xprop.log";
    spit(tmp / "bin/xprop", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec /usr/bin/xprop \"$@\"\n");
    fs::permissions(tmp / "bin/xprop", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);

    // The processes behind the windows: root-owned sleep and a child-owned copy.
    kid_sleep = (tmp / "kid/sleep").string();
    fs::create_directories(tmp / "kid");
    fs::copy_file("/usr/bin/sleep", kid_sleep);
    ASSERT_EQ(::chown(kid_sleep.c_str(), 1001, 1001), 0);
    ::chmod(kid_sleep.c_str(), 0755);
  }
  void TearDown() override {
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
  }

  std::uint32_t sleeper(const std::string& program, const std::string& secs) {
    sleepers.push_back(start({program, secs}, {}));
    const auto pid = static_cast<std::uint32_t>(sleepers.back()->pid);
    // Wait for the exec, so the window's pid names the sleep itself.
    for (int i = 0; i < 200 && proc::read_exe_link(pid) != fs::canonical(program).string(); ++i)
      std::this_thread::sleep_for(10ms);
    return pid;
  }
  std::unique_ptr<Child> windows(const std::vector<std::uint32_t>& pids) {
    std::vector<std::string> argv{TAVRIND_TEST_XWINDOWS};
    for (auto p : pids) argv.push_back(std::to_string(p));
    auto c = start(argv, {"DISPLAY=" + display, "XAUTHORITY=" + auth});
    if (!c || c->line() != "ready") return nullptr;
    return c;
  }
  // Window lookups with time no load runs out of, for the tests of what a
  // probe answers; a pass's lookup time is the flood test's.
  policy::focus::ProbeEnv unhurried() const {
    policy::focus::ProbeEnv env{runner, binaries};
    env.window_lookup_budget = std::chrono::minutes(5);
    env.lookups_until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    return env;
  }
  std::size_t runs() {
    const std::string s = fs::exists(log) ? slurp(log) : "";
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  TempDir tmp;
  std::string auth, display, kid_sleep, old_path;
  fs::path log;
  std::unique_ptr<Child> xvfb;
  std::vector<std::unique_ptr<Child>> sleepers;
  tavrin::sys::process::RealProcessRunner runner;
  policy::site_app::BrowserBinaries binaries = policy::site_app::BrowserBinaries::installed();
};

TEST_F(XAttribution, FocusedWindow) {
  const auto kid = sleeper(kid_sleep, "120"), sys = sleeper("/usr/bin/sleep", "120");
  auto win = windows({kid, sys});
  ASSERT_TRUE(win);
  const auto env = unhurried();
  auto tick = [&](const GrantBuckets& b, std::vector<std::string> governed) {
    return policy::focus::attribute_tick(display, auth, {}, b, std::nullopt, governed, env);
  };
  const GrantBuckets none = buckets_of({});

  // The child-owned copy is unrecognised unless a governed path names it.
  EXPECT_EQ(tick(none, {}), (Attribution{std::nullopt, false, true}));
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(tick(none, {kid_sleep}), Attribution{});
  // The root-owned sleep is ordinary time, or its bucket's.
  ASSERT_TRUE(win->command("active 1"));
  EXPECT_EQ(tick(none, {}), Attribution{});
  EXPECT_EQ(tick(buckets_of({{"rest", {"/usr/bin/sleep"}}}), {}), (Attribution{"rest", false, false}));
  // Any client of the display, not only the one keeping the window list, can
  // make the root name no window as focused: the pass then charges what the
  // apps the child runs count as, and has no failure to tell.
  {
    auto other = windows({});
    ASSERT_TRUE(other);
    bool told = false;
    const auto unnamed = policy::focus::attribute_tick(display, auth, {}, buckets_of({{"rest", {"/usr/bin/sleep"}}}),
                                            std::nullopt, {}, env, [] { return std::vector<std::string>{"running"}; },
                                            told);
    EXPECT_EQ(unnamed.attribution, Attribution{});
    EXPECT_EQ(policy::focus::charged_buckets(unnamed), std::vector<std::string>{"running"});
    EXPECT_FALSE(told);
  }
  // No active window: the default after one xprop run.
  ASSERT_TRUE(win->command("active -1"));
  const auto before = runs();
  EXPECT_EQ(tick(buckets_of({{"rest", {"sleep"}}}), {}), Attribution{});
  EXPECT_EQ(runs(), before + 1);
  // Without the right authority the server refuses: the default.
  EXPECT_EQ(policy::focus::attribute_tick(display, (tmp / "missing").string(), {}, none, std::nullopt, {}, env),
            Attribution{});
}

TEST_F(XAttribution, OpenWindowsWithTheCache) {
  const auto a = sleeper("/usr/bin/sleep", "3600.123"), b = sleeper("/usr/bin/sleep", "3600.456"),
             c = sleeper(kid_sleep, "3600.789");
  auto win = windows({a, a, b, c});
  ASSERT_TRUE(win);
  // What is looked at here is the cache, not the lookup budget: a loaded
  // machine's slow xprop runs must not end the first pass early.
  policy::focus::ProbeEnv env{runner, binaries};
  env.window_lookup_budget = std::chrono::minutes(1);
  env.lookups_until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const auto buckets = buckets_of({{"zeta", {"cmdline:3600.123"}}, {"alpha", {"cmdline:3600.456"}}});

  auto first = policy::focus::open_bucket_ids_tick(display, auth, buckets, {}, env);
  EXPECT_EQ(first.bucket_ids, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(runs(), 5u);  // the list, then each window once
  ASSERT_EQ(first.cache.pids.size(), 4u);
  std::set<std::optional<std::uint32_t>> pids;
  for (const auto& [w, owner] : first.cache.pids) pids.insert(owner.pid);
  EXPECT_EQ(pids, (std::set<std::optional<std::uint32_t>>{a, b, c}));  // a's two windows share one pid

  auto steady = policy::focus::open_bucket_ids_tick(display, auth, buckets, std::move(first.cache), env);
  EXPECT_EQ(steady.bucket_ids, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(runs(), 6u);  // one run per steady pass

  ASSERT_TRUE(win->command("close 2"));
  auto closed = policy::focus::open_bucket_ids_tick(display, auth, buckets, std::move(steady.cache), env);
  EXPECT_EQ(closed.bucket_ids, (std::vector<std::string>{"zeta"}));
  EXPECT_EQ(closed.cache.pids.size(), 3u);
  EXPECT_EQ(runs(), 7u);

  // A paused clause runs nothing and hands the cache back.
  auto paused = buckets;
  paused.paused = true;
  auto idle = policy::focus::open_bucket_ids_tick(display, auth, paused, std::move(closed.cache), env);
  EXPECT_TRUE(idle.bucket_ids.empty());
  EXPECT_EQ(idle.cache.pids.size(), 3u);
  EXPECT_EQ(runs(), 7u);
}

// A child making 300 fresh windows a second, each batch listed ahead of its
// game's window: no pass outruns the 2-second nap, and the pass counts the
// game's bucket all the same, through the windows the lookups did not reach.
TEST_F(XAttribution, AFloodOfFreshWindowsStillCountsTheGame) {
  const auto game = sleeper("/usr/bin/sleep", "3600.321");
  auto win = windows({game});
  ASSERT_TRUE(win);
  const policy::focus::ProbeEnv env{runner, binaries};
  const auto buckets = buckets_of({{"games", {"cmdline:3600.321"}}});
  const policy::focus::UnreachedBuckets running = [&] { return runtime::running_bucket_ids(::geteuid(), buckets, {}); };
  policy::focus::WindowPidCache cache;
  constexpr int kPasses = 8;
  int charged = 0, incomplete = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    ASSERT_TRUE(win->command("fresh 600"));
    const auto began = std::chrono::steady_clock::now();
    auto found = policy::focus::open_bucket_ids_tick(display, auth, buckets, std::move(cache), env, running);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "pass " << pass;
    cache = std::move(found.cache);
    incomplete += found.complete ? 0 : 1;
    charged += std::ranges::count(found.bucket_ids, "games") > 0 ? 1 : 0;
  }
  EXPECT_GT(incomplete, 0) << "the flood never outran the lookups";
  EXPECT_GE(charged * 10, kPasses * 8) << charged << " of " << kPasses << " passes";
}

// The real pieces of a child's way to its own display: the session's
// server (a root copy of Xvfb under an X server's name, on the session's
// terminal, reporting the display it chose), the child's own Xvfb with a
// learning app focused, and, started before both, a process of the
// child's that passes for root's server from a user namespace of its own
// naming the child's display on the session's terminal. The display is
// the one logind records, and the window read there is the game's.
TEST_F(XAttribution, AServerAChildPassesForLeavesTheGameOnTheSessionsDisplay) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path server = tmp / "server/Xorg";
  fs::create_directories(server.parent_path());
  fs::copy_file("/usr/bin/Xvfb", server);
  ASSERT_EQ(::chmod(server.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
  const std::string vt = std::to_string(40000 + static_cast<unsigned>(::getpid()) % 20000);
  // The child's own X server is the fixture's; the guised process names it.
  auto guised = testing::GuisedServer::start(1001, server, {"Xorg", display, "-auth", auth, "vt" + vt});
  if (!guised) GTEST_SKIP() << "the kernel refuses a child a user namespace of its own";

  const std::string session_auth = (tmp / "session-xauth").string();
  write_authority(session_auth);
  auto session = start({server.string(), "-displayfd", "3", "-auth", session_auth, "-nolisten", "tcp", "-nolisten",
                        "vt" + vt, "-screen", "0", "320x240x24"},
                       {}, 3);
  ASSERT_TRUE(session);
  const auto number = session->line(60s);
  ASSERT_TRUE(number) << "the session's server did not report a display";
  const std::string session_display = ":" + *number;

  const auto game = sleeper("/usr/bin/sleep", "3600.5");
  sleepers.push_back(start({"/usr/bin/tail", "-f", "/dev/null"}, {}));
  const auto learn = static_cast<std::uint32_t>(sleepers.back()->pid);
  for (int i = 0; i < 200 && proc::read_exe_link(learn) != "/usr/bin/tail"; ++i) std::this_thread::sleep_for(10ms);
  auto own = windows({learn});
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->command("active 0"));
  std::vector<std::string> argv{TAVRIND_TEST_XWINDOWS, std::to_string(game)};
  auto played = start(argv, {"DISPLAY=" + session_display, "XAUTHORITY=" + session_auth});
  ASSERT_TRUE(played && played->line() == "ready");
  ASSERT_TRUE(played->command("active 0"));

  testing::FakeBin bin;
  bin.add_answers("loginctl", {{"show-seat seat0 --property=ActiveSession --value", "c1"},
                               {"show-session c1 --property=Display --value", session_display},
                               {"show-session c1 --property=VTNr --value", vt}});
  const tavrin::sys::process::RealProcessRunner logind(bin.env());
  const auto found = runtime::active_session_x(logind);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (runtime::SessionDisplay{session_display, session_auth}));
  {
    // Root's server file run under the session's display, the session's
    // terminal and another authority file, never serving: it comes before
    // the session's server (which names no display), and is passed over
    // for the server that listens on the display.
    const fs::path copy = tmp / "marker/Xorg";
    fs::create_directories(copy.parent_path());
    fs::copy_file(TAVRIN_XORG_MARKER, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    const std::vector<std::string> shown{"/usr/lib/xorg/Xorg", session_display, "-auth", "/tmp/evil", "vt" + vt};
    auto marker = start({copy.string(), shown[0], shown[1], shown[2], shown[3], shown[4]}, {"TAVRIN_XORG_MARKER_SILENT=1"});
    ASSERT_TRUE(marker && marker->line() == "ready");
    EXPECT_EQ(runtime::active_session_x(logind), found);
  }

  tavrin::proto::LearningApp notes;
  notes.id = "notes";
  notes.label = "Notes";
  notes.kind = tavrin::proto::LearningAppKind::Native;
  notes.exec = "/usr/bin/tail";
  const std::vector<tavrin::proto::LearningApp> learning{notes};
  const auto env = unhurried();
  const auto games = buckets_of({{"games", {"/usr/bin/sleep"}}});
  EXPECT_EQ(policy::focus::attribute_tick(found->display, found->auth, learning, games, std::nullopt, {}, env),
            (Attribution{"games", false, false}));
  // What the child's display shows, for contrast: learning time.
  EXPECT_EQ(policy::focus::attribute_tick(display, auth, learning, games, std::nullopt, {}, env).learning, true);
}

}  // namespace
}  // namespace tavrind
