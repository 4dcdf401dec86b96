// Every installed program, run as built, with nothing around it: no display,
// no bus address, no PATH, only HOME in a fresh directory. Asked for help it
// prints its usage and ends with 0; given a word it does not take it refuses
// with 2. Either way it ends before it looks for a display, a bus or a file,
// which shows here as not failing on their absence and not writing into
// HOME.
//
// Run as root, the programs run as an unprivileged account: a program that
// went on regardless must meet the machine's files without the rights to
// change them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;

struct Program {
  const char* name;
  const char* path;
};

constexpr Program kPrograms[] = {
    {"tavrind", TAVRIND_EXE},
    {"tavrin-lock", TAVRIN_LOCK_EXE},
    {"tavrin-console", TAVRIN_CONSOLE_EXE},
    {"tavrin-tray", TAVRIN_TRAY_EXE},
    {"tavrin-tray-xapp", TAVRIN_TRAY_XAPP_EXE},
    {"tavrin-settings", TAVRIN_SETTINGS_EXE},
    {"tavrin-recovery", TAVRIN_RECOVERY_EXE},
    {"tavrin-time", TAVRIN_TIME_EXE},
    {"tavrin-pair", TAVRIN_PAIR_EXE},
    {"tavrin-pair-invite", TAVRIN_PAIR_INVITE_EXE},
    {"tavrin-device-code", TAVRIN_DEVICE_CODE_EXE},
    {"tavrin-learn", TAVRIN_LEARN_EXE},
};

constexpr uid_t kNobody = 65534;

class CommandLines : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(home_.path(), fs::perms::all); }

  process::Output run(const Program& p, std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = p.path;
    cmd.args = std::move(args);
    cmd.env = std::vector<std::string>{"HOME=" + home_.path().string()};
    cmd.deadline = std::chrono::seconds(20);
    if (::geteuid() == 0) cmd.as_account = process::Account{kNobody, kNobody};
    auto r = runner_.run(cmd);
    if (!r) ADD_FAILURE() << p.name << ": cannot start " << p.path;
    return r ? *r : process::Output{};
  }

  bool home_untouched() const { return fs::is_empty(home_.path()); }

  tavrin::sys::testing::TempDir home_;
  process::RealProcessRunner runner_;
};

// Each program, each way of asking: exactly its usage, on the stream the
// request calls for, with the status it calls for, and nothing written.
TEST_F(CommandLines, HelpAnswersAndAnUnknownOptionIsRefusedBeforeAnythingElse) {
  struct Ask {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
    // The line before the usage on standard error; empty: none.
    std::string why;
  };
  const Ask asks[] = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--bogus"}, 2, false, ": unknown option --bogus\n"},
      // The word is echoed on one line, its controls escaped.
      {{"--bo\ngus\x1b[0m\xff"}, 2, false, ": unknown option --bo\\ngus\\u{1b}[0m\\xff\n"},
      // Asking for help wins over a word the program would refuse.
      {{"--bogus", "-h"}, 0, true, ""},
  };
  for (const auto& p : kPrograms) {
    const std::string usage = std::string("usage: ") + p.name;
    for (const auto& a : asks) {
      const auto r = run(p, a.args);
      const std::string what = std::string(p.name) + " " + a.args.front();
      EXPECT_FALSE(r.timed_out) << what;
      EXPECT_EQ(r.status.code(), a.status) << what << ": " << r.err;
      const std::string& shown = a.usage_on_stdout ? r.out : r.err;
      const std::string& other = a.usage_on_stdout ? r.err : r.out;
      const std::string lead = a.why.empty() ? "" : p.name + a.why;
      EXPECT_TRUE(shown.starts_with(lead + usage)) << what << ": " << shown;
      EXPECT_TRUE(shown.ends_with('\n')) << what;
      EXPECT_EQ(other, "") << what;
      // No service unit ships, so none is named as the one that runs it.
      EXPECT_EQ(shown.find(".service"), std::string::npos) << what << ": " << shown;
    }
  }
  EXPECT_TRUE(home_untouched());
}

// Words after the ones a program takes are refused too; where a program
// takes words, they are still taken.
TEST_F(CommandLines, StrayWordsAreRefused) {
  for (const auto& p : kPrograms) {
    const std::string_view name = p.name;
    std::vector<std::string> args = {"extra"};
    // The lock panel takes any number of words; a dashed one is refused.
    if (name == "tavrin-lock") args = {"Title", "-extra"};
    if (name == "tavrin-learn") args = {"maths", "extra"};
    if (name == "tavrin-time") args = {"--user", "kid", "--minutes", "-35", "extra"};
    if (name == "tavrin-settings") args = {"--set", "kid", "--weekend-wake", "09:00"};
    const auto r = run(p, args);
    EXPECT_EQ(r.status.code(), 2) << name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(std::string(name) + ": ")) << name << ": " << r.err;
    EXPECT_NE(r.err.find("\nusage: " + std::string(name)), std::string::npos) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
  }
  EXPECT_TRUE(home_untouched());
}

// The lock panel's words are its title and detail: a dashed word is refused
// as an option unless it follows "--"; the text it takes goes on to the
// display and, without one, ends as a panel does.
TEST_F(CommandLines, TheLockPanelTakesDashedWordsOnlyAfterDoubleDash) {
  const Program& lock = kPrograms[1];
  ASSERT_STREQ(lock.name, "tavrin-lock");
  for (const auto& help : {"--help", "-h"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{help}, std::vector<std::string>{"Title", "Detail", help}}) {
      const auto r = run(lock, args);
      EXPECT_EQ(r.status.code(), 0) << help;
      EXPECT_TRUE(r.out.starts_with("usage: tavrin-lock [title [detail]]")) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"Title", "-x"}}) {
    const auto r = run(lock, args);
    EXPECT_EQ(r.status.code(), 2) << args.back();
    EXPECT_TRUE(r.err.starts_with("tavrin-lock: unknown option " + args.back() + "\nusage: tavrin-lock"))
        << r.err;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"Title", "Detail"},
                                               std::vector<std::string>{"--", "--bogus", "-x"},
                                               std::vector<std::string>{"Title", "--", "--help"}}) {
    const auto r = run(lock, args);
    EXPECT_EQ(r.status.code(), 1) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(home_untouched());
}

}  // namespace
