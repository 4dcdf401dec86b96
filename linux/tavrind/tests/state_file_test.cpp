/*
 * Tests of publishing a child's state as a JSON file: `publish` writes a `PublishedState` to
 * "<dir>/<user>.json", making missing directories, and `state_dir` reads TAVRIN_STATE_DIR on each
 * call, falling back to /run/tavrin/state when it is unset or empty. The tests pin the exact
 * bytes, the file and directory modes under any umask, and what failure leaves behind.
 */
#include "tavrind/policy/state_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "scoped_env.hpp"
#include "sys_temp_dir.hpp"

namespace tavrind::policy::state_file {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
namespace fs = std::filesystem;

using tavrind::testing::ScopedEnv;

// Fields left unset show up in the expected JSON with their defaults: extension_seconds 0, locked
// and offline false, budget_week_seconds -1.
PublishedState fixture() {
  PublishedState s;
  s.user = "alice";
  s.at = 1741165200;
  s.time_left.effective_seconds = 1200;
  s.time_left.schedule_seconds = 36000;
  s.time_left.budget_seconds = 1200;
  s.time_left.used_today_seconds = 2400;
  s.time_left.budget_day_seconds = 1200;
  s.local_adjust_minutes = -10;
  s.paired = false;
  return s;
}

TEST(StateFileTest, WritesTheFixtureByteForByteWithMode0644) {
  TempDir t;
  // Under umask 077 a 0644 file can only come from publish setting the mode itself.
  const ::mode_t old = ::umask(077);
  publish(fixture(), (t / "s").string());
  ::umask(old);
  EXPECT_EQ(slurp(t / "s/alice.json"),
            R"({"v":1,"user":"alice","at":1741165200,"timeLeft":{"effective_seconds":1200,"schedule_seconds":36000,)"
            R"("budget_seconds":1200,"extension_seconds":0,"locked":false,"offline":false,"used_today_seconds":2400,)"
            R"("budget_day_seconds":1200,"budget_week_seconds":-1},"localAdjustMinutes":-10,"paired":false})");
  EXPECT_EQ(mode_of(t / "s/alice.json"), 0644u);
  // A single entry means no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "s"), fs::directory_iterator{}), 1);
}

TEST(StateFileTest, DirectoriesMadeOnTheWayAre0755WhateverTheUmask) {
  // Mask 0077 alone would give 0700 directories, so 0755 shows publish sets their modes itself.
  for (::mode_t mask : {0000, 0022, 0077}) {
    TempDir t;
    const ::mode_t old = ::umask(mask);
    publish(fixture(), (t / "run/tavrin/state").string());
    ::umask(old);
    for (const char* dir : {"run", "run/tavrin", "run/tavrin/state"}) EXPECT_EQ(mode_of(t / dir), 0755u) << dir << " " << mask;
    EXPECT_EQ(mode_of(t / "run/tavrin/state/alice.json"), 0644u) << mask;
  }
}

TEST(StateFileTest, DirectoryComesFromTheEnvironmentEachCall) {
  {
    ScopedEnv unset("TAVRIN_STATE_DIR", nullptr);
    EXPECT_EQ(state_dir(), "/run/tavrin/state");
  }
  {
    ScopedEnv empty("TAVRIN_STATE_DIR", "");
    EXPECT_EQ(state_dir(), "/run/tavrin/state");
  }
  TempDir t;
  // The trailing slash is kept by state_dir, and both levels are created by publish.
  const std::string dir = (t / "made/here/").string();
  ScopedEnv set("TAVRIN_STATE_DIR", dir.c_str());
  EXPECT_EQ(state_dir(), dir);
  publish(fixture());
  EXPECT_TRUE(fs::is_regular_file(t / "made/here/alice.json"));
}

TEST(StateFileTest, FailuresLeaveNoFileAndNothingWrittenThroughLinks) {
  TempDir t;
  // A regular file where a directory is expected makes both publishes below fail, silently and
  // without touching it.
  spit(t / "blocker", "x");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  publish(fixture(), (t / "blocker/sub").string());
  publish(fixture(), (t / "blocker").string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slurp(t / "blocker"), "x");

  // A link planted at the temporary name is never followed; the old file stays.
  fs::create_directory(t / "s");
  spit(t / "victim", "keep");
  spit(t / "s/alice.json", "old");
  // A symlink at the temporary name: writing through it would overwrite the victim.
  fs::create_symlink(t / "victim", t / "s/alice.json.tmp");
  publish(fixture(), (t / "s").string());
  EXPECT_EQ(slurp(t / "victim"), "keep");
  EXPECT_EQ(slurp(t / "s/alice.json"), "old");
}

}  // namespace
}  // namespace tavrind::policy::state_file
