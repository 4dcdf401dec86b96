// What an interpreter was given to run: the words that may name a script,
// and the file they name as the process sees it, never as the daemon does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "sys_temp_dir.hpp"
#include "tavrind/proc/script_file.hpp"
#include "test_uids.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;

TEST(ScriptFile, InterpretersAndTheWordsThatMayNameTheScript) {
  for (const char* exe : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/python3.11", "/usr/bin/perl5.36.0",
                          "/usr/bin/lua5.4", "/usr/bin/gawk", "/bin/sh", "/usr/bin/ruby3.1", "/usr/bin/nodejs"})
    EXPECT_TRUE(proc::is_interpreter(exe)) << exe;
  for (const char* exe : {"/usr/bin/yes", "/usr/bin/cat", "/usr/bin/shred", "/usr/bin/less", "", "/opt/game-python"})
    EXPECT_FALSE(proc::is_interpreter(exe)) << exe;

  // Each interpreter's own reading of its options: a value, attached or
  // the next word, is never the script; code, a module and standard input
  // name none; the first word past the options does.
  const struct {
    std::vector<std::string> argv;
    const char* want;
  } rows[] = {
      {{"/bin/sh", "/opt/game"}, "/opt/game"},            // the kernel's "#!" form
      {{"/usr/bin/perl", "-w", "/opt/game"}, "/opt/game"},  // with the line's one argument
      {{"sh", "link", "-x"}, "link"},
      {{"sh", "-c", "exec game"}, nullptr},  // a command text names no file
      {{"sh", "-e", "-x", "game"}, "game"},
      {{"sh", "-eo", "pipefail", "-o", "errexit", "game"}, "game"},
      {{"sh", "+x", "--", "game"}, "game"},
      {{"sh", "-s", "game"}, nullptr},  // standard input, "game" its $1
      {{"bash", "--rcfile", "rc", "-O", "extglob", "game"}, "game"},
      {{"bash", "-norc", "--login", "-x", "game"}, "game"},
      {{"sh"}, nullptr},
      {{"sh", ""}, nullptr},
      {{"python3", "-u", "-B", "game.py"}, "game.py"},
      {{"python3", "-W", "ignore", "game.py"}, "game.py"},
      {{"python3", "-Wignore", "-X", "dev", "game.py"}, "game.py"},
      {{"python3", "-uBW", "ignore", "game.py"}, "game.py"},
      {{"python3", "-W", "", "game.py"}, "game.py"},
      {{"python3", "-W", "game.py", "tool.py"}, "tool.py"},
      {{"python3", "--check-hash-based-pycs", "never", "--", "game.py"}, "game.py"},
      {{"python3", "-c", "import game", "game.py"}, nullptr},
      {{"python3", "-uc", "import game", "game.py"}, nullptr},
      {{"python3", "-m", "game", "game.py"}, nullptr},  // a module, not a file
      {{"python3", "-", "game.py"}, nullptr},
      {{"python3", "tool.py", "game.py"}, "tool.py"},
      {{"perl", "-w", "-x", "game"}, "game"},
      {{"perl", "-I", "lib", "game"}, "game"},
      {{"perl", "-wIlib", "-Mstrict", "-x/tmp", "game"}, "game"},
      {{"perl", "-wI", "lib", "-0777", "-l", "-n", "game"}, "game"},
      {{"perl", "-Dxe", "game"}, "game"},  // -D takes the letters after it
      {{"perl", "-e", "1", "game"}, nullptr},
      {{"perl", "-le", "print 1", "game"}, nullptr},
      {{"perl", "--", "game"}, "game"},
      {{"perl", "-", "game"}, nullptr},
      {{"ruby", "-I", "lib", "-r", "json", "-C", "/tmp", "game.rb"}, "game.rb"},
      {{"ruby", "-W0", "-Ku", "-w", "--enable", "gems", "--disable-gems", "--enable=jit", "game.rb"}, "game.rb"},
      {{"ruby", "-e", "1", "game.rb"}, nullptr},
      {{"ruby", "-x", "--", "game.rb"}, "game.rb"},
      {{"node", "-r", "./pre.js", "--require=./b.js", "--title", "t", "game.js"}, "game.js"},
      {{"node", "--experimental_loader", "./l.mjs", "--max-old-space-size=64", "--inspect", "game.js"}, "game.js"},
      {{"node", "--no-warnings", "-C", "dev", "--", "game.js"}, "game.js"},
      {{"node", "-e", "1", "game.js"}, nullptr},
      {{"node", "-p", "1", "game.js"}, nullptr},
      {{"node", "-", "game.js"}, nullptr},
      {{"/usr/bin/lua5.4", "game.lua"}, "game.lua"},
      {{"awk", "-f", "prog.awk", "data"}, "prog.awk"},
  };
  for (const auto& r : rows) {
    const std::vector<std::string_view> want = r.want ? std::vector<std::string_view>{r.want} : std::vector<std::string_view>{};
    EXPECT_EQ(proc::script_words(r.argv), want) << ::testing::PrintToString(r.argv);
    // Read a byte at a time, as a command line comes in pieces.
    std::string line;
    for (const auto& w : r.argv) line += w + '\0';
    proc::ScriptArgs args(proc::grammar_of(r.argv.front()).value_or(proc::Grammar::Other));
    for (const char c : line) args.take(std::string_view(&c, 1));
    args.end();
    EXPECT_EQ(args.script(), r.want ? std::optional<std::string>(r.want) : std::nullopt)
        << ::testing::PrintToString(r.argv);
  }

  // A run of options longer than any word kept is still read letter by
  // letter.
  const std::vector<std::string> padded{"python3", "-" + std::string(3 * PATH_MAX, 'u') + "W", "ignore", "game.py"};
  EXPECT_EQ(proc::script_words(padded), std::vector<std::string_view>{"game.py"});
}

// The other uid the sleeping processes below run as.
const tavrind::testing::TestUid kSleeper;

// A sleeping process of another uid working in `dir`, with `fd3` open as
// its descriptor 3.
pid_t start_in(const std::filesystem::path& dir, const std::filesystem::path& fd3) {
  const uid_t uid = kSleeper;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(fd3.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 3) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(125);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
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
  const auto blocked_id = proc::file_id(blocked);
  const auto theirs_id = proc::file_id(theirs);
  ASSERT_TRUE(blocked_id && theirs_id);
  ASSERT_EQ(proc::file_id(dir.path() / "trap"), blocked_id) << "followed by the daemon, the link leads to its own";

  const pid_t pid = start_in(dir.path(), theirs);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 300 && proc::read_exe_link(static_cast<std::uint32_t>(pid)) != "/usr/bin/sleep"; ++i)
    std::this_thread::sleep_for(10ms);
  const proc::ProcRoot root;
  const auto p = static_cast<std::uint32_t>(pid);
  EXPECT_EQ(proc::resolve_word(root, p, "blocked"), blocked_id);
  EXPECT_EQ(proc::resolve_word(root, p, blocked.string()), blocked_id);
  EXPECT_EQ(proc::resolve_word(root, p, "./../" + dir.path().filename().string() + "/blocked"), blocked_id);
  EXPECT_EQ(proc::resolve_word(root, p, "/proc/self/fd/3"), theirs_id);
  EXPECT_EQ(proc::resolve_word(root, p, "/dev/fd/3"), theirs_id);
  EXPECT_EQ(proc::resolve_word(root, p, "trap"), std::nullopt);
  EXPECT_EQ(proc::resolve_word(root, p, (dir.path() / "trap").string()), std::nullopt);
  EXPECT_EQ(proc::resolve_word(root, p, "/proc/self/fd/" + std::to_string(daemon_fd)), std::nullopt);
  EXPECT_EQ(proc::resolve_word(root, p, "missing"), std::nullopt);
  EXPECT_EQ(proc::held_open(root, p, std::vector{*blocked_id, *theirs_id}), (std::vector<bool>{false, true}));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(daemon_fd);
}


// A sleeping process of another uid holding 300 descriptors of /dev/null,
// 150 socket pairs and 300 of `other`, and `blocked` (when given) as its
// descriptor `at`.
pid_t start_holding(const std::filesystem::path& other, const std::filesystem::path* blocked, int at) {
  const uid_t uid = kSleeper;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 300; ++i)
      if (::open("/dev/null", O_RDONLY) < 0) ::_exit(125);
    for (int i = 0; i < 150; ++i) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(125);
    }
    for (int i = 0; i < 300; ++i)
      if (::open(other.c_str(), O_RDONLY) < 0) ::_exit(125);
    if (blocked) {
      const int fd = ::open(blocked->c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, at) < 0) ::_exit(125);
    }
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    ::execl("/usr/bin/sleep", "/usr/bin/sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Holding many descriptors counts for no file but those held: sockets,
// devices and other files are not a script. Past the first ones every
// descriptor is still checked, on a share a sweep that goes on from where
// the last one stopped, so that a script held far past them is found,
// later.
TEST(ScriptFile, ManyDescriptorsHoldOnlyTheFilesTheyOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another uid";
  tavrin::sys::testing::TempDir dir;
  const auto blocked = dir.path() / "blocked";
  const auto other = dir.path() / "other";
  tavrin::sys::testing::spit(blocked, "#!/bin/sh\n");
  tavrin::sys::testing::spit(other, "data\n");
  const auto blocked_id = proc::file_id(blocked);
  const auto other_id = proc::file_id(other);
  ASSERT_TRUE(blocked_id && other_id);
  const std::vector files{*blocked_id, *other_id};

  const pid_t crowd = start_holding(other, nullptr, 0);
  const pid_t holder = start_holding(other, &blocked, 900);
  ASSERT_GT(crowd, 0);
  ASSERT_GT(holder, 0);
  for (const pid_t pid : {crowd, holder})
    for (int i = 0; i < 500 && proc::read_exe_link(static_cast<std::uint32_t>(pid)) != "/usr/bin/sleep"; ++i)
      std::this_thread::sleep_for(10ms);
  const proc::ProcRoot root;
  const auto c = static_cast<std::uint32_t>(crowd), h = static_cast<std::uint32_t>(holder);
  ASSERT_GT(descriptors_of(crowd), 2 * proc::kOpenFilesChecked);
  EXPECT_EQ(proc::held_open(root, c, files), (std::vector<bool>{false, true}));
  EXPECT_EQ(proc::held_open(root, h, files), (std::vector<bool>{true, true}));
  proc::DescriptorReads plenty;
  EXPECT_EQ(proc::held_open(root, h, files, 0, &plenty, kSleeper), (std::vector<bool>{true, true}));

  // A share of 100 a sweep, which the crowd's process shares and a part
  // of which is kept for processes come since: not the first sweep, but
  // one of the next as many as the descriptors past the first ones take
  // at a third of it.
  constexpr std::size_t kShare = 100;
  const auto start = proc::read_stat(h)->start_time;
  const std::size_t past = descriptors_of(holder) - proc::kOpenFilesChecked;
  proc::DescriptorMarks marks;
  const std::vector<std::uint32_t> listed{std::min(c, h), std::max(c, h)};
  std::size_t sweeps = 0;
  bool found = false;
  while (!found && sweeps <= 3 * past / kShare + 2) {
    proc::DescriptorReads reads(&marks, kShare);
    found = proc::held_open(root, h, files, 0, &reads, kSleeper, start)[0];
    // The crowd's own never holds it, however it shares the owner's.
    EXPECT_FALSE(proc::held_open(root, c, files, 0, &reads, kSleeper, proc::read_stat(c)->start_time)[0]);
    reads.settle(listed);
    ++sweeps;
  }
  EXPECT_TRUE(found) << sweeps << " sweeps of " << past << " descriptors past the first";
  EXPECT_GT(sweeps, 1u);
  // Without the marks every sweep starts afresh, and no bound reports it.
  proc::DescriptorReads afresh(nullptr, kShare);
  EXPECT_FALSE(proc::held_open(root, h, files, 0, &afresh, kSleeper, start)[0]);

  for (const pid_t pid : {crowd, holder}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}


// The descriptors one sweep checks of a process holding `past` of them
// past its first ones (numbered from kOpenFilesChecked on), walked as
// held_open walks a process's descriptors.
std::vector<std::uint32_t> checks(proc::DescriptorReads& reads, std::uint32_t owner, std::uint32_t pid,
                                  std::optional<std::uint64_t> start_time, std::uint32_t past) {
  constexpr auto kFirst = static_cast<std::uint32_t>(proc::kOpenFilesChecked);
  std::vector<std::uint32_t> out;
  const auto from = reads.first(owner, pid, start_time, kFirst);
  if (!from) return out;
  for (std::uint32_t fd = *from; fd < kFirst + past && reads.take(owner, pid, start_time, fd); ++fd) out.push_back(fd);
  return out;
}

// Each of an owner's processes goes on from its own mark, within the
// owner's share, and a process read to its end starts afresh, known by
// what it held; another owner's share is its own; a mark whose process is
// gone, or never reached again within kMarkSweeps sweeps, ends.
TEST(ScriptFile, AnOwnersDescriptorsAreCheckedInTurn) {
  constexpr std::uint32_t kOwner = 7, kOther = 8;
  constexpr std::size_t kShare = 256;
  using V = std::vector<std::uint32_t>;
  proc::DescriptorMarks marks;
  {
    proc::DescriptorReads reads(&marks, kShare);
    const auto a = checks(reads, kOwner, 100, 1, 1000);
    const auto b = checks(reads, kOwner, 200, 1, 1000);
    EXPECT_LE(a.size() + b.size(), kShare) << "the owner's share is spent for all its processes";
    EXPECT_FALSE(b.empty()) << "a least slice each";
    EXPECT_EQ(checks(reads, kOther, 150, 1, 1000), a) << "another owner's is its own";
    reads.settle(V{100, 150, 200});
    EXPECT_EQ(marks.at(kOwner).marks.at(100).fd, a.back() + 1);
    EXPECT_EQ(marks.at(kOwner).marks.at(200).fd, b.back() + 1);
  }
  {
    proc::DescriptorReads reads(&marks, kShare);
    const auto mark = marks.at(kOwner).marks.at(100).fd;
    EXPECT_EQ(checks(reads, kOwner, 50, 1, 10).front(), 256u) << "come since: from the start";
    EXPECT_EQ(checks(reads, kOwner, 100, 1, 1000).front(), mark) << "on from its mark";
    EXPECT_EQ(checks(reads, kOwner, 200, 2, 1000).front(), 256u) << "another process under its pid: from the start";
    reads.settle(V{50, 100, 150, 200});
  }
  EXPECT_EQ(marks.at(kOther).marks.at(150).sweeps, 1u) << "not reached: kept";
  {
    proc::DescriptorReads reads(&marks, kShare);
    EXPECT_EQ(checks(reads, kOwner, 50, 1, 10).back(), 265u) << "to its end";
    reads.settle(V{50, 100, 150});
  }
  EXPECT_EQ(marks.at(kOwner).marks.at(50), (proc::DescriptorMark{1, 0, 0, 0, 10}))
      << "read whole: afresh next, needing no more than it held";
  EXPECT_FALSE(marks.at(kOwner).marks.contains(200)) << "a mark whose process is gone ends";

  for (std::uint32_t n = 0; n + 3 < proc::kMarkSweeps; ++n) {
    proc::DescriptorReads reads(&marks, kShare);
    reads.settle(V{50, 100, 150});
  }
  EXPECT_TRUE(marks.contains(kOther));
  {
    proc::DescriptorReads reads(&marks, kShare);
    reads.settle(V{50, 100, 150});
  }
  EXPECT_FALSE(marks.contains(kOther)) << "a mark never reached again ends";
}

// However many descriptors an owner's other processes hold, and whether
// they come before or after it by pid, swept before it or with it, a
// script held just past the first descriptors is found within a few
// sweeps, and no sweep checks more of the owner's than its share.
TEST(ScriptFile, DecoysDelayNoScriptPastTheFirstDescriptors) {
  constexpr std::uint32_t kOwner = 7, kScript = 5000, kDeep = 19000 - 256;
  struct Case {
    std::uint32_t decoys;
    std::uint32_t decoy_past, script_past;
    bool decoys_first;  // swept for a while before the script starts
    std::size_t within;  // sweeps from the script's start
  } cases[] = {
      {4, kDeep, 44, true, 1},   {16, kDeep, 44, true, 1},   {1000, kDeep, 44, true, 1},
      {4, kDeep, 44, false, 1},  {127, kDeep, 44, false, 1}, {1000, kDeep, 44, false, 10},
      // Many small decoys take no slice they do not need from a script
      // held deep.
      {1000, 1, kDeep, true, 5}, {1000, 1, kDeep, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.decoys << " decoys of " << c.decoy_past << ", the script's " << c.script_past
                                    << (c.decoys_first ? ", decoys first" : ", decoys with it"));
    std::vector<std::uint32_t> decoys;
    // Half below the script's pid, half above.
    for (std::uint32_t i = 0; i < c.decoys; ++i) decoys.push_back(i % 2 ? kScript + 1 + i : kScript - 1 - i);
    std::sort(decoys.begin(), decoys.end());
    proc::DescriptorMarks marks;
    // One sweep; whether it read the script's last descriptor.
    auto sweep = [&](bool with_script) {
      std::vector<std::uint32_t> pids = decoys;
      if (with_script) pids.insert(std::lower_bound(pids.begin(), pids.end(), kScript), kScript);
      proc::DescriptorReads reads(&marks);
      std::size_t total = 0;
      bool found = false;
      for (const auto pid : pids) {
        const auto seen = checks(reads, kOwner, pid, 1, pid == kScript ? c.script_past : c.decoy_past);
        total += seen.size();
        if (pid == kScript && !seen.empty() && seen.back() == 256 + c.script_past - 1) found = true;
      }
      EXPECT_LE(total, proc::kDescriptorsPerOwner);
      reads.settle(pids);
      return found;
    };
    if (c.decoys_first)
      for (int i = 0; i < 3; ++i) sweep(false);
    std::size_t sweeps = 0;
    bool found = false;
    while (!found && sweeps < c.within) {
      found = sweep(true);
      ++sweeps;
    }
    EXPECT_TRUE(found) << "not within " << c.within << " sweeps";
  }
}

}  // namespace
}  // namespace tavrind
