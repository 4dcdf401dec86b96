// What an interpreter was given to run: the words that may name a script,
// and the file they name as the process sees it, never as the daemon does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sys_temp_dir.hpp"
#include "tavrind/script_file.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;

TEST(ScriptFile, InterpretersAndTheWordsThatMayNameTheScript) {
  for (const char* exe : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/python3.11", "/usr/bin/perl5.36.0",
                          "/usr/bin/lua5.4", "/usr/bin/gawk", "/bin/sh"})
    EXPECT_TRUE(script_file::is_interpreter(exe)) << exe;
  for (const char* exe : {"/usr/bin/yes", "/usr/bin/cat", "/usr/bin/shred", "/usr/bin/less", ""})
    EXPECT_FALSE(script_file::is_interpreter(exe)) << exe;

  using Words = std::vector<std::string_view>;
  const struct {
    std::vector<std::string> argv;
    Words want;
  } rows[] = {
      {{"/bin/sh", "/opt/game"}, {"/opt/game"}},            // the kernel's "#!" form
      {{"/usr/bin/perl", "-w", "/opt/game"}, {"/opt/game"}},  // with the line's one argument
      {{"sh", "link", "-x"}, {"link"}},
      {{"sh", "-c", "exec game"}, {"exec game"}},  // a command text names no file, harmlessly
      {{"sh", "-e", "-x", "game"}, {}},
      {{"sh"}, {}},
      {{"sh", ""}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(script_file::script_words(r.argv), r.want) << r.argv.size();
}

// A sleeping process of another uid working in `dir`, with `fd3` open as
// its descriptor 3.
pid_t start_in(const std::filesystem::path& dir, const std::filesystem::path& fd3) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(fd3.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 3) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(125);
    if (::setresgid(54327, 54327, 54327) != 0 || ::setresuid(54327, 54327, 54327) != 0) ::_exit(126);
    ::execl("/usr/bin/sleep", "/usr/bin/sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Names resolved in the process's working directory and root, its own
// descriptors as its own; a link it made to "/proc/self/..." reaches
// nothing, where the daemon following it would reach its own descriptor.
TEST(ScriptFile, AWordIsResolvedAsTheProcessSeesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another uid";
  namespace fs = std::filesystem;
  tavrin::sys::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto blocked = dir.path() / "blocked";
  const auto theirs = dir.path() / "theirs";
  tavrin::sys::testing::spit(blocked, "#!/bin/sh\n");
  tavrin::sys::testing::spit(theirs, "#!/bin/sh\n");
  // A number the process does not have open.
  const int opened = ::open(blocked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int daemon_fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 20);
  ::close(opened);
  ASSERT_GE(daemon_fd, 20);
  fs::create_symlink("/proc/self/fd/" + std::to_string(daemon_fd), dir.path() / "trap");
  const auto blocked_id = ancestry::file_id(blocked);
  const auto theirs_id = ancestry::file_id(theirs);
  ASSERT_TRUE(blocked_id && theirs_id);
  ASSERT_EQ(ancestry::file_id(dir.path() / "trap"), blocked_id) << "followed by the daemon, the link leads to its own";

  const pid_t pid = start_in(dir.path(), theirs);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 300 && ancestry::read_exe_link(static_cast<std::uint32_t>(pid)) != "/usr/bin/sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  const ancestry::ProcRoot root;
  const auto p = static_cast<std::uint32_t>(pid);
  EXPECT_EQ(script_file::resolve_word(root, p, "blocked"), blocked_id);
  EXPECT_EQ(script_file::resolve_word(root, p, blocked.string()), blocked_id);
  EXPECT_EQ(script_file::resolve_word(root, p, "./../" + dir.path().filename().string() + "/blocked"), blocked_id);
  EXPECT_EQ(script_file::resolve_word(root, p, "/proc/self/fd/3"), theirs_id);
  EXPECT_EQ(script_file::resolve_word(root, p, "/dev/fd/3"), theirs_id);
  EXPECT_EQ(script_file::resolve_word(root, p, "trap"), std::nullopt);
  EXPECT_EQ(script_file::resolve_word(root, p, (dir.path() / "trap").string()), std::nullopt);
  EXPECT_EQ(script_file::resolve_word(root, p, "/proc/self/fd/" + std::to_string(daemon_fd)), std::nullopt);
  EXPECT_EQ(script_file::resolve_word(root, p, "missing"), std::nullopt);
  EXPECT_EQ(script_file::held_open(root, p, std::vector{*blocked_id, *theirs_id}), (std::vector<bool>{false, true}));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(daemon_fd);
}

}  // namespace
}  // namespace tavrind
