// The real program under a private Xvfb: window shapes, the page bridge,
// Escape in popup mode and the environment its web engine starts with.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::console {
namespace {

namespace process = sys::process;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A missing or unreadable file gives an empty string, so callers can poll for a file that does not
// exist yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 100 ms until the limit passes, then checks one final time. A condition that becomes
// true right at the deadline still counts as ready.
template <class F>
bool wait_for(F&& ready, std::chrono::seconds limit = 40s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

class Host : public ::testing::Test {
 protected:
  // Xvfb picks a free display and writes its number to fd 3, which the shell sends to the display
  // file. SetUp waits up to 20 s for that line to end with a newline.
  void SetUp() override {
    std::filesystem::create_directories(root_.dir() / "root/etc/tavrin/limits.d");
    root_.write("root/etc/passwd", "anna:x:1000:1000::/home/anna:/bin/bash\n");
    auto fd_file = (root_.dir() / "display").string();
    process::Command x;
    x.program = "sh";
    // The file path goes in as $0, not into the script text, so the shell never parses it.
    x.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>\"$0\"", fd_file};
    auto child = runner_.spawn(x);
    ASSERT_TRUE(child) << child.error().to_string();
    xvfb_ = std::move(*child);
    ASSERT_TRUE(wait_for([&] { return slurp(fd_file).find('\n') != std::string::npos; }, 20s));
    // For example, a file holding "99\n" gives ":99".
    display_ = ":" + std::string(primitives::text::trim(slurp(fd_file)));
  }
  void TearDown() override {
    // The console is killed before its X server.
    if (console_) console_->kill();
    if (xvfb_) xvfb_->kill();
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // TAVRIN_CONSOLE_ROOT points the program at the root/ tree that SetUp filled in. HOME and
    // XDG_RUNTIME_DIR stay inside the temp directory.
    std::vector<std::string> e{"DISPLAY=" + display_, "PATH=/usr/bin:/bin", "HOME=" + root_.dir().string(),
                               "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "TAVRIN_CONSOLE_DEBUG=1",
                               "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                               "TAVRIN_CONSOLE_ROOT=" + (root_.dir() / "root").string(),
                               "XDG_RUNTIME_DIR=" + root_.dir().string(), "USER=anna"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  void start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    process::Command c;
    c.program = "sh";
    // The shell sends stderr to the file named in TAVRIN_TEST_ERR, then execs the binary with the
    // given arguments.
    c.args = {"-c", "exec \"$0\" \"$@\" 2>\"$TAVRIN_TEST_ERR\"", TAVRIN_CONSOLE_BIN};
    c.args.insert(c.args.end(), args.begin(), args.end());
    extra_env.push_back("TAVRIN_TEST_ERR=" + err_file().string());
    c.env = env(extra_env);
    auto child = runner_.spawn(c);
    ASSERT_TRUE(child) << child.error().to_string();
    console_ = std::move(*child);
    // Returns only after a "[status]" line appears in that log, or fails after 40 s.
    ASSERT_TRUE(wait_for([&] { return slurp(err_file()).find("[status]") != std::string::npos; }))
        << slurp(err_file());
  }

  std::filesystem::path err_file() const { return root_.dir() / "console.err"; }

  // Runs an X client on the private display and returns its stdout. A failed run gives an empty
  // string.
  std::string x(std::vector<std::string> argv) const {
    process::Command c;
    c.program = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    c.env = env();
    auto r = runner_.run(c);
    return r ? r->out : std::string();
  }

  // The web engine's processes are the console's children.
  std::vector<std::string> children_environ() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto stat = slurp(e.path() / "stat");
      // The fields are read after the last ')' because the command name inside the parentheses may
      // contain spaces or ')'. The state and then the parent pid follow it.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // Only direct children of the console count, not deeper descendants.
      if (ppid == console_->pid()) out.push_back(slurp(e.path() / "environ"));
    }
    return out;
  }

  void expect_child_env(const std::string& assignment) {
    // The needle is wrapped in NUL bytes and each environ block gets a NUL in front. A hit must
    // then be a whole entry: the first entry can match, but "X=1" will not match inside "X=10".
    std::string needle = std::string(1, '\0') + assignment + std::string(1, '\0');
    EXPECT_TRUE(wait_for(
        [&] {
          for (auto env : children_environ())
            if (("\0"s + env).find(needle) != std::string::npos) return true;
          return false;
        },
        10s));
  }

  testing::TempRoot root_;
  process::RealProcessRunner runner_;
  std::unique_ptr<process::Child> xvfb_, console_;
  std::string display_;
};

TEST_F(Host, NormalWindowRunsTheBridgeAndAnswersEveryMessage) {
  start({});
  auto err = slurp(err_file());
  EXPECT_NE(err.find("[ipc] {\"cmd\":\"refresh\"}\n"), std::string::npos) << err;
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  // Each logged "[ipc] " message must be answered by one "[status] " line.
  EXPECT_EQ(count("[status] "), count("[ipc] ")) << err;
  auto info = x({"xwininfo", "-name", "Tavrin"});
  EXPECT_NE(info.find("Width: 1000\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700\n"), std::string::npos) << info;
  auto hints = x({"xprop", "-name", "Tavrin", "WM_NORMAL_HINTS", "_NET_WM_STATE"});
  EXPECT_NE(hints.find("minimum size: 720 by 560"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;
  // When the variable is not preset, it reaches the engine's processes set to 1.
  expect_child_env("WEBKIT_DISABLE_DMABUF_RENDERER=1");
}

TEST_F(Host, PopupIsTallAndOnTopAndEscapeCloses) {
  // Giving --popup twice is still accepted.
  start({"--popup", "--popup"});
  auto info = x({"xwininfo", "-name", "Tavrin"});
  EXPECT_NE(info.find("Width: 430\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860\n"), std::string::npos) << info;
  auto hints = x({"xprop", "-name", "Tavrin", "WM_NORMAL_HINTS", "_NET_WM_STATE"});
  EXPECT_NE(hints.find("minimum size: 360 by 480"), std::string::npos) << hints;
  EXPECT_NE(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;

  // The click focuses the window so that it receives the Escape key.
  x({"xdotool", "mousemove", "200", "300", "click", "1", "key", "Escape"});
  ASSERT_TRUE(wait_for([&] { return console_->try_wait() == process::Child::State::Exited; }, 20s))
      << slurp(err_file());
  EXPECT_EQ(console_->exit_status(), process::ExitStatus::exited(0));
  EXPECT_NE(slurp(err_file()).find("[ipc] {\"cmd\":\"close\"}"), std::string::npos);
}

// "--popup" is matched exactly: any other word, another case of it too, is
// refused before a window opens.
TEST_F(Host, OtherWordsAreRefusedAndAPresetRendererValueStays) {
  // A good --popup after the bad word does not save the run: it exits with status 2 and prints the
  // usage text.
  for (const char* word : {"--POPUP", "--other"}) {
    process::Command c;
    c.program = TAVRIN_CONSOLE_BIN;
    c.args = {word, "--popup"};
    c.env = env();
    c.deadline = 20s;
    auto r = runner_.run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, process::ExitStatus::exited(2)) << word;
    EXPECT_EQ(r->err, "tavrin-console: unknown option " + std::string(word) +
                          "\nusage: tavrin-console [--popup]  (--popup: the narrow window the tray opens)\n");
    // No Tavrin window appeared for the refused word.
    EXPECT_EQ(x({"xwininfo", "-name", "Tavrin"}), "") << word;
  }
  start({}, {"WEBKIT_DISABLE_DMABUF_RENDERER=0"});
  auto info = x({"xwininfo", "-name", "Tavrin"});
  EXPECT_NE(info.find("Width: 1000\n"), std::string::npos) << info;
  // A value the caller set stays as it is.
  expect_child_env("WEBKIT_DISABLE_DMABUF_RENDERER=0");
}

}  // namespace
}  // namespace tavrin::console
