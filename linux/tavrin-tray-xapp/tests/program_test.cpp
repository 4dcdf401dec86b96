// tavrin-tray-xapp as a program: no display, the three hand-backs (with and
// without tavrin-tray), sample mode, a run against the fake daemon with the
// fake libxapp, and the real libxapp showing its fallback icon in trayer.
// Fake tavrin-tray and tavrin-console come first on PATH; every X server,
// bus and tray is started here and stopped by pid.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "fake_daemon.hpp"
#include "fake_notifications.hpp"
#include "private_bus.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"
#include "xserver.hpp"

namespace tavrin::xapp_tray {
namespace {

namespace process = sys::process;
using sys::testing::slurp;
using sys::testing::spit;

// Counts non-overlapping hits, because each search resumes past the whole needle: "aaaa" holds
// "aa" twice, not three times.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Keeps only lines that end in "\n" and drops text after the last one, so "a\nb" gives just {"a"}.
// A line still being written is never seen.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Where the loader finds the real libxapp.so.1, or empty.
std::string real_libxapp() {
  // Reads the loader cache listing from ldconfig -p; if the run fails, the result is empty.
  process::Command c;
  c.program = "/sbin/ldconfig";
  c.args = {"-p"};
  auto r = process::RealProcessRunner().run(c);
  if (!r) return {};
  std::smatch m;
  // Only the libc6 x86-64 entry matches, and the path after "=>" is captured. On any other
  // architecture the result is empty, and the tests treat the library as absent.
  static const std::regex line(R"(\tlibxapp\.so\.1 \(libc6,x86-64\) => (\S+))");
  return std::regex_search(r->out, m, line) ? m[1].str() : std::string();
}

// Each test gets a temporary directory holding bin, the fake libxapp's log and control file, and
// the tray's standard error. TearDown kills the spawned tray if one was started.
class ProgramTest : public ::testing::Test {
 protected:
  sys::testing::TempDir dir;
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path log = dir / "xapp.log";
  std::filesystem::path control = dir / "control";
  std::unique_ptr<process::Child> tray;

  void SetUp() override { std::filesystem::create_directories(bin); }
  void TearDown() override {
    if (tray) tray->kill();
  }

  void fake(const std::string& name, const std::string& body) {
    // Scripts land in bin, which is the only PATH entry, so the tray finds these fakes under the
    // real programs' names.
    spit(bin / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  // Records the script's pid ($$), its argument count and TAVRIN_TRAY_NO_HANDOFF (or "unset"). A
  // pid equal to the tray's shows the tray replaced itself rather than starting a child.
  void fake_tray() { fake("tavrin-tray", "echo \"$$ $# ${TAVRIN_TRAY_NO_HANDOFF-unset}\" > " + (dir / "tray.log").string()); }
  // Appends one line per launch, so a single launch with no arguments leaves exactly "0\n".
  void fake_console() { fake("tavrin-console", "echo \"$#\" >> " + (dir / "console.log").string()); }

  // The environment every run gets; both buses point at nothing unless a
  // test brings its own.
  std::vector<std::string> base_env(const std::string& libdir) const {
    // With PATH holding only bin, no installed helper is found by accident. LD_LIBRARY_PATH picks
    // which fake libxapp build, if any, is loaded.
    return {"PATH=" + bin.string(),
            "HOME=" + dir.path().string(),
            "LD_LIBRARY_PATH=" + libdir,
            "FAKE_XAPP_LOG=" + log.string(),
            "FAKE_XAPP_CONTROL=" + control.string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-system").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session").string()};
  }

  // Runs the tray with standard error in err.log, through `prefix` (a shell
  // text ending in the command to run) when given.
  void start(std::vector<std::string> env, const std::string& prefix = "exec \"$0\" 2>\"$1\"") {
    process::Command cmd;
    cmd.program = "/bin/sh";
    // Inside the script, $0 is the tray binary and $1 is err.log's path. The default prefix execs
    // the tray with standard error redirected, so the child's pid is the tray's own.
    cmd.args = {"-c", prefix, TAVRIN_TRAY_XAPP_BIN, (dir / "err.log").string()};
    cmd.env = std::move(env);
    cmd.out = process::Stdio::Null;
    auto c = process::RealProcessRunner().spawn(cmd);
    ASSERT_TRUE(c) << c.error().to_string();
    tray = std::move(*c);
  }

  std::optional<process::ExitStatus> wait_exit() {
    // Polls try_wait until the child is seen to have exited, then reads its status.
    testing::wait_until([&] { return tray->try_wait() == process::Child::State::Exited; });
    return tray->exit_status();
  }

  std::string err() const { return slurp(dir / "err.log"); }
  std::string xapp_log() const { return slurp(log); }
  bool wait_log(const std::string& needle, std::size_t times = 1) {
    // Succeeds once the log holds the needle at least `times` times; for example, times 3 waits
    // for the third "set_visible 1".
    return testing::wait_until([&] { return count_of(xapp_log(), needle) >= times; });
  }
  void command(const std::string& text) {
    // The command is written to a temporary name and then renamed into place. The fake library's
    // 50 ms poll therefore sees either no file or the whole command, never half of one.
    spit(dir / "control.tmp", text + "\n");
    std::filesystem::rename(dir / "control.tmp", control);
  }
};

TEST_F(ProgramTest, WithoutAUsableDisplayItSaysSoOnceAndEndsWithStatusOne) {
  fake_tray();
  // Two runs: with no DISPLAY at all, and with display :9999 forced onto X11, which no server
  // serves here.
  for (std::vector<std::string> display : {std::vector<std::string>{}, {"DISPLAY=:9999", "GDK_BACKEND=x11"}}) {
    auto env = base_env(FAKE_XAPP_COMPLETE_DIR);
    env.insert(env.end(), display.begin(), display.end());
    start(env);
    // Both runs must end with status 1 before any hand-back to tavrin-tray, leaving no tray.log
    // behind.
    EXPECT_EQ(wait_exit(), process::ExitStatus::exited(1));
    EXPECT_EQ(err(), "tavrin-tray-xapp: no display (Failed to initialize GTK)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "tray.log"));
    // The fake library creates its log only when one of its functions is called, so no log means
    // none was called.
    EXPECT_FALSE(std::filesystem::exists(log)) << "libxapp was touched";
  }
}

// On X-Cinnamon tavrin-tray hands over; without an icon the XApp tray hands
// back, and tavrin-tray then stays (no ping-pong).
TEST_F(ProgramTest, TheTwoTraysHandOverOnceEachWay) {
  testing::XServer x;
  std::filesystem::create_symlink(TAVRIN_TRAY_XAPP_BIN, bin / "tavrin-tray-xapp");
  // Both real binaries are on PATH under their own names, so each one can exec the other.
  std::filesystem::create_symlink(TAVRIN_TRAY_BIN, bin / "tavrin-tray");
  // The null-icon build returns NULL from xapp_status_icon_new, so the XApp tray must hand back
  // after it has been handed the desktop.
  auto env = base_env(FAKE_XAPP_NULL_ICON_DIR);
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  env.push_back("XDG_CURRENT_DESKTOP=X-Cinnamon");
  process::Command cmd;
  cmd.program = "/bin/sh";
  // The run starts with tavrin-tray, not the XApp tray.
  cmd.args = {"-c", "exec \"$0\" 2>\"$1\"", TAVRIN_TRAY_BIN, (dir / "err.log").string()};
  cmd.env = env;
  cmd.out = process::Stdio::Null;
  auto c = process::RealProcessRunner().spawn(cmd);
  ASSERT_TRUE(c) << c.error().to_string();
  tray = std::move(*c);
  // Waits for two lines of standard error. The sleep that follows gives a third hand-over time to
  // write before the lines are counted.
  ASSERT_TRUE(testing::wait_until([&] { return count_of(err(), "\n") >= 2; })) << err();
  ::usleep(300'000);
  auto lines = lines_of(err());
  ASSERT_EQ(lines.size(), 2u) << err();
  EXPECT_EQ(lines[0],
            "tavrin-tray-xapp: Mint's status icon is unavailable (xapp_status_icon_new returned nothing); handing back");
  EXPECT_TRUE(lines[1].starts_with("tavrin-tray: no tray on this desktop (")) << lines[1];
  // A single "new" shows the XApp tray ran exactly once.
  EXPECT_EQ(count_of(xapp_log(), "new"), 1u);
  // tavrin-tray is still running after taking the desktop back, and has not handed over again.
  EXPECT_EQ(tray->try_wait(), process::Child::State::Running);
}

// One way libxapp can be unusable: a name, the LD_LIBRARY_PATH directory (empty for no library at
// all), and the reason expected in standard error.
struct HandBack {
  const char* name;
  std::string libdir;
  std::string reason;
};

// Parameters are an index into cases() and whether a fake tavrin-tray is on PATH, which makes six
// runs.
class HandBackTest : public ProgramTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  testing::XServer x;

  static std::vector<HandBack> cases() {
    return {
        {"absent", "", "libxapp.so.1: libxapp.so.1: cannot open shared object file: No such file or directory"},
        {"no secondary menu", FAKE_XAPP_NO_SECONDARY_DIR,
         "xapp_status_icon_set_secondary_menu: " FAKE_XAPP_NO_SECONDARY_DIR
         "/libxapp.so.1: undefined symbol: xapp_status_icon_set_secondary_menu"},
        {"no icon", FAKE_XAPP_NULL_ICON_DIR, "xapp_status_icon_new returned nothing"},
    };
  }
};

TEST_P(HandBackTest, GivesTheDesktopBackToTavrinTrayInTheSameProcess) {
  const auto [which, with_tray] = GetParam();
  HandBack c = cases()[which];
  if (with_tray) fake_tray();
  std::string prefix = "exec \"$0\" 2>\"$1\"";
  std::string libdir = c.libdir;
  // An empty directory alone would not hide an installed libxapp, since the loader also finds it
  // through its cache.
  if (libdir.empty()) {
    libdir = (dir / "nolib").string();
    std::filesystem::create_directories(libdir);
    const std::string real = real_libxapp();
    if (!real.empty()) {
      // Hide the real library in a private mount namespace: an overlay on its
      // directory whose upper layer holds a whiteout for it.
      const auto lib_dir = std::filesystem::path(real).parent_path();
      std::filesystem::create_directories(dir / "up");
      std::filesystem::create_directories(dir / "work");
      // Overlayfs treats a character device numbered 0/0 in the upper layer as a whiteout that
      // hides the lower file of that name. If mknod is refused, the test is skipped.
      if (::mknod((dir / "up" / "libxapp.so.1").c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0)
        GTEST_SKIP() << "cannot make a whiteout";
      // If the overlay cannot be mounted, the script exits with 77 before the tray runs.
      prefix = "/bin/mount -t overlay overlay -o lowerdir=" + lib_dir.string() + ",upperdir=" + (dir / "up").string() +
               ",workdir=" + (dir / "work").string() + " " + lib_dir.string() +
               " 2>/dev/null || exit 77; exec \"$0\" 2>\"$1\"";
      // unshare -m gives the shell a private mount namespace, so the overlay is never seen outside
      // and ends with the process. $0 and $1 are passed through to the inner script.
      prefix = "exec /usr/bin/unshare -m /bin/sh -c '" + prefix + "' \"$0\" \"$1\"";
    }
  }
  auto env = base_env(libdir);
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  start(env, prefix);
  auto status = wait_exit();
  // 77 comes only from the prefix's failed mount, so it marks a skip rather than the tray's own
  // status.
  if (status == process::ExitStatus::exited(77)) GTEST_SKIP() << "no overlay in a private mount namespace here";
  const std::string first = "tavrin-tray-xapp: Mint's status icon is unavailable (" + c.reason + "); handing back\n";
  if (with_tray) {
    EXPECT_EQ(status, process::ExitStatus::exited(0));
    EXPECT_EQ(err(), first);
    // The fake tray ran under the tray's own pid, with no arguments and TAVRIN_TRAY_NO_HANDOFF set
    // to 1.
    EXPECT_EQ(slurp(dir / "tray.log"), std::to_string(tray->pid()) + " 0 1\n");
  } else {
    EXPECT_EQ(status, process::ExitStatus::exited(2));
    // With no tavrin-tray on PATH, the second line carries the error from starting it, and the
    // status is 2.
    EXPECT_EQ(err(), first + "tavrin-tray-xapp: no generic tray to hand back to either (No such file or directory)\n");
  }
}

std::string hand_back_name(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  static const char* const names[] = {"Absent", "NoSecondaryMenu", "NoIcon"};
  return std::string(names[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "WithTray" : "WithoutTray");
}

INSTANTIATE_TEST_SUITE_P(Cases, HandBackTest, ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()),
                         hand_back_name);

// A listening socket that counts nothing but whether anyone connected.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path is cut to fit sun_path, leaving room for the terminating zero that the zeroed
    // struct already holds.
    path.string().copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("listen");
  }
  ~Listener() { ::close(fd_); }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    // A pending connection makes a listening socket readable. Since nothing ever accepts, one
    // connection keeps this true, and a timeout of 0 checks without waiting.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

TEST_F(ProgramTest, SampleModeDrawsTheSampleViewAndLeavesTheSystemBusAlone) {
  testing::XServer x;
  Listener system_bus(dir / "system_bus_socket");
  auto env = base_env(FAKE_XAPP_COMPLETE_DIR);
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  // Appended after base_env's value, this system bus address leads to the listener.
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "system_bus_socket").string());
  // Set, though empty, this variable runs the tray in sample mode here.
  env.push_back("TAVRIN_TRAY_SAMPLE=");
  start(env);
  ASSERT_TRUE(wait_log("set_visible 1")) << xapp_log() << err();
  ::usleep(500'000);
  // One icon, and one menu passed as both primary and secondary (m1 both times). Information rows
  // are insensitive ("-"), while separators and actions are sensitive ("+").
  EXPECT_EQ(lines_of(xapp_log()),
            (std::vector<std::string>{
                "new",
                "set_name tavrin",
                "set_icon_name appointment-soon",
                "set_tooltip_text Tavrin — 46m left\\n46m left today · 2h 35m until the day's hours end",
                "set_label ",
                "set_primary_menu m1",
                "  item - \"46m left today\".tavrin-head bar=0.617",
                "  item - \"2h 35m until the day's hours end\".tavrin-dim",
                "  item + ---",
                "  item - \"Play\" \"25m left today · 2h 10m left this week\".tavrin-dim bar=0.583",
                "  item - \"School\" \"no limit right now\".tavrin-dim",
                "  item + ---",
                "  item + \"Ask to open SuperTux\"",
                "  item + ---",
                "  item + \"Ask for 15 more minutes\"",
                "  item + \"Ask for 30 more minutes\"",
                "  item + \"Ask for 60 more minutes\"",
                "  item + ---",
                "  item + \"Open Tavrin…\"",
                "set_secondary_menu m1",
                "set_visible 1",
            }));
  // Sample mode never connected to the system bus.
  EXPECT_FALSE(system_bus.connected());
  EXPECT_EQ(tray->try_wait(), process::Child::State::Running);
}

TEST_F(ProgramTest, WithTheDaemonAnAskGoesOutWhenChosenAndItsNoticeComesBeforeTheViewAfterIt) {
  testing::XServer x;
  ipc::testing::PrivateBus system(ipc::testing::BusKind::System);
  ipc::testing::PrivateBus session(ipc::testing::BusKind::Session);
  ipc::testing::FakeDaemon daemon;
  // Each notice is tagged with the number of set_visible calls logged when it arrives, which
  // places the notice among the views.
  ipc::testing::FakeNotifications notifications(true,
                                                [this] { return std::to_string(count_of(xapp_log(), "set_visible")); });
  // The bucket's label carries markup tags so the test can check that they reach the menu as
  // literal text.
  daemon.set_reply("TimeLeft",
                   R"({"effective_seconds":600,"schedule_seconds":-1,"budget_seconds":600,"extension_seconds":0,)"
                   R"("locked":false,"offline":false,"buckets":[{"id":"games","label":"<b>x</b>","usedSeconds":3600,)"
                   R"("limitSeconds":3600,"remainingSeconds":0,"weekLimitSeconds":-1,"weekRemainingSeconds":-1,)"
                   R"("spent":true,"capped":true}]})");
  fake_console();
  auto env = base_env(FAKE_XAPP_COMPLETE_DIR);
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system.address());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
  start(env);

  // The not-reachable view first, then the start-up read and the timer's
  // first tick.
  ASSERT_TRUE(wait_log("set_visible 1", 3)) << xapp_log() << err();
  ::usleep(700'000);
  auto text = xapp_log();
  EXPECT_EQ(count_of(text, "set_visible 1"), 3u);
  EXPECT_EQ(count_of(text, "set_tooltip_text Tavrin — not reachable"), 1u);
  // The start-up read and the first tick each produce one view with 10m left.
  EXPECT_EQ(count_of(text, "set_tooltip_text Tavrin — 10m left"), 2u);
  // The guardian's label is shown as written, never as markup.
  EXPECT_NE(text.find("  item - \"<b>x</b>\" \"used up\".tavrin-dim bar=1.000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  item + \"Ask for more <b>x</b> time\"\n"), std::string::npos) << text;

  // The menu is open when the ask is chosen: the ask wakes the loop, which
  // sends it with no tick or event due and replaces the menu while it is
  // shown.
  command("popup");
  ASSERT_TRUE(wait_log("popped up")) << xapp_log();
  // activate matches gtk_menu_item_get_label, the raw label, so the tags are given exactly as in
  // the daemon's reply.
  command("activate Ask for more <b>x</b> time");
  ASSERT_TRUE(wait_log("activated Ask for more <b>x</b> time")) << xapp_log();
  ASSERT_TRUE(testing::wait_until([&] { return !daemon.submitted().empty(); })) << "the ask waited for a wake-up";
  EXPECT_EQ(daemon.submitted(), (std::vector<std::pair<std::string, std::string>>{
                                    {"time.extend", R"({"bucketId":"games","limitHit":"bucket","minutesRequested":15})"}}));
  // The view following the ask is the fourth set_visible.
  ASSERT_TRUE(wait_log("set_visible 1", 4));
  ASSERT_TRUE(testing::wait_until([&] { return !notifications.snapshot().empty(); }));
  auto calls = notifications.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app, "Tavrin");
  EXPECT_EQ(calls[0].summary, "Asked!");
  EXPECT_EQ(calls[0].body, "Your ask for more <b>x</b> time is on its way to your guardian.");
  EXPECT_EQ(calls[0].note, "3") << "the notice came after the wake-up's view";

  command("activate Open Tavrin…");
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "console.log"); }));
  ::usleep(200'000);
  EXPECT_EQ(slurp(dir / "console.log"), "0\n");
  // No "error:" line means every popup and activate found a menu and an item, and no primary menu
  // was destroyed before its replacement came.
  EXPECT_EQ(xapp_log().find("error:"), std::string::npos) << xapp_log();
  EXPECT_EQ(tray->try_wait(), process::Child::State::Running);
}

// The daemon answers TimeLeft and refuses the ask: the notice carries its
// reason, not that it is unavailable. A lock no time lifts names its true
// reason and offers no ask.
TEST_F(ProgramTest, ARefusalShowsTheDaemonsReasonAndAnUnreadableLockOffersNoAsk) {
  testing::XServer x;
  ipc::testing::PrivateBus system(ipc::testing::BusKind::System);
  ipc::testing::PrivateBus session(ipc::testing::BusKind::Session);
  ipc::testing::FakeDaemon daemon;
  // An empty note, since the order of notice and view is not checked in this test.
  ipc::testing::FakeNotifications notifications(true, [] { return std::string(); });
  const std::string why = "Tavrin isn't connected to a phone guardian yet \u2014 ask your parent to connect their "
      "phone.";
  daemon.set_reply("TimeLeft",
                   R"({"effective_seconds":600,"schedule_seconds":-1,"budget_seconds":600,"extension_seconds":0,)"
                   R"("locked":false,"offline":false})");
  // SubmitRequest fails with `why` as the D-Bus error message, and the notice body must repeat it
  // word for word.
  daemon.set_error("SubmitRequest", "org.freedesktop.DBus.Error.Failed", why);
  fake_console();
  auto env = base_env(FAKE_XAPP_COMPLETE_DIR);
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system.address());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
  start(env);
  ASSERT_TRUE(wait_log("set_tooltip_text Tavrin — 10m left")) << xapp_log() << err();
  command("popup");
  ASSERT_TRUE(wait_log("popped up")) << xapp_log();
  command("activate Ask for 15 more minutes");
  ASSERT_TRUE(wait_log("activated Ask for 15 more minutes")) << xapp_log();
  // The lock's reason "malformed" is meant to read as limits that can't be read, not as hours.
  daemon.set_reply("TimeLeft",
                   R"({"effective_seconds":0,"schedule_seconds":0,"budget_seconds":-1,"extension_seconds":0,)"
                   R"("locked":true,"reason":"malformed","offline":false,"paired":true})");
  // Emits a RequestUpdated signal for a 64-character id. The locked tooltip awaited below shows
  // that TimeLeft was read again after it.
  daemon.emit_request_updated(std::string(64, 'b'), "{\"req_id\":\"" + std::string(64, 'b') +
                                                        "\",\"op\":\"exec.allow\",\"state\":\"pending\",\"created_at\":5}");
  ASSERT_TRUE(testing::wait_until([&] { return !notifications.snapshot().empty(); }));
  auto calls = notifications.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Couldn't ask");
  EXPECT_EQ(calls[0].body, why);
  ASSERT_TRUE(wait_log("set_tooltip_text Tavrin — locked")) << xapp_log();
  const auto text = xapp_log();
  // Only log text from the last locked view onward is checked, which covers the menu logged with
  // that view.
  const auto last = text.rfind("set_tooltip_text Tavrin — locked");
  EXPECT_NE(text.find("This account's limits can't be read", last), std::string::npos) << text.substr(last);
  EXPECT_EQ(text.find("Outside allowed hours", last), std::string::npos) << text.substr(last);
  EXPECT_EQ(text.find("Ask for", last), std::string::npos) << text.substr(last);
}

// An X client run to its end; its standard output.
std::string x_tool(const testing::XServer& x, std::vector<std::string> argv) {
  process::Command c;
  // argv[0] is the program's path, and the rest are its arguments. The run gets the X environment,
  // a minimal PATH and an 8 s deadline; if the run fails, the output is empty.
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = x.env();
  c.env->push_back("PATH=/usr/bin:/bin");
  c.deadline = std::chrono::seconds(8);
  auto r = process::RealProcessRunner().run(c);
  return r ? r->out : std::string();
}

std::string first_match(const std::string& text, const std::regex& re, int group = 1) {
  std::smatch m;
  // Returns the chosen group of the first match, or empty when nothing matches.
  return std::regex_search(text, m, re) ? m[group].str() : std::string();
}

// The real libxapp without an XApp panel falls back to an XEmbed icon; in
// trayer a click on it pops the menu up. With TAVRIN_TRAY_SHOT=<file> the
// screen's corner with the icon and the menu is saved there.
TEST_F(ProgramTest, TheRealLibraryShowsAnXEmbedIconInTrayerWhoseClickPopsTheMenuUp) {
  // Skipped unless the real libxapp, trayer and xdotool are all present.
  if (real_libxapp().empty() || !std::filesystem::exists("/usr/bin/trayer") ||
      !std::filesystem::exists("/usr/bin/xdotool"))
    GTEST_SKIP() << "libxapp1, trayer or xdotool is not installed";
  testing::XServer x;
  ipc::testing::PrivateBus session(ipc::testing::BusKind::Session);
  process::Command t;
  t.program = "/usr/bin/trayer";
  // trayer sits at the top-left, sized to its icons, as a normal window that xwininfo can find
  // under the name "panel".
  t.args = {"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32", "--SetDockType", "false",
            "--transparent", "false"};
  t.env = x.env();
  t.out = process::Stdio::Null;
  t.err = process::Stdio::Null;
  auto trayer = process::RealProcessRunner().spawn(t);
  ASSERT_TRUE(trayer) << trayer.error().to_string();
  // Kills trayer on every way out of the test, failed ASSERTs included.
  struct Stop {
    process::Child& c;
    ~Stop() { c.kill(); }
  } stop_trayer{**trayer};

  // Each wait below is woken by the display's window events, not by a
  // clock: trayer and the tray take as long as the machine makes them.
  testing::XWatch watch(x);
  static const std::regex window_id(R"(Window id: (0x[0-9a-f]+))");
  std::string panel;
  ASSERT_TRUE(watch.wait(
      [&] { return !(panel = first_match(x_tool(x, {"xwininfo", "-name", "panel"}), window_id)).empty(); }));

  // An empty LD_LIBRARY_PATH lets the real libxapp load from the loader cache. Sample mode gives
  // it content without a daemon.
  auto env = base_env("");
  auto xenv = x.env();
  env.insert(env.end(), xenv.begin(), xenv.end());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
  env.push_back("TAVRIN_TRAY_SAMPLE=");
  start(env);

  // The icon's window inside the panel, once trayer has given it its size
  // and it is mapped.
  static const std::regex icon_window(R"((0x[0-9a-f]+) "tavrin-tray-xapp")");
  int ix = 0, iy = 0, iw = 0, ih = 0;
  auto number = [](const std::string& text, const char* re) {
    const std::string n = first_match(text, std::regex(re));
    // A missing number reads as 0, which keeps the wait false through the size check below.
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(watch.wait([&] {
    const std::string icon = first_match(x_tool(x, {"xwininfo", "-tree", "-id", panel}), icon_window);
    if (icon.empty()) return false;
    const std::string geometry = x_tool(x, {"xwininfo", "-id", icon});
    ix = number(geometry, R"(Absolute upper-left X:\s+(-?\d+))");
    iy = number(geometry, R"(Absolute upper-left Y:\s+(-?\d+))");
    iw = number(geometry, R"(Width:\s+(\d+))");
    ih = number(geometry, R"(Height:\s+(\d+))");
    // The icon counts only at 16×16 or larger and once viewable; its id is parsed from the hex
    // text.
    return iw >= 16 && ih >= 16 && watch.viewable(static_cast<xcb_window_t>(std::stoul(icon, nullptr, 16)));
  })) << err() << " icon " << iw << "x" << ih;

  // A click on the icon maps the menu: a popup window of the tray's, larger
  // than any icon.
  static const std::regex menu_window(R"("tavrin-tray-xapp": \("tavrin-tray-xapp" "Tavrin-tray-xapp"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  int mw = 0, mh = 0, mx = 0, my = 0;
  const auto menu_up = [&] {
    const std::string tree = x_tool(x, {"xwininfo", "-root", "-children"});
    for (std::sregex_iterator it(tree.begin(), tree.end(), menu_window), end; it != end; ++it) {
      // The icon window shares this name and class, so only windows larger than 100×100 on both
      // sides count as the menu.
      if (std::stoi((*it)[1]) > 100 && std::stoi((*it)[2]) > 100) {
        mw = std::stoi((*it)[1]), mh = std::stoi((*it)[2]), mx = std::stoi((*it)[3]), my = std::stoi((*it)[4]);
        return true;
      }
    }
    return false;
  };
  // Clicks the icon's centre: an icon at (10, 0) sized 24×24 is clicked at (22, 12).
  x_tool(x, {"xdotool", "mousemove", std::to_string(ix + iw / 2), std::to_string(iy + ih / 2), "click", "1"});
  ASSERT_TRUE(watch.wait(menu_up)) << x_tool(x, {"xwininfo", "-root", "-children"});
  // The menu's top edge is at or below the icon's.
  EXPECT_GE(my, iy);

  if (const char* shot = std::getenv("TAVRIN_TRAY_SHOT")) {
    ::usleep(500'000);  // let the menu draw
    // The crop runs from the screen's origin to 12 pixels past the menu's far corner: a 200×300
    // menu at (5, 32) gives "217x344+0+0".
    const std::string crop = std::to_string(mx + mw + 12) + "x" + std::to_string(my + mh + 12) + "+0+0";
    // ImageMagick's import saves the cropped root window to the path given in TAVRIN_TRAY_SHOT.
    x_tool(x, {"import", "-window", "root", "-crop", crop, "+repage", shot});
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
  EXPECT_EQ(tray->try_wait(), process::Child::State::Running);
}

}  // namespace
}  // namespace tavrin::xapp_tray
