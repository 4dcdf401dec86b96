// tavrin-tray as a program: the hand-off to the XApp tray. Both buses point
// at nothing, so the tray falls back to notifications only and runs on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, which wait_for_err counts as zero lines.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  sys::testing::TempDir dir;
  std::filesystem::path bin = dir / "bin";

  void SetUp() override { std::filesystem::create_directory(bin); }

  // The fake writes its own pid ($$), its argument count ($#) and XDG_CURRENT_DESKTOP to xapp.log.
  // chmod makes it executable so a PATH lookup finds it.
  void fake_xapp() {
    std::ofstream(bin / "tavrin-tray-xapp") << "#!/bin/sh\necho \"$$ $# ${XDG_CURRENT_DESKTOP}\" > " +
                                                    (dir / "xapp.log").string() + "\nexit 0\n";
    ::chmod((bin / "tavrin-tray-xapp").c_str(), 0755);
  }

  // Starts the tray with its standard error in err.log; returns the child.
  std::unique_ptr<sys::process::Child> start(std::vector<std::string> extra_env) {
    // bin comes first in PATH so the fake shell is found, and both bus addresses name sockets that
    // are never created, so neither bus connects.
    std::vector<std::string> env{"PATH=" + bin.string() + ":/usr/bin:/bin",
                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-system").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    sys::process::Command cmd;
    cmd.program = "/bin/sh";
    // exec makes the tray replace the shell, keeping the child's pid, which
    // CinnamonHandsOverInTheSameProcess compares with the pid the fake logged.
    cmd.args = {"-c", std::string("exec ") + TAVRIN_TRAY_BIN + " 2>" + (dir / "err.log").string()};
    cmd.env = env;
    cmd.out = sys::process::Stdio::Null;
    auto c = sys::process::RealProcessRunner().spawn(cmd);
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }

  // Polls up to 500 times at 20 ms, about ten seconds, until err.log has the requested number of
  // lines, and then returns whatever is there.
  std::string wait_for_err(std::size_t lines) {
    for (int i = 0; i < 500; ++i) {
      auto text = read(dir / "err.log");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(20ms);
    }
    return read(dir / "err.log");
  }
};

TEST_F(ProgramTest, CinnamonWithoutTheXAppTraySaysSoAndRunsTheGenericTray) {
  auto tray = start({"XDG_CURRENT_DESKTOP=X-Cinnamon"});
  auto err = wait_for_err(2);
  // The first line must be exactly the fallback message. The no-tray line may come later.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "tavrin-tray: no Mint shell to hand over to (No such file or directory); using the generic tray\n");
  EXPECT_NE(err.find("tavrin-tray: no tray on this desktop ("), std::string::npos) << err;
  EXPECT_EQ(tray->try_wait(), sys::process::Child::State::Running);
  tray->kill();
}

TEST_F(ProgramTest, CinnamonHandsOverInTheSameProcess) {
  fake_xapp();
  auto tray = start({"XDG_CURRENT_DESKTOP=X-Cinnamon"});
  // Waits up to about ten seconds for the handed-over process to exit. The log must show the
  // tray's own pid, no arguments and the desktop name passed through.
  for (int i = 0; i < 500 && tray->try_wait() == sys::process::Child::State::Running; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(tray->try_wait(), sys::process::Child::State::Exited);
  EXPECT_EQ(read(dir / "xapp.log"), std::to_string(tray->pid()) + " 0 X-Cinnamon\n");
  EXPECT_EQ(read(dir / "err.log"), "");
}

TEST_F(ProgramTest, AnEmptyNoHandoffVariableKeepsTheGenericTray) {
  fake_xapp();
  // The variable is set but empty, and that alone stops the hand-off; the fake never runs, so
  // xapp.log must not exist.
  auto tray = start({"XDG_CURRENT_DESKTOP=X-Cinnamon", "TAVRIN_TRAY_NO_HANDOFF="});
  auto err = wait_for_err(1);
  EXPECT_EQ(err.find("Mint shell"), std::string::npos) << err;
  EXPECT_NE(err.find("no tray on this desktop"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "xapp.log"));
  tray->kill();
}

}  // namespace
