// The panel on a real X server (Xvfb started and stopped by the test), with
// fake systemctl, loginctl and runuser first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tavrin/lock/lock_ui.hpp"
#include "test_util.hpp"

namespace tavrin::lock {
namespace {

using namespace std::chrono_literals;
namespace t = tavrin::lock::testing;

struct Display {
  pid_t pid = -1;
  std::string name;  // ":N"
  std::string auth;
  ~Display() { t::kill_and_reap(pid); }
};

std::string cookie() {
  std::random_device rd;
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    static const char* d = "0123456789abcdef";
    const unsigned b = rd() & 0xFF;
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  return hex;
}

// Whether an X lock file names a running server. A server that was killed
// leaves its lock file and socket behind; Xvfb itself takes such a number
// over, so only a live owner makes a number busy.
bool held_by_live_server(const std::string& lock) {
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid)) return t::exists(lock);  // being written: busy
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Starts Xvfb on a free display with its own authority file.
std::unique_ptr<Display> start_xvfb(const t::TempDir& dir, const std::string& tag,
                                    const std::vector<std::string>& extra,
                                    const std::string& screen = "1920x1200x24") {
  const std::string xvfb = t::which("Xvfb"), xauth = t::which("xauth");
  if (xvfb.empty() || xauth.empty()) return nullptr;
  for (int n = 61; n < 160; ++n) {
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (held_by_live_server(lock)) continue;
    auto d = std::make_unique<Display>();
    d->name = ":" + std::to_string(n);
    d->auth = dir / ("xauth-" + tag);
    if (t::run({xauth, "-f", d->auth, "add", d->name, ".", cookie()}, t::child_env({})).status != 0) return nullptr;
    std::vector<std::string> argv{xvfb, d->name, "-screen", "0", screen, "-nolisten", "tcp", "-auth", d->auth};
    argv.insert(argv.end(), extra.begin(), extra.end());
    d->pid = t::start(argv, t::child_env({}), dir / ("xvfb-" + tag + ".log"));
    if (d->pid < 0) return nullptr;
    // Ready when a client can talk to it; gone when it lost the race for the number.
    for (int i = 0; i < 200; ++i) {
      if (t::wait_exit(d->pid, 0ms)) {
        d->pid = -1;
        break;
      }
      if (t::exists(sock) &&
          t::run({"xdotool", "getdisplaygeometry"}, t::child_env({{"DISPLAY", d->name}, {"XAUTHORITY", d->auth}}))
                  .status == 0) {
        return d;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (d->pid > 0) return nullptr;
  }
  return nullptr;
}

struct Panel {
  pid_t pid = -1;
  std::string log;
  ~Panel() { t::kill_and_reap(pid); }
};

class LivePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (t::which("Xvfb").empty() || t::which("xdotool").empty() || t::which("xauth").empty()) {
      GTEST_SKIP() << "Xvfb, xauth or xdotool is not installed";
    }
    ::mkdir((dir / "bin").c_str(), 0755);
    // Each fake logs its argument list and its environment.
    for (const char* name : {"systemctl", "loginctl", "runuser", "tavrin"}) {
      t::write_file(dir / (std::string("bin/") + name),
                    "#!/bin/sh\n"
                    "echo \"$(basename \"$0\") $*\" >> \"" + dir.path() + "/calls.log\"\n"
                    "env > \"" + dir.path() + "/$(basename \"$0\").env\"\n",
                    0755);
    }
  }

  std::unique_ptr<Panel> start_panel(const Display& d, const std::string& tag, std::map<std::string, std::string> env) {
    env["DISPLAY"] = d.name;
    env["XAUTHORITY"] = d.auth;
    env["TAVRIN_PAUSE_FLAG"] = dir / "run/paused";
    auto p = std::make_unique<Panel>();
    p->log = dir / ("panel-" + tag + ".log");
    p->pid = t::start({TAVRIN_LOCK_EXE}, t::child_env(env, dir / "bin"), p->log);
    return p;
  }

  void xdo(const Display& d, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = t::run(argv, t::child_env({{"DISPLAY", d.name}, {"XAUTHORITY", d.auth}}));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void click(const Display& d, int x, int y) { xdo(d, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
  void type_code(const Display& d, const std::string& code) {
    xdo(d, {"type", "--delay", "30", code});
    xdo(d, {"key", "Return"});
  }

  // The bound of every wait on the panel: only there so a broken panel
  // cannot hang the test, never what a loaded machine takes.
  static constexpr auto kBroken = 120s;
  bool wait_line(const Panel& p, const std::string& text) { return t::wait_for_text(p.log, text, kBroken); }

  t::TempDir dir;
  const std::string kCode = "24681357";
  std::map<std::string, std::string> base_env = {{"TAVRIN_LOCK_CHALLENGE", "K7QX"},
                                                 {"TAVRIN_LOCK_UNLOCK_EXPECT", kCode},
                                                 {"TAVRIN_LOCK_CAN_ASK", "1"},
                                                 {"TAVRIN_LOCK_USER", "nobody"},
                                                 {"TAVRIN_LOCK_UID", "1000"}};
};

// One hint line and the ask button: card 394 high at y 403, ask at y 645 and
// the row at y 713. After the ask: two lines, no ask button, row at y 692.
TEST_F(LivePanel, DryRunClicksKeysAndASecondPanel) {
  auto d = start_xvfb(dir, "a", {});
  ASSERT_TRUE(d) << "could not start Xvfb";
  auto env = base_env;
  env["TAVRIN_LOCK_DRYRUN"] = "1";
  auto p = start_panel(*d, "dry", env);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: up on " + d->name + " (1920x1200), overlay=yes\n")) << t::read_file(p->log);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: probe overlay/button (1160,737) = 0x")) << t::read_file(p->log);
  EXPECT_TRUE(std::regex_search(t::read_file(p->log), std::regex("tavrin-lock: probe overlay/bg \\(8,8\\) = 0x[0-9a-f]{8}\n")));

  click(*d, 960, 669);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: click -> AskMoreTime ([\"runuser\", \"-u\", \"nobody\", \"--\", \"tavrin\", "
                            "\"ask-for-more\", \"30\"]) [dry-run]\n"))
      << t::read_file(p->log);
  click(*d, 960, 669);  // the ask button is gone: the card's body
  click(*d, 960, 716);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: click -> Shutdown ([\"systemctl\", \"poweroff\"]) [dry-run]\n"));
  click(*d, 1160, 716);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: click -> Suspend ([\"systemctl\", \"suspend\"]) [dry-run]\n"));
  click(*d, 760, 716);
  ASSERT_TRUE(wait_line(*p, "exec loginctl terminate-user 1000\"]) [dry-run]\n"));
  EXPECT_EQ(t::count_text(p->log, "AskMoreTime"), 1u);

  // The unlock panel: a wrong code, then the right one.
  xdo(*d, {"key", "ctrl+alt+shift+q"});
  type_code(*d, "11111111");
  type_code(*d, kCode);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: offline unlock accepted [dry-run]\n")) << t::read_file(p->log);
  EXPECT_EQ(t::count_text(p->log, "offline unlock accepted"), 1u);
  EXPECT_FALSE(t::exists(dir / "run/paused"));
  EXPECT_FALSE(t::exists(dir / "calls.log")) << "a dry run started a program";

  // A second panel on the same display cannot take the input.
  auto second = start_panel(*d, "second", env);
  const auto status = t::wait_exit(second->pid, 20s);
  ASSERT_TRUE(status) << t::read_file(second->log);
  second->pid = -1;
  EXPECT_EQ(*status, 1);
  const std::string out = t::read_file(second->log);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_NE(out.find("tavrin-lock: input grab attempt " + std::to_string(i) +
                       "/10 failed (kb=AlreadyGrabbed, ptr=AlreadyGrabbed); retrying\n"),
              std::string::npos)
        << out;
  }
  EXPECT_NE(out.find("tavrin-lock: could not seize keyboard/pointer input after retries (another grab held?)\n"),
            std::string::npos)
      << out;
  // The first panel still holds the screen and takes clicks.
  click(*d, 960, 716);
  EXPECT_TRUE(t::wait_for_text(p->log, "Shutdown", kBroken));
  EXPECT_TRUE(t::wait_for_text(p->log, "[dry-run]\ntavrin-lock: click -> Shutdown", kBroken));
}

TEST_F(LivePanel, CorrectCodeWritesThePauseFlagAndTheChildGetsNoSecret) {
  auto d = start_xvfb(dir, "b", {});
  ASSERT_TRUE(d) << "could not start Xvfb";
  auto p = start_panel(*d, "live", base_env);
  // The probes come after the grab and the first drawing.
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: probe overlay/button")) << t::read_file(p->log);

  xdo(*d, {"key", "ctrl+alt+shift+q"});
  type_code(*d, "11111111");
  xdo(*d, {"key", "Escape"});
  // The click is handled after the keys before it: once its line is there,
  // the wrong code has been checked.
  click(*d, 960, 669);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: click -> AskMoreTime ([\"runuser\", \"-u\", \"nobody\", \"--\", \"tavrin\", "
                            "\"ask-for-more\", \"30\"])\n"))
      << t::read_file(p->log);
  EXPECT_FALSE(t::exists(dir / "run/paused"));
  ASSERT_TRUE(t::wait_for_text(dir / "calls.log", "runuser -u nobody -- tavrin ask-for-more 30\n", kBroken));
  ASSERT_TRUE(t::wait_for_text(dir / "runuser.env", "PATH=", kBroken));
  const std::string child_env = t::read_file(dir / "runuser.env");
  EXPECT_EQ(child_env.find(kCode), std::string::npos) << child_env;
  EXPECT_EQ(child_env.find("TAVRIN_"), std::string::npos) << child_env;
  EXPECT_EQ(child_env.find("XAUTHORITY"), std::string::npos) << child_env;

  xdo(*d, {"key", "ctrl+alt+shift+q"});
  type_code(*d, kCode);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: enforcement paused (" + (dir / "run/paused") + ")\n")) << t::read_file(p->log);
  EXPECT_EQ(t::read_file(dir / "run/paused"), "paused\n");
}

// The ask waits for the client's status without holding up the panel: with
// no `tavrin` installed (runuser exits 127) the button stays and asks again;
// once the client answers 0 the ask is said to be sent and the button goes.
TEST_F(LivePanel, AnAskIsSaidToBeSentOnlyWhenTheClientSentIt) {
  auto d = start_xvfb(dir, "ask", {});
  ASSERT_TRUE(d) << "could not start Xvfb";
  // The fake waits until the test lets it end, with the status it is given.
  const std::string go = dir / "go";
  t::write_file(dir / "bin/runuser",
                "#!/bin/sh\n"
                "echo \"runuser $*\" >> \"" + dir.path() + "/calls.log\"\n"
                "while [ ! -f \"" + go + "\" ]; do sleep 0.05; done\n"
                "s=$(cat \"" + go + "\"); rm -f \"" + go + "\"; exit \"$s\"\n",
                0755);
  auto p = start_panel(*d, "ask", base_env);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: probe overlay/button")) << t::read_file(p->log);
  const auto press = [&](std::size_t lines, bool with_ask, std::size_t index) {
    const auto b = lock_ui::button_layout(1920, 1200, lines, with_ask).at(index);
    click(*d, b.x + b.width / 2, b.y + b.height / 2);
  };
  const auto asks = [&] { return t::count_text(p->log, "click -> AskMoreTime"); };
  const auto shot = [&](const char* name) {
    const char* dir_out = std::getenv("TAVRIN_LOCK_SHOT_DIR");
    if (!dir_out) return;
    std::this_thread::sleep_for(500ms);
    (void)t::run({"import", "-display", d->name, "-window", "root", std::string(dir_out) + "/" + name},
                 t::child_env({{"DISPLAY", d->name}, {"XAUTHORITY", d->auth}}));
  };

  press(1, true, 0);  // the hint line; the ask button first
  ASSERT_TRUE(t::wait_for_text(dir / "calls.log", "runuser -u nobody -- tavrin ask-for-more 30\n", kBroken));
  shot("panel-asking.png");
  // While the client runs the panel still takes input, and offers no second ask.
  xdo(*d, {"key", "ctrl+alt+shift+q"});
  xdo(*d, {"key", "Escape"});
  press(2, false, 1);  // "Shut down" under the hint and "Sending your ask…"
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: click -> Shutdown")) << t::read_file(p->log);
  EXPECT_EQ(asks(), 1u);
  EXPECT_EQ(t::read_file(p->log).find("tavrin-lock: ask "), std::string::npos) << t::read_file(p->log);

  t::write_file(go, "127");
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: ask not sent (exit status 127)\n")) << t::read_file(p->log);
  shot("panel-ask-failed.png");
  // The failure line under the hint, and the ask button back.
  press(2, true, 0);
  for (int i = 0; i < 200 && asks() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(asks(), 2u) << t::read_file(p->log);
  for (int i = 0; i < 200 && t::count_text(dir / "calls.log", "runuser -u nobody") < 2; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(t::count_text(dir / "calls.log", "runuser -u nobody"), 2u) << t::read_file(dir / "calls.log");
  t::write_file(go, "0");
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: ask sent\n")) << t::read_file(p->log);
  shot("panel-ask-sent.png");
  // The button is gone for good: where it was is the card's body.
  press(2, true, 0);
  press(2, false, 1);
  ASSERT_TRUE(t::wait_for_text(p->log, "ask sent\ntavrin-lock: click -> Shutdown", kBroken)) << t::read_file(p->log);
  EXPECT_EQ(asks(), 2u) << t::read_file(p->log);
}

TEST_F(LivePanel, WorksWithoutComposite) {
  auto d = start_xvfb(dir, "c", {"-extension", "Composite"});
  ASSERT_TRUE(d) << "could not start Xvfb";
  auto p = start_panel(*d, "nocomp", {{"TAVRIN_LOCK_DRYRUN", "1"}});
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: up on " + d->name + " (1920x1200), overlay=no\n")) << t::read_file(p->log);
  // One hint line, no ask button: card 326 high at y 437, row at y 679.
  // Nothing is printed once the input is taken, so click until it answers.
  const std::string line = "tavrin-lock: click -> Shutdown ([\"systemctl\", \"poweroff\"]) [dry-run]\n";
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + kBroken;
       !answered && std::chrono::steady_clock::now() < until;) {
    click(*d, 960, 703);
    answered = t::wait_for_text(p->log, line, 300ms);
  }
  ASSERT_TRUE(answered) << t::read_file(p->log);
  // Without a code the chord shows the administrator notice.
  xdo(*d, {"key", "ctrl+alt+shift+q"});
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: device-only recovery notice shown [dry-run]\n"));
  xdo(*d, {"key", "Escape"});
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: device-only recovery notice dismissed [dry-run]\n"));
  EXPECT_EQ(t::read_file(p->log).find("probe"), std::string::npos);
}

// 16 bits per pixel: the snapshot is dropped and every upload is refused with
// an error event, which the panel logs and survives.
TEST_F(LivePanel, SurvivesAScreenOfAnotherPixelFormat) {
  auto d16 = start_xvfb(dir, "16", {}, "800x600x16");
  ASSERT_TRUE(d16) << "could not start Xvfb";
  auto p = start_panel(*d16, "16", {{"TAVRIN_LOCK_DRYRUN", "1"}});
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: up on " + d16->name + " (800x600), overlay=yes\n")) << t::read_file(p->log);
  ASSERT_TRUE(wait_line(*p, "tavrin-lock: X error Length (opcode 72.0)\n")) << t::read_file(p->log);
  // Card 326 high at (60, 137); the row at y 379.
  const std::string line = "tavrin-lock: click -> Shutdown ([\"systemctl\", \"poweroff\"]) [dry-run]\n";
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + kBroken;
       !answered && std::chrono::steady_clock::now() < until;) {
    click(*d16, 400, 403);
    answered = t::wait_for_text(p->log, line, 300ms);
  }
  EXPECT_TRUE(answered) << t::read_file(p->log);
  EXPECT_FALSE(t::wait_exit(p->pid, 0ms));
}

}  // namespace
}  // namespace tavrin::lock
