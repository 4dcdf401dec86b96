#include <gtest/gtest.h>

#include "sys_temp_dir.hpp"
#include "tavrind/runtime/usage_files.hpp"
#include "tavrind/version.hpp"

namespace tavrind {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
namespace fs = std::filesystem;

TEST(VersionCodeTest, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"0.7.6", 706},          {"1.2.3", 10203},       {"2", 20000},          {"1.2", 10200},
      {"1.150.7", 19907},      {"1.2.300", 10299},     {"0.7.6-rc1", 706},    {"0.7.6+build5", 706},
      {" 1 . 2 . 3 ", 10203},  {"1.2.3-x.y.z.w", 10203},
      {"1.2.3.4", std::nullopt}, {"1..3", std::nullopt}, {"1.2.", std::nullopt}, {"a.b.c", std::nullopt},
      {"", std::nullopt},      {"+1.2.3", std::nullopt}, {"1.-2", std::nullopt}, {"1.2.3 4", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"18446744073709551615", std::nullopt},
      {"1844674407370955.16.15", 18446744073709551615ull}, {"1844674407370955.16.16", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version::parse_version_code(text), want) << '"' << text << '"';
  EXPECT_EQ(version::version_code(), 706u);
}

TEST(UsageFilesTest, SaveCreatesPrivateFileAndLoadReadsItBack) {
  TempDir t;
  const fs::path dir = t / "var/children";
  EXPECT_EQ(runtime::usage_path(1001), fs::path("/var/lib/tavrin/children/1001.usage.json"));
  EXPECT_EQ(runtime::load_child_usage(1001, dir), std::nullopt);
  runtime::LedgerFiles files(dir);
  const ::mode_t old = ::umask(0);
  files.save_usage(1001, R"({"tz":"UTC"})");
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "1001.usage.json"), 0600u);
  EXPECT_EQ(runtime::load_child_usage(1001, dir), R"({"tz":"UTC"})");
  EXPECT_EQ(runtime::usage_loader(dir)(1001), R"({"tz":"UTC"})");
  files.save_usage(1001, "second");
  EXPECT_EQ(slurp(dir / "1001.usage.json"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

  spit(dir / "1002.usage.json", "\xff\xfe");
  EXPECT_EQ(runtime::load_child_usage(1002, dir), std::nullopt);
}

TEST(UsageFilesTest, TheExtensionLedgerHasAPrivateFileOfItsOwnBesideTheUsageFile) {
  TempDir t;
  const fs::path dir = t / "var/children";
  EXPECT_EQ(runtime::extension_path(1001), fs::path("/var/lib/tavrin/children/1001.extension.json"));
  EXPECT_EQ(runtime::extension_loader(dir)(1001), std::nullopt);
  runtime::LedgerFiles files(dir);
  const ::mode_t old = ::umask(0);
  files.save_usage(1001, "usage");
  files.save_extension(1001, "extension");
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "1001.extension.json"), 0600u);
  EXPECT_EQ(runtime::extension_loader(dir)(1001), "extension");
  EXPECT_EQ(runtime::usage_loader(dir)(1001), "usage");
  files.save_extension(1001, "second");
  EXPECT_EQ(runtime::load_child_extension(1001, dir), "second");
  EXPECT_EQ(runtime::load_child_usage(1001, dir), "usage");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);
}

TEST(UsageFilesTest, StartUpRemovesTheWritesLeftoverTemporaryFilesOnly) {
  TempDir t;
  struct Row {
    const char* name;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"1001.usage.json.tmp", true},  {"1001.extension.json.tmp", true}, {"0.usage.json.tmp", true},
      {"1001.usage.json", false},     {"1001.extension.json", false},    {"01.usage.json.tmp", false},
      {"x.usage.json.tmp", false},    {".usage.json.tmp", false},        {"1001.ledger.json.tmp", false},
      {"4294967296.usage.json.tmp", false},
  };
  for (const auto& r : rows) spit(t / r.name, "x");
  fs::create_directories(t / "1002.usage.json.tmp.d");
  runtime::remove_leftover_ledger_tmps(t.path());
  for (const auto& r : rows) EXPECT_EQ(fs::exists(t / r.name), !r.removed) << r.name;
  EXPECT_TRUE(fs::exists(t / "1002.usage.json.tmp.d"));
  runtime::remove_leftover_ledger_tmps(t / "missing");  // no directory yet: nothing to do
}

TEST(UsageFilesTest, SaveStoppedBeforeItsRenameLeavesTheOldFile) {
  TempDir t;
  runtime::LedgerFiles files(t.path());
  files.save_usage(7, "old");
  // The temporary name taken by a directory: the write cannot happen.
  fs::create_directory(t / "7.usage.json.tmp");
  files.save_usage(7, "new");
  EXPECT_EQ(slurp(t / "7.usage.json"), "old");
  // A directory in the way of the target: the rename fails and the
  // temporary file goes.
  fs::remove(t / "7.usage.json.tmp");
  fs::create_directories(t / "8.usage.json/x");
  files.save_usage(8, "new");
  EXPECT_FALSE(fs::exists(t / "8.usage.json.tmp"));
  // A file in the way of the directory: silently nothing.
  spit(t / "blocker", "x");
  runtime::LedgerFiles(t / "blocker").save_usage(9, "new");
  EXPECT_EQ(slurp(t / "blocker"), "x");
}

// The daemon's saver writes a ledger only when its text changed, and keeps
// trying one whose write failed.
TEST(UsageFilesTest, TheSaverSkipsTheTextItLastWroteAndRetriesAFailedWrite) {
  TempDir t;
  runtime::LedgerFiles files(t.path());
  files.save_usage(7, "a");
  files.save_extension(7, "a");  // another file: written on its own account
  EXPECT_EQ(slurp(t / "7.usage.json"), "a");
  EXPECT_EQ(slurp(t / "7.extension.json"), "a");
  // Only the daemon writes these files: an unchanged text is not written
  // again, which shows here as the edit behind its back staying.
  spit(t / "7.usage.json", "edited");
  files.save_usage(7, "a");
  EXPECT_EQ(slurp(t / "7.usage.json"), "edited");
  files.save_usage(7, "b");
  EXPECT_EQ(slurp(t / "7.usage.json"), "b");
  // A failed write is not taken as written: the same text goes out once
  // the way is clear.
  fs::create_directory(t / "7.usage.json.tmp");
  files.save_usage(7, "c");
  EXPECT_EQ(slurp(t / "7.usage.json"), "b");
  fs::remove(t / "7.usage.json.tmp");
  files.save_usage(7, "c");
  EXPECT_EQ(slurp(t / "7.usage.json"), "c");
  // And a failure after "b" was written does not let "b" pass as current.
  fs::create_directory(t / "7.usage.json.tmp");
  files.save_usage(7, "d");
  fs::remove(t / "7.usage.json.tmp");
  spit(t / "7.usage.json", "edited");
  files.save_usage(7, "c");
  EXPECT_EQ(slurp(t / "7.usage.json"), "c");
}

}  // namespace
}  // namespace tavrind
