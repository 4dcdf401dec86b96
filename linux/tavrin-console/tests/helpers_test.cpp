// Commands against real programs: a fake pkexec first on PATH maps
// /usr/sbin/<helper> to a fake helper beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::console {
namespace {

namespace process = sys::process;
namespace json = primitives::json;

class Helpers : public ::testing::Test {
 protected:
  Helpers() : runner_(make_env()) {
    std::filesystem::create_directories(root_.dir() / "limits.d");
    root_.write("passwd", "anna:x:1000:1000::/home/anna:/bin/bash\n");
    fake("pkexec",
         "[ \"$1\" = env ] && shift\n"
         "while case \"$1\" in *=*) true;; *) false;; esac; do export \"$1\"; shift; done\n"
         "prog=\"$FAKE_SBIN/$(basename \"$1\")\"; shift\n"
         "exec \"$prog\" \"$@\"\n");
  }

  std::vector<std::string> make_env() {
    auto env = process::env_with_path_first(bin().string());
    env.push_back("FAKE_SBIN=" + bin().string());
    return env;
  }
  std::filesystem::path bin() const { return root_.dir() / "bin"; }
  void fake(const std::string& name, const std::string& body) {
    root_.write("bin/" + name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
  }
  Context ctx() { return Context{runner_, env_, wall_, mono_, invite_, root_.paths()}; }

  testing::TempRoot root_;
  process::RealProcessRunner runner_;
  testing::FakeEnvironment env_;
  testing::FakeWall wall_;
  testing::FakeMono mono_;
  InviteState invite_;
};

TEST_F(Helpers, RefreshIsAnsweredWhileAPasswordPromptIsOpen) {
  fake("tavrin-setup", "sleep 5\n");
  std::atomic<bool> setup_done = false;
  testing::RecordingSink setup_sink;
  std::thread setup([&] {
    handle_command(ctx(), R"({"cmd":"setup","user":"anna"})", setup_sink);
    setup_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"refresh"})", sink);
  EXPECT_FALSE(setup_done);
  ASSERT_EQ(sink.events.size(), 1u);
  setup.join();
  ASSERT_EQ(setup_sink.events.size(), 2u);
  EXPECT_EQ(setup_sink.events[0], toast_script("Tavrin is set up.", "ok"));
}

TEST_F(Helpers, InvalidUtf8FromAHelperShowsAsReplacement) {
  fake("tavrin-time", "printf 'Added \\377 minutes.\\n'\n");
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"adjust","user":"anna","minutes":5})", sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], toast_script("Added \xEF\xBF\xBD minutes.", "ok"));
}

TEST_F(Helpers, InviteShowsItsPicture) {
  root_.write("pair-token.json", "{}");
  fake("tavrin-pair-invite", "echo 'tavrin://pair?k=1'\n");
  fake("qrencode", "echo '<?xml version=\"1.0\"?>'; echo \"<svg>$8</svg>\"\n");
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"invite"})", sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], toast_script("Scan this with your phone.", "ok"));
  auto& s = sink.events[1];
  auto snap = json::parse_value(s.substr(16, s.size() - 18));
  ASSERT_TRUE(snap) << s;
  EXPECT_EQ((*snap)["invited"], true);
  EXPECT_EQ((*snap)["secsLeft"], 600);
  EXPECT_EQ((*snap)["qr"], "<svg>tavrin://pair?k=1</svg>\n");
}

}  // namespace
}  // namespace tavrin::console
