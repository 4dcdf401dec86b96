// A rename is durable only once its directory is flushed. This executable
// stands in for fsync() to see which files and directories are flushed,
// and in which order against the rename.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/signer.hpp"

namespace {

namespace fs = std::filesystem;

struct Flush {
  fs::path path;
  bool target_present;  // whether the watched target existed at that moment
};
std::vector<Flush> g_flushes;
fs::path g_watched;

}  // namespace

// Every fsync() of the code linked into this test comes here.
extern "C" int fsync(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  g_flushes.push_back({p, !g_watched.empty() && fs::exists(g_watched, ec)});
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tavrin::sys {
namespace {

using testing::TempDir;

TEST(Durability, AtomicWriteFlushesTheFileThenTheDirectoryAfterTheRename) {
  TempDir t;
  const fs::path dir = fs::canonical(t.path()) / "store";
  g_watched = dir / "consumed.json";
  g_flushes.clear();
  ASSERT_TRUE(fsutil::atomic_write(g_watched, "{}"));
  ASSERT_EQ(g_flushes.size(), 2u);
  EXPECT_EQ(g_flushes[0].path, dir / "consumed.tmp");
  EXPECT_FALSE(g_flushes[0].target_present);
  EXPECT_EQ(g_flushes[1].path, dir);
  EXPECT_TRUE(g_flushes[1].target_present);
}

TEST(Durability, AFirstMachineKeySurvivesAPowerLoss) {
  TempDir t;
  const fs::path dir = fs::canonical(t.path()) / "var/lib/tavrin";
  g_watched = dir / "machine.key";
  g_flushes.clear();
  ASSERT_TRUE(RealMachineSigner::load_or_create_secret(g_watched));
  ASSERT_EQ(g_flushes.size(), 2u);
  EXPECT_EQ(g_flushes[0].path, dir / "machine.key.tmp");
  EXPECT_EQ(g_flushes[1].path, dir);
  EXPECT_TRUE(g_flushes[1].target_present);
}

}  // namespace
}  // namespace tavrin::sys
