#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "buckets_fixture.hpp"
#include "env_var.hpp"
#include "fake_bin.hpp"
#include "fake_proc.hpp"
#include "guised_server.hpp"
#include "stall_fs_server.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "loop_mount.hpp"
#include "own_namespaces.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/runtime/notify.hpp"
#include "tavrind/runtime/sessions.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
using runtime::SessionDisplay;
using testing::EnvVar;
using testing::FakeBin;
using testing::FakeProc;
using testing::FakeProcess;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

constexpr std::string_view kWayland =
    "tavrind: the active session is WAYLAND — tavrin-lock is an X11 client, so no lock panel can be shown. Apps "
    "are still frozen when time is up, but the ward sees no explanation and cannot ask for more time. Use an X11 "
    "(Xorg) session until a Wayland lock ships.\n";
constexpr std::string_view kFallback =
    "tavrind: active display resolution failed (no Xorg on the active VT) — falling back to TAVRIN_DISPLAY\n";

// A server's process: by default root's, running, listening on its first
// display argument's socket.
struct XServer {
  std::vector<std::string> argv;
  std::uint32_t owner = 0;
  std::string exe = "Xorg";            // the executable file's name
  std::optional<std::string> user_ns;  // none: the test's own
  std::uint32_t real_uid = 0, effective_uid = 0;  // the process's, as its status shows them
  char state = 'S';
  std::uint32_t tracer = 0;
  // The display whose socket it listens on; none: that of its first
  // display argument; "": none.
  std::optional<std::string> serving;
  XServer(std::vector<std::string> a, std::uint32_t o = 0, std::string e = "Xorg",
          std::optional<std::string> ns = std::nullopt)
      : argv(std::move(a)), owner(o), exe(std::move(e)), user_ns(std::move(ns)) {}
  XServer run_by(std::uint32_t real, std::uint32_t effective) const {
    XServer x = *this;
    x.real_uid = real;
    x.effective_uid = effective;
    return x;
  }
  XServer held(char st, std::uint32_t by = 0) const {
    XServer x = *this;
    x.state = st;
    x.tracer = by;
    return x;
  }
  XServer listening_on(std::string display) const {
    XServer x = *this;
    x.serving = std::move(display);
    return x;
  }
};

struct Scene {
  std::optional<std::string> tty;              // the active-terminal file; none: missing
  std::map<std::string, std::string> loginctl;  // "$*" -> output
  std::vector<XServer> servers;
};

struct Probe {
  FakeBin bin;
  FakeProc proc;
  TempDir dir;
  runtime::SessionPaths paths;
  process::RealProcessRunner runner;

  explicit Probe(const Scene& s) : runner(bin.env()) {
    bin.add_answers("loginctl", s.loginctl);
    paths.proc = proc.root();
    paths.tty_active = dir / "active";
    if (s.tty) spit(paths.tty_active, *s.tty);
    std::uint32_t pid = 500;
    for (const auto& x : s.servers) {
      FakeProcess p(pid);
      p.args(x.argv).exe_file(std::to_string(pid) + "/" + x.exe, x.owner).run_by(x.real_uid).held(x.state, x.tracer);
      if (x.user_ns) p.in_user_ns(*x.user_ns);
      std::string display = x.serving.value_or("");
      if (!x.serving)
        for (const auto& a : x.argv)
          if (a.size() > 1 && a[0] == ':' && a.find_first_not_of("0123456789", 1) == std::string::npos) {
            display = a;
            break;
          }
      if (!display.empty()) p.listens("@/tmp/.X11-unix/X" + display.substr(1));
      proc.add(p, x.effective_uid);
      ++pid;
    }
    // An ordinary process and a non-process entry beside them.
    proc.add(FakeProcess(pid++).args({"/usr/bin/bash"}));
    fs::create_directories(proc.root() / "sys");
  }
  std::vector<std::string> loginctl_args() const {
    std::vector<std::string> out;
    for (const auto& c : bin.calls("loginctl")) {
      std::string s;
      for (std::size_t i = 1; i < c.size(); ++i) s += (i > 1 ? " " : "") + c[i];
      out.push_back(s);
    }
    return out;
  }
};

const std::string kSeatSession = "show-seat seat0 --property=ActiveSession --value";

// logind's answers for seat0's active session c1: its Display and VTNr
// where given, and `more`.
std::map<std::string, std::string> logind(std::optional<std::string> display, std::optional<std::string> vt,
                                          std::map<std::string, std::string> more = {}) {
  more[kSeatSession] = "c1\n";
  if (display) more["show-session c1 --property=Display --value"] = *display;
  if (vt) more["show-session c1 --property=VTNr --value"] = *vt;
  return more;
}

// The display is logind's record of the session; X servers only lend it
// their authority file, and only those of root's server file in the
// daemon's own user namespace count.
TEST(Sessions, ActiveSessionX) {
  struct Case {
    const char* name;
    Scene scene;
    std::optional<SessionDisplay> want;
    std::string_view line;  // what is printed
  };
  const std::string Xorg = "/usr/lib/xorg/Xorg";
  const std::vector<Case> cases = {
      {"logind's :0 on vt7, its server's -auth",
       {"tty7\n", logind(":0\n", "7\n"), {{{Xorg, ":0", "-seat", "seat0", "-auth", "/run/a", "-nolisten", "tcp", "vt7"}}}},
       SessionDisplay{":0", "/run/a"}, ""},
      {":0.0 is no display argument; the next server",
       {"tty7", logind(":1", "7"), {{{Xorg, ":0.0", "vt7"}}, {{Xorg, "vt7", ":1", "-auth", "b"}}}},
       SessionDisplay{":1", "b"}, ""},
      {"a server of another display only", {"tty7", logind(":0", "7"), {{{Xorg, ":1", "vt7"}}}}, std::nullopt,
       kFallback},
      {"no Display recorded: not the server on the session's terminal",
       {"tty7", logind(std::nullopt, "7"), {{{Xorg, ":0", "-auth", "/run/a", "vt7"}}}}, std::nullopt, kFallback},
      {"a Display that is no display argument", {"tty7", logind(":0.0", "7"), {{{Xorg, ":0", "vt7"}}}},
       std::nullopt, kFallback},
      {"no active session", {"tty7", {{"show-session c1 --property=Display --value", ":0"}}, {{{Xorg, ":0", "vt7"}}}},
       std::nullopt, kFallback},
      {"the server on the session's terminal before another of that display",
       {"tty1", logind(":0", "7"), {{{Xorg, ":0", "-auth", "/evil", "vt1"}}, {{Xorg, ":0", "-auth", "/a", "vt7"}}}},
       SessionDisplay{":0", "/a"}, ""},
      {"a server of that display on another terminal",
       {"tty1", logind(":0", "7"), {{{Xorg, ":0", "-auth", "/a", "vt2"}}}}, SessionDisplay{":0", "/a"}, ""},
      {"no VTNr recorded", {"tty1", logind(":2", std::nullopt), {{{Xorg, ":2", "-auth", "/a", "vt2"}}}},
       SessionDisplay{":2", "/a"}, ""},
      {"a server that names no display, on the session's terminal",
       {"tty2", logind(":1", "2"),
        {XServer({Xorg, "vt3", "-displayfd", "3", "-auth", "/other"}).listening_on(":2"),
         XServer({Xorg, "vt2", "-displayfd", "3", "-auth", "/g"}).listening_on(":1")}},
       SessionDisplay{":1", "/g"}, ""},
      {"a server that names no display, on another terminal",
       {"tty2", logind(":1", "2"), {XServer({Xorg, "vt3", "-displayfd", "3", "-auth", "/g"}).listening_on(":1")}},
       std::nullopt, kFallback},
      {"a server that names no display and does not listen on it",
       {"tty2", logind(":1", "2"), {XServer({Xorg, "vt2", "-displayfd", "3", "-auth", "/g"}).listening_on(":3")}},
       std::nullopt, kFallback},
      {"-auth as the last argument", {"tty7", logind(":2", "7"), {{{"/usr/bin/Xorg", "vt7", ":2", "-auth"}}}},
       SessionDisplay{":2", std::nullopt}, ""},
      {"/usr/bin/X counts", {"tty7", logind(":3", "7"), {{{"/usr/bin/X", ":3", "vt7"}}}},
       SessionDisplay{":3", std::nullopt}, ""},
      {"X without a slash does not", {"tty7", logind(":3", "7"), {{{"X", ":3", "vt7"}}}}, std::nullopt, kFallback},
      {"child-owned server ignored",
       {"tty7", logind(":0", "7"), {{{Xorg, ":0", "-auth", "/tmp/evil", "vt7"}, 1001}}}, std::nullopt, kFallback},
      {"root's interpreter under a server's first word ignored",
       {"tty7", logind(":0", "7"), {{{Xorg, ":0", "-auth", "/tmp/evil", "vt7"}, 0, "python3"}}}, std::nullopt,
       kFallback},
      {"root's server file in a user namespace of its own ignored",
       {"tty7", logind(":0", "7"), {{{Xorg, ":0", "-auth", "/tmp/evil", "vt7"}, 0, "Xorg", "user:[4026532999]"}}},
       std::nullopt, kFallback},
      {"and the server of the daemon's own after it counts",
       {"tty7", logind(":0", "7"),
        {{{Xorg, ":0", "-auth", "/tmp/evil", "vt7"}, 0, "Xorg", "user:[4026532999]"},
         {{Xorg, ":0", "-auth", "/a", "vt7"}}}},
       SessionDisplay{":0", "/a"}, ""},
      {"a server's file named X counts", {"tty7", logind(":4", "7"), {{{"/usr/bin/X", ":4", "vt7"}, 0, "X"}}},
       SessionDisplay{":4", std::nullopt}, ""},
      // Root's server file run by a child, or by root and stopped, shows
      // the line its starter chose without ever serving it.
      {"root's server file run by a child",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/home/kid/fa", "vt7"}).run_by(1001, 1001)}},
       std::nullopt, kFallback},
      {"root's server file run by a child as a setuid program (effective root)",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/home/kid/fa", "vt7"}).run_by(1001, 0)}},
       std::nullopt, kFallback},
      {"root's server, stopped",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/a", "vt7"}).held('T')}}, std::nullopt,
       kFallback},
      {"root's server, held by a tracer",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/a", "vt7"}).held('t', 4000)}}, std::nullopt,
       kFallback},
      {"root's server, traced while it runs",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/a", "vt7"}).held('S', 4000)}}, std::nullopt,
       kFallback},
      {"root's only server of the display, not listening on it",
       {"tty7", logind(":0", "7"), {XServer({Xorg, ":0", "-auth", "/a", "vt7"}).listening_on(":1")}}, std::nullopt,
       kFallback},
      {"and a child's held one before root's running server: root's",
       {"tty7", logind(":0", "7"),
        {XServer({Xorg, ":0", "-auth", "/home/kid/fa", "vt7"}).run_by(1001, 1001).held('t', 4000),
         XServer({Xorg, ":0", "-auth", "/a", "vt7"})}},
       SessionDisplay{":0", "/a"}, ""},
      {"Wayland by the own session", {"tty2", {{"show-session --property=Type self --value", "wayland\n"}}, {}},
       std::nullopt, kWayland},
      {"Wayland by the seat's session",
       {"tty2", {{kSeatSession, "c4"}, {"show-session c4 --property=Type --value", " WAYLAND "}}, {}}, std::nullopt,
       kWayland},
      {"x11 without a server", {"tty2", logind(":0", "2", {{"show-session --property=Type self --value", "x11"}}), {}},
       std::nullopt, kFallback},
      {"loginctl noise", {"garbage\xff", {{kSeatSession, "\xff\xfe"}}, {}}, std::nullopt, kFallback},
  };
  for (const auto& c : cases) {
    Probe probe(c.scene);
    ::testing::internal::CaptureStderr();
    auto got = runtime::active_session_x(probe.runner, probe.paths);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, c.line) << c.name;
  }
}

// Several servers show the session's display on its terminal: the one that
// listens on the display lends its authority file, whatever the pid order;
// a socket of that name that does not listen, or a listener of another
// display, is no sign. With no listener seen, none is the session's.
TEST(Sessions, TheServerThatListensOnTheDisplay) {
  const std::string Xorg = "/usr/lib/xorg/Xorg";
  Probe probe({"tty7", logind(":0", "7"),
               {XServer({Xorg, ":0", "-auth", "/evil", "vt7"}).listening_on(""),
                XServer({Xorg, ":0", "-auth", "/a", "vt7"}).listening_on("")}});
  auto sockets = [&](std::uint32_t pid, const std::string& table, const std::vector<std::string>& inodes) {
    const fs::path d = probe.proc.root() / std::to_string(pid);
    fs::create_directories(d / "net");
    fs::create_directories(d / "fd");
    spit(d / "net" / "unix", "Num       RefCount Protocol Flags    Type St Inode Path\n" + table);
    int fd = 3;
    for (const auto& inode : inodes) fs::create_symlink("socket:[" + inode + "]", d / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", d / "fd" / "0");
  };
  auto auth = [&] {
    ::testing::internal::CaptureStderr();
    auto got = runtime::active_session_x(probe.runner, probe.paths);
    ::testing::internal::GetCapturedStderr();
    return got ? got->auth : std::optional<std::string>("<none>");
  };
  EXPECT_EQ(auth(), "<none>") << "no listener seen";
  // The first holds a socket of the display's name that does not listen,
  // and a listener of another display.
  sockets(500,
          "0000000000000000: 00000002 00000000 00000000 0001 03 911 /tmp/.X11-unix/X0\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 912 @/tmp/.X11-unix/X1\n",
          {"911", "912"});
  EXPECT_EQ(auth(), "<none>");
  // The second listens on the display, in the abstract name space.
  sockets(501,
          "0000000000000000: 00000002 00000000 00010000 0001 01 920 @/tmp/.X11-unix/X0\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 921 /tmp/.X11-unix/X0\n",
          {"920"});
  EXPECT_EQ(auth(), "/a");
  // A listener the first does not hold, though its table lists it.
  spit(probe.proc.root() / "500" / "net" / "unix",
       "Num RefCount Protocol Flags Type St Inode Path\n0: 00000002 00000000 00010000 0001 01 921 /tmp/.X11-unix/X0\n");
  EXPECT_EQ(auth(), "/a");
  // The first listens on the display's path.
  fs::create_symlink("socket:[921]", probe.proc.root() / "500" / "fd" / "9");
  EXPECT_EQ(auth(), "/evil");
}

TEST(Sessions, AllQueriesInOrderAndSeatFromEnvironment) {
  EnvVar seat("TAVRIN_SEAT", "seat1");
  Probe probe({std::nullopt,
               {{"show-seat seat1 --property=ActiveSession --value", "c2"},
                {"show-session c2 --property=Display --value", ":3"}},
               {}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runtime::active_session_x(probe.runner, probe.paths), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.loginctl_args(), (std::vector<std::string>{
                                       "show-seat seat1 --property=ActiveSession --value",
                                       "show-session c2 --property=Display --value",
                                       "show-session c2 --property=VTNr --value",
                                       "show-session --property=Type self --value",
                                       "show-seat seat1 --property=ActiveSession --value",
                                       "show-session c2 --property=Type --value",
                                   }));
}

TEST(Sessions, ActiveSessionUid) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"user", {{kSeatSession, "c1\n"}, {"show-session c1 --property=User --value", " 1001\n"}}, 1001u},
      {"no active session", {{"show-session c1 --property=User --value", "1001"}}, std::nullopt},
      {"no user", {{kSeatSession, "c1"}}, std::nullopt},
      {"not a number", {{kSeatSession, "c1"}, {"show-session c1 --property=User --value", "kid"}}, std::nullopt},
      {"too wide", {{kSeatSession, "c1"}, {"show-session c1 --property=User --value", "4294967296"}}, std::nullopt},
      {"signed", {{kSeatSession, "c1"}, {"show-session c1 --property=User --value", "+1001"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeBin bin;
    bin.add_answers("loginctl", c.answers);
    process::RealProcessRunner runner(bin.env());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runtime::active_session_uid(runner), c.want) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
  // Neither timeout nor loginctl can be found.
  EXPECT_EQ(runtime::loginctl_value(process::RealProcessRunner({"PATH=/nonexistent"}), "a", "b", "c"), std::nullopt);
}

// A loginctl that hangs: each run is cut at 2 seconds.
TEST(Sessions, HangingLoginctlX) {
  Probe probe({std::nullopt, {}, {}});
  probe.bin.add("loginctl", "exec sleep 10");
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runtime::active_session_x(probe.runner, probe.paths), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kFallback);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 9.0);
  EXPECT_EQ(probe.bin.calls("loginctl").size(), 3u);
}

TEST(Sessions, HangingLoginctlUid) {
  FakeBin bin;
  bin.add("loginctl", "exec sleep 10");
  process::RealProcessRunner runner(bin.env());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::active_session_uid(runner), std::nullopt);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 4.0);
  EXPECT_EQ(bin.calls("loginctl").size(), 1u);
  // Output printed before the hang is still used.
  bin.add("loginctl", "echo c1; exec sleep 10");
  EXPECT_EQ(runtime::loginctl_value(runner, "show-seat", "seat0", "--property=ActiveSession"), "c1");
}

TEST(Sessions, ServerHelpers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(runtime::vt_from_xorg_args(V{"/usr/lib/xorg/Xorg", "vt", "vtx", "vt07", "vt2"}), 7u);
  EXPECT_EQ(runtime::vt_from_xorg_args(V{"Xorg", "vt", "vt-1", "vt4294967296"}), std::nullopt);

  // The authority file the lock panel takes for a display without logind's
  // record is only a server's that serves it.
  Probe probe({std::nullopt,
               {},
               {{{"/usr/lib/xorg/Xorg", ":0", "vt7"}},
                {{"/usr/lib/xorg/Xorg", ":1", "-auth", "/a1", "vt8"}},
                {{"/usr/lib/xorg/Xorg", ":1", "-auth", "/evil", "vt9"}, 1000},
                XServer({"/usr/lib/xorg/Xorg", ":2", "-auth", "/held", "vt7"}).held('t', 4000),
                XServer({"/usr/lib/xorg/Xorg", ":3", "-auth", "/silent", "vt7"}).listening_on(""),
                XServer({"/usr/lib/xorg/Xorg", ":4", "-auth", "/kid", "vt7"}).run_by(1001, 1001)}});
  EXPECT_EQ(runtime::xorg_processes(probe.proc.root()).size(), 3u);
  EXPECT_EQ(runtime::xorg_auth_for_display(":1", probe.proc.root()), "/a1");
  EXPECT_EQ(runtime::xorg_auth_for_display(":0", probe.proc.root()), std::nullopt);
  for (const char* display : {":2", ":3", ":4", ":5", "1"})
    EXPECT_EQ(runtime::xorg_auth_for_display(display, probe.proc.root()), std::nullopt) << display;
  EXPECT_TRUE(runtime::xorg_processes("/nonexistent-proc").empty());
}

// The first word decides alone whether a process is read whole: a word
// longer than that first read, or after empty words, still names an X
// server. A pass's scan serves all its probes until it is forgotten.
TEST(Sessions, OneScanAPass) {
  const std::string long_first = std::string(5000, '/') + "usr/lib/xorg/Xorg";
  Probe probe({std::nullopt,
               {},
               {{{"/usr/lib/xorg/Xorg", ":0", "-auth", "/a0", "vt7"}}, {{long_first, ":1", "-auth", "/a1", "vt8"}}}});
  probe.proc.add(
      FakeProcess(600).raw_cmdline(std::string("\0\0/usr/lib/xorg/Xorg\0:2\0-auth\0/a2\0vt9\0", 38)).exe_file("600/Xorg").serves(":2"));
  // Ends like a server's name only past its first word.
  probe.proc.add(FakeProcess(601).args({"/usr/bin/sleep", "/usr/lib/xorg/Xorg"}).exe_file("601/Xorg"));
  const auto servers = runtime::xorg_processes(probe.proc.root());
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(std::count_if(servers.begin(), servers.end(), [&](const auto& a) { return a.front() == long_first; }), 1);

  runtime::XServerScan scan;
  runtime::SessionPaths paths = probe.paths;
  paths.scan = &scan;
  EXPECT_EQ(runtime::xorg_auth_for_display(":1", paths), "/a1");
  fs::remove(probe.proc.root() / "501" / "cmdline");
  EXPECT_EQ(runtime::xorg_auth_for_display(":1", paths), "/a1");
  EXPECT_EQ(runtime::xorg_auth_for_display(":2", paths), "/a2");
  scan.forget();
  EXPECT_EQ(runtime::xorg_auth_for_display(":1", paths), std::nullopt);
  EXPECT_EQ(runtime::xorg_auth_for_display(":0", paths), "/a0");
}

// A caller that asks every pass hears each failure line once per run of
// failures: a changed reason is told, and a display found ends the run.
TEST(Sessions, FailuresAreToldOncePerRun) {
  Probe probe({"tty7\n", logind(":0", "7"), {}});
  runtime::DisplayFailureNotes notes;
  runtime::SessionPaths paths = probe.paths;
  paths.notes = &notes;
  auto ask = [&] {
    ::testing::internal::CaptureStderr();
    auto got = runtime::active_session_x(probe.runner, paths);
    return std::pair{got, ::testing::internal::GetCapturedStderr()};
  };
  EXPECT_EQ(ask().second, kFallback);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask().second, "") << i;
  probe.bin.add_answers("loginctl", logind(":0", "7", {{"show-session --property=Type self --value", "wayland"}}));
  EXPECT_EQ(ask().second, kWayland);
  EXPECT_EQ(ask().second, "");

  probe.proc.add(FakeProcess(700).args({"/usr/lib/xorg/Xorg", ":0", "vt7"}).exe_file("700/Xorg").serves(":0"));
  EXPECT_EQ(ask(), (std::pair{std::optional(SessionDisplay{":0", std::nullopt}), std::string()}));
  fs::remove_all(probe.proc.root() / "700");
  EXPECT_EQ(ask().second, kWayland) << "a new run";
  EXPECT_EQ(ask().second, "");
}

TEST(Sessions, DisplayRuleAndHomes) {
  {
    EnvVar d("TAVRIN_DISPLAY", nullptr);
    EXPECT_EQ(runtime::display_rule(std::nullopt), (SessionDisplay{":0", std::nullopt}));
    EXPECT_EQ(runtime::display_rule(SessionDisplay{":3", "/a"}), (SessionDisplay{":3", "/a"}));
  }
  {
    EnvVar d("TAVRIN_DISPLAY", ":7");
    EXPECT_EQ(runtime::display_rule(std::nullopt), (SessionDisplay{":7", std::nullopt}));
  }
  {
    EnvVar d("TAVRIN_DISPLAY", "\xff");
    EXPECT_EQ(runtime::display_rule(std::nullopt), (SessionDisplay{":0", std::nullopt}));
  }
  const std::string passwd =
      "kid:x:1000:1000::/home/kid:/bin/bash\nshort:x:1002:1002\nsis:x:1001:1001::/home/sis:/bin/bash\n";
  auto roster = ManagedRoster::from_system(passwd + "nohome:x:1003:1003::/home/x:/bin/sh\n",
                                           "tavrin-managed:x:900:sis,kid,short,nohome\n");
  EXPECT_EQ(runtime::managed_home_dirs(passwd, roster), (std::vector<fs::path>{"/home/kid", "/home/sis"}));
}

// ---------------------------------------------------- a real marker process

// A running marker whose argument list reads as an X server's, ready once
// the process shows `first` as its first word; killed by its pid when the
// test ends.
class Marker {
 public:
  Marker(const fs::path& program, std::vector<std::string> args, const std::string& first) {
    process::Command cmd;
    cmd.program = program.string();
    cmd.args = std::move(args);
    auto child = process::system_runner().spawn(cmd);
    if (!child) throw std::runtime_error("marker did not start");
    child_ = std::move(*child);
    const auto pid = static_cast<std::uint32_t>(child_->pid());
    for (int i = 0; i < 500; ++i) {
      auto words = proc::read_cmdline(pid);
      if (words && !words->argv.empty() && words->argv.front() == first) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("marker did not re-execute");
  }
  ~Marker() { child_->kill(); }

 private:
  std::unique_ptr<process::Child> child_;
};

TEST(Sessions, RealMarker) {
  // A display and terminal number of this test's own, so markers of tests
  // running beside it never answer.
  const auto n = testing::own_namespaces::spare_display_number();
  const std::string display = ":" + std::to_string(n), vt = "vt" + std::to_string(n);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  spit(dir / "xauth", "cookie");
  spit(dir / "active", "tty" + std::to_string(n) + "\n");
  FakeBin bin;
  bin.add_answers("loginctl", logind(display, std::to_string(n)));
  process::RealProcessRunner runner(bin.env());
  runtime::SessionPaths paths;
  paths.tty_active = dir / "active";
  const std::vector<std::string> argv = {"/usr/lib/xorg/Xorg", display, "-auth", (dir / "xauth").string(), vt};
  std::vector<std::string> other_display = argv;
  other_display[1] = ":" + std::to_string(n + 1);
  const SessionDisplay found{display, (dir / "xauth").string()};

  // Copies of the marker under an X server's file name: a child's, root's.
  const fs::path kid_copy = dir / "kid" / "Xorg", root_copy = dir / "root" / "Xorg";
  for (const auto& copy : {kid_copy, root_copy}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(TAVRIN_XORG_MARKER, copy);
    ::chmod(copy.c_str(), 0755);
  }
  ASSERT_EQ(::chown(kid_copy.c_str(), 1001, 1001), 0);
  // A child's empty file at an X server's name, with root's marker mounted
  // over it in a mount namespace that only the marker sees.
  const fs::path shown = dir / "ns" / "Xorg";
  spit(shown, "");
  ASSERT_EQ(::chown(shown.c_str(), 1001, 1001), 0);
  std::string in_namespace = "mount --bind '" + std::string(TAVRIN_XORG_MARKER) + "' '" + shown.string() +
                             "' && exec '" + shown.string() + "'";
  for (const auto& a : argv) in_namespace += " '" + a + "'";

  struct Forged {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
  };
  const std::vector<Forged> forged = {
      {"a child's copy", kid_copy, argv},
      {"root's program of another name", TAVRIN_XORG_MARKER, argv},
      {"root's program shown at a server's path", "unshare", {"-m", "sh", "-c", in_namespace}},
      {"root's server file for another display on the session's terminal", root_copy, other_display},
  };
  auto refused = [&](const std::string& name) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runtime::active_session_x(runner, paths), std::nullopt) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kFallback) << name;
    EXPECT_EQ(runtime::xorg_auth_for_display(display), std::nullopt) << name;
  };
  for (const auto& f : forged) {
    Marker m(f.program, f.args, f.args == other_display ? other_display.front() : argv.front());
    refused(f.name);
  }
  // A child's process that sets root's server file as its executable and
  // a server's line as its own, from a user namespace of its own, started
  // before the real server: refused alone, and passed over beside it.
  std::vector<std::string> evil = argv;
  evil[3] = "/tmp/evil";
  auto guised = testing::GuisedServer::start(1001, root_copy, evil);
  if (guised) {
    ASSERT_EQ(proc::read_cmdline(static_cast<std::uint32_t>(guised->pid()))->argv, evil);
    refused("a child's process passing for root's server");
  } else {
    std::cerr << "no user namespace for a child here: the guised server is untried\n";
  }

  Marker real(root_copy, argv, argv.front());
  EXPECT_EQ(runtime::active_session_x(runner, paths), found);
  EXPECT_EQ(runtime::xorg_auth_for_display(display), found.auth);
  // Its file replaced by an upgrade while it runs: still the server.
  fs::remove(root_copy);
  EXPECT_EQ(runtime::active_session_x(runner, paths), found);
}

// ------------------------------------------------- the server's file system

// Mounts a test makes under its scratch directory, in the mount namespace
// of its own it runs in (TAVRIND_IN_OWN_NAMESPACES; the one the daemon's
// mount table is read from), detached however the test ends.
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    made_.push_back(at);
    return true;
  }
  // A btrfs file system of its own (mount_loop_btrfs) with a subvolume
  // "sub".
  bool btrfs(const fs::path& dir, const fs::path& at) {
    if (!tavrind::testing::mount_loop_btrfs(dir, at)) return false;
    made_.push_back(at);
    return tavrind::testing::run_quietly("btrfs", {"-q", "subvolume", "create", (at / "sub").string()});
  }

 private:
  std::vector<fs::path> made_;
};

// The owner vouched_uid believes for a file, once this process's mount
// table shows the mounts made since it was read (it is read again within a
// few milliseconds of a change).
std::uint32_t believed_owner(const fs::path& file) {
  std::uint32_t uid = proc::kUnvouchedUid;
  for (int i = 0; i < 300; ++i) {
    const auto st = proc::cached_status(AT_FDCWD, file.c_str(), STATX_UID);
    if (!st) return uid;
    if ((uid = proc::vouched_uid(*st)) == 0) return uid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return uid;
}

// The display the session's server was found on, as the pass's window
// probe sees it: the game's window is the focused one there, and nothing
// answers on any other display.
class GameOnDisplay final : public process::ProcessRunner {
 public:
  GameOnDisplay(std::string display, std::uint32_t game) : display_(std::move(display)), game_(game) {}
  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    const auto argv = cmd.argv();
    process::Output out{process::ExitStatus::exited(1), {}, {}, false};
    const auto env = cmd.env.value_or(std::vector<std::string>{});
    if (std::find(env.begin(), env.end(), "DISPLAY=" + display_) == env.end()) return out;
    out.status = process::ExitStatus::exited(0);
    if (argv.back() == "_NET_ACTIVE_WINDOW")
      out.out = "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x200001\n";
    else if (argv.back() == "_NET_WM_PID")
      out.out = "_NET_WM_PID(CARDINAL) = " + std::to_string(game_) + "\n";
    else
      out.status = process::ExitStatus::exited(1);
    return out;
  }
  process::RunResult<pid_t> spawn_reaped(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }

 private:
  std::string display_;
  std::uint32_t game_;
};

// The seconds one pass charges the game's bucket: the session's server is
// looked for, and on the display found the focused window's process is the
// game.
std::uint64_t charged_to_games(const process::ProcessRunner& loginctl, const runtime::SessionPaths& paths,
                               std::uint32_t game) {
  constexpr std::uint32_t kChild = 1001;
  constexpr std::int64_t kNow = 1'797'328'800;
  const auto x = runtime::active_session_x(loginctl, paths);
  if (!x) return 0;
  const GameOnDisplay display(x->display, game);
  const policy::site_app::BrowserBinaries binaries({});
  const policy::focus::ProbeEnv env{.runner = display, .binaries = binaries};
  const auto buckets = testing::buckets_of({{"games", {"sleep"}}});
  bool told = false;
  const auto tick = policy::focus::attribute_tick(x->display, x->auth, {}, buckets, std::nullopt, policy::focus::governed_pkgs({}, buckets, {}, {}),
                                          env, {}, told);
  tavrin::spine::EffectivePolicy policy;
  policy.source = tavrin::spine::PolicySource::Guardian;
  tavrin::schedule::GrantBudget budget;
  budget.tz = "UTC";
  budget.daily_minutes = 600;
  budget.issued_at = 1;
  policy.budget = budget;
  tavrin::spine::MultiChildEnforcer enforcers;
  enforcers.sync({{kChild, policy}}, kNow, {});
  enforcers.tick_open(kChild, kNow, 2, tick.attribution.learning, policy::focus::charged_buckets(tick),
                      tick.attribution.unrecognised);
  return enforcers.app_bucket_today(kChild, "games", kNow).value_or(0);
}

// Root's X server file on btrfs, whose files show devices (one for each
// subvolume) that no mount lists, and on the last of 48 more mounts, past
// what the kernel hands out of the mount table in one read: each is the
// session's server, and the focused game on its display is charged. A file
// root does not own there is still no server's, nor one a FUSE server on the
// btrfs file system claims is root's.
TEST(Sessions, AnXServerOnBtrfsOrPastManyMountsIsTheSessionsAndItsGameCharged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TAVRIND_IN_OWN_NAMESPACES();
  const auto n = testing::own_namespaces::spare_display_number();
  const std::string display = ":" + std::to_string(n), vt = "vt" + std::to_string(n);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  spit(dir / "xauth", "cookie");
  spit(dir / "active", "tty" + std::to_string(n) + "\n");
  FakeBin bin;
  bin.add_answers("loginctl", logind(display, std::to_string(n)));
  process::RealProcessRunner runner(bin.env());
  runtime::SessionPaths paths;
  paths.tty_active = dir / "active";
  const std::vector<std::string> argv = {"/usr/lib/xorg/Xorg", display, "-auth", (dir / "xauth").string(), vt};
  const SessionDisplay found{display, (dir / "xauth").string()};

  Mounts mounts;
  std::vector<std::pair<std::string, fs::path>> places;
  if (mounts.btrfs(dir.path(), dir / "btrfs")) {
    places.emplace_back("btrfs, top level", dir / "btrfs" / "Xorg");
    places.emplace_back("btrfs, a subvolume", dir / "btrfs" / "sub" / "Xorg");
  }
  bool many = true;
  for (int i = 0; i < 48 && many; ++i) many = mounts.tmpfs(dir / "many" / std::to_string(i));
  if (many) places.emplace_back("the last of 48 tmpfs mounts", dir / "many" / "47" / "Xorg");
  if (places.empty()) GTEST_SKIP() << "neither btrfs nor tmpfs can be mounted here";
  if (!fs::exists(dir / "btrfs" / "sub")) std::cerr << "btrfs cannot be made or mounted here: not tested on it\n";

  process::Command sleeper;
  sleeper.program = "/usr/bin/sleep";
  sleeper.args = {"600"};
  auto game = process::system_runner().spawn(sleeper);
  ASSERT_TRUE(game);
  const auto game_pid = static_cast<std::uint32_t>((*game)->pid());
  for (int i = 0; i < 500 && proc::read_exe_link(game_pid) != "/usr/bin/sleep"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  for (const auto& [name, file] : places) {
    fs::copy_file(TAVRIN_XORG_MARKER, file);
    ::chmod(file.c_str(), 0755);
    EXPECT_EQ(believed_owner(file), 0u) << name;
    {
      // Other tests may be making mounts come and go meanwhile: a tmpfs
      // file is known only once the table is read after the last.
      Marker real(file, argv, argv.front());
      std::optional<SessionDisplay> x;
      std::uint64_t charged = 0;
      ::testing::internal::CaptureStderr();
      for (int i = 0; i < 300 && (x != found || charged != 2); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (x != found) x = runtime::active_session_x(runner, paths);
        if (charged != 2) charged = charged_to_games(runner, paths, game_pid);
      }
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(x, found) << name;
      EXPECT_EQ(charged, 2u) << name;
    }
    // The same file given to a child: no server's.
    ASSERT_EQ(::chown(file.c_str(), 1001, 1001), 0);
    {
      Marker kids(file, argv, argv.front());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(runtime::active_session_x(runner, paths), std::nullopt) << name;
      (void)::testing::internal::GetCapturedStderr();
    }
    fs::remove(file);
  }
#ifdef TAVRIND_TEST_STALL_FS
  // A server's file system mounted on the btrfs one, claiming root owns
  // the file it serves as "Xorg": no server's.
  if (fs::exists(dir / "btrfs" / "sub")) {
    fs::create_directory(dir / "btrfs" / "sub" / "fuse");
    testing::StallFsServer served(TAVRIND_TEST_STALL_FS, TAVRIN_XORG_MARKER, 0, dir / "btrfs" / "sub" / "fuse");
    if (served.ready()) {
      EXPECT_NE(believed_owner(served / "Xorg"), 0u);
      Marker fake((served / "Xorg"), argv, argv.front());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(runtime::active_session_x(runner, paths), std::nullopt);
      (void)::testing::internal::GetCapturedStderr();
    }
  }
#endif
  (*game)->kill();
}

// Any account can make mounts of its own come and go without end
// (fusermount): while they do, root's X server file on btrfs stays root's
// and the server the session's, every time it is asked. Played in a mount
// namespace of its own, whose table alone the mounts change, so that tests
// beside it are not made to wait for theirs.
TEST(Sessions, AnXServerOnBtrfsStaysTheSessionsWhileOtherMountsComeAndGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TAVRIND_IN_OWN_NAMESPACES();
  const auto n = testing::own_namespaces::spare_display_number();
  const std::string display = ":" + std::to_string(n), vt = "vt" + std::to_string(n);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  spit(dir / "active", "tty" + std::to_string(n) + "\n");
  enum Outcome { kHeld = 0, kNoBtrfs = 3, kUnvouched = 4, kUnfound = 5, kNoFlaps = 6 };
  const pid_t scene = ::fork();
  ASSERT_GE(scene, 0);
  if (scene == 0) {
    int outcome = kHeld;
    {
      FakeBin bin;
      bin.add_answers("loginctl", logind(display, std::to_string(n)));
      process::RealProcessRunner runner(bin.env());
      runtime::SessionPaths paths;
      paths.tty_active = dir / "active";
      Mounts mounts;
      if (!mounts.btrfs(dir.path(), dir / "btrfs")) ::_exit(kNoBtrfs);
      const auto file = dir / "btrfs" / "sub" / "Xorg";
      fs::copy_file(TAVRIN_XORG_MARKER, file);
      ::chmod(file.c_str(), 0755);
      if (believed_owner(file) != 0) ::_exit(kUnvouched);
      const std::vector<std::string> argv = {"/usr/lib/xorg/Xorg", display, vt};
      Marker real(file, argv, argv.front());
      const auto flapping = dir / "flapping";
      fs::create_directories(flapping);
      std::atomic<bool> stop = false;
      std::atomic<int> flaps = 0;
      std::thread flapper([&] {
        while (!stop) {
          if (::mount("tmpfs", flapping.c_str(), "tmpfs", 0, "mode=0755") != 0) break;
          ::umount2(flapping.c_str(), MNT_DETACH);
          ++flaps;
        }
      });
      int unvouched = 0, unfound = 0;
      for (int i = 0; i < 500; ++i) {
        const auto st = proc::cached_status(AT_FDCWD, file.c_str(), STATX_UID);
        if (!st || proc::vouched_uid(*st) != 0) ++unvouched;
        if (i % 25 == 0 && runtime::active_session_x(runner, paths) != SessionDisplay{display, std::nullopt})
          ++unfound;
      }
      stop = true;
      flapper.join();
      if (flaps == 0) outcome = kNoFlaps;
      else if (unvouched > 0) outcome = kUnvouched;
      else if (unfound > 0) outcome = kUnfound;
    }
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scene, &status, 0), scene);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoBtrfs) GTEST_SKIP() << "btrfs cannot be made or mounted in a namespace here";
  EXPECT_NE(WEXITSTATUS(status), kNoFlaps) << "no mount came or went";
  EXPECT_NE(WEXITSTATUS(status), kUnvouched) << "the file was not root's on some look";
  EXPECT_NE(WEXITSTATUS(status), kUnfound) << "the server was not found on some look";
  EXPECT_EQ(WEXITSTATUS(status), kHeld);
}

// ------------------------------------------------------------ notifications

constexpr std::string_view kNotifyPasswd = "root:x:0:0::/root:/bin/sh\nkid:x:1001:1001::/home/kid:/bin/sh\n";

TEST(Notify, ArgumentsExactly) {
  FakeBin bin;
  // runuser becomes the child: it leads a session of its own, without our streams.
  // Written aside and renamed, so that the test never reads half of it.
  const std::string session_file = (bin.dir() / "session").string();
  bin.add("runuser", "set -- $(cat /proc/$$/stat); { [ \"$6\" = $$ ] && echo leader; readlink /proc/$$/fd/2; } > '" +
                         session_file + ".part' && mv '" + session_file + ".part' '" + session_file + "'");
  process::RealProcessRunner runner(bin.env());
  runtime::notify_child(kNotifyPasswd, 1001, ":0", runtime::kWarnTitle, runtime::kWarnTenBody, runner);
  runtime::notify_child(kNotifyPasswd, 4242, ":0", runtime::kWarnTitle, runtime::kWarnTenBody, runner);
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 500 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls = bin.calls("runuser");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  calls = bin.calls("runuser");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"runuser", "-u", "kid", "--", "env", "DISPLAY=:0",
                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
                                                "notify-send", "-u", "critical", "-a", "Tavrin",
                                                "Tavrin — time's almost up", "10 minutes left"}));
  EXPECT_EQ(runtime::notify_argv("kid", 1001, ":5", runtime::kWarnTitle, runtime::kWarnOneBody).back(),
            "1 minute left — save your game");
  std::string session;
  for (int i = 0; i < 500 && session.empty(); ++i) {
    session = tavrin::sys::testing::slurp(bin.dir() / "session");
    if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(session, "leader\n/dev/null\n");
}

TEST(Notify, NeverWaitsAndIsReaped) {
  FakeBin bin;
  bin.add("runuser", "echo $$ > '" + (bin.dir() / "pid").string() + "'; exec sleep 10");
  process::RealProcessRunner runner(bin.env());
  const auto start = std::chrono::steady_clock::now();
  runtime::notify_child(kNotifyPasswd, 1001, ":0", runtime::kWarnTitle, runtime::kWarnOneBody, runner);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  std::string pid_text;
  for (int i = 0; i < 500 && pid_text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_text = tavrin::sys::testing::slurp(bin.dir() / "pid");
  }
  const pid_t pid = std::stoi(pid_text);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Reaped: the pid leaves the proc file system (a zombie would stay).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = !fs::exists("/proc/" + std::to_string(pid));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tavrind
