#include <gtest/gtest.h>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"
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

namespace tavrind {
namespace {

// What failed, as the log and the parent's views say it: the disk's state
// in plain words, then the step.
TEST(UsageFilesTest, AFailedSaveIsSaidInPlainWords) {
  namespace fsutil = tavrin::sys::fsutil;
  const std::vector<std::pair<tavrin::sys::SysError, std::string>> rows{
      {fsutil::io_err("write tmp", ENOSPC), "the disk is full (writing its temporary file failed)"},
      {fsutil::io_err("create tmp", EDQUOT),
       "the disk space allowed for it is used up (creating its temporary file failed)"},
      {fsutil::io_err("create_dir_all", EROFS), "the disk is read-only (creating its directory failed)"},
      {fsutil::io_err("rename", EIO), "the disk reports a read or write error (putting the new file in place failed)"},
      {fsutil::io_err("create tmp", EISDIR), "the file couldn't be written (creating its temporary file failed)"},
      {tavrin::sys::SysError::io("something else"), "the file couldn't be written"},
  };
  for (const auto& [error, words] : rows) EXPECT_EQ(runtime::plain_save_failure(error), words) << error.message();
}

// A save that fails is said once, with what failed; the child's ledger is
// said to be unsaved, and what it held comes back to a fresh enforcer in
// place of the older file; once a save goes through, that is said once and
// the file holds the latest text.
TEST(UsageFilesTest, AFailedSaveIsSaidOnceKeptAndWrittenOnceItCanBe) {
  TempDir t;
  runtime::LedgerFiles files(t.path());
  files.save_usage(7, "a");
  EXPECT_EQ(files.unsaved(7), std::nullopt);
  fs::create_directory(t / "7.usage.json.tmp");
  ::testing::internal::CaptureStderr();
  files.save_usage(7, "b");
  files.save_usage(7, "c");
  files.save_extension(7, "x");
  const std::string failing = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failing, "tavrind: can't save the time counted for uid 7 in " + (t / "7.usage.json").string() +
                         ": the file couldn't be written (creating its temporary file failed) — it is kept in memory "
                         "and saved once the disk takes it, but lost if tavrind stops before then\n");
  EXPECT_EQ(files.unsaved(7), "the file couldn't be written (creating its temporary file failed)");
  EXPECT_EQ(files.unsaved(8), std::nullopt);
  EXPECT_EQ(slurp(t / "7.usage.json"), "a");
  EXPECT_EQ(files.usage_loader()(7), "c");
  EXPECT_EQ(files.extension_loader()(7), "x");
  fs::remove(t / "7.usage.json.tmp");
  ::testing::internal::CaptureStderr();
  files.save_usage(7, "d");
  files.save_usage(7, "e");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavrind: the time counted for uid 7 is saved again in " + (t / "7.usage.json").string() + "\n");
  EXPECT_EQ(files.unsaved(7), std::nullopt);
  EXPECT_EQ(slurp(t / "7.usage.json"), "e");
  EXPECT_EQ(files.usage_loader()(7), "e");
}

}  // namespace
}  // namespace tavrind
