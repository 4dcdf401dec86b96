/*
 * Tests the managed-account roster and the /proc readers. The roster tests feed passwd and group
 * text to ManagedRoster, standing_of and managed_freeze_target, and compare the uids, standing or
 * slice path that come back. The ancestry tests build a fake /proc tree with FakeProc. They write
 * stat, cmdline, exe, cgroup, maps and status files for chosen pids, then check what read_proc,
 * read_focused, read_cmdline, read_mapped, read_stat, payer_of, has_ancestor_matching and
 * ProcSnapshot make of them. Several tests rewrite a file with set_stat or spit between reads, so
 * the order of steps inside a test matters. The last test and parts of the maps test read the real
 * /proc entry of the test process itself.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/tree.hpp"
#include "tavrind/policy/enforcer_runtime.hpp"
#include "tavrind/helpers/managed_guard.hpp"

namespace tavrind {
namespace {

using testing::FakeProc;
using testing::FakeProcess;

// ------------------------------------------------------------------ roster

constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "kid:x:1000:1000::/home/kid:/bin/bash\n"
    "sudoer:x:1001:1001::/home/sudoer:/bin/bash\n"
    "wheelie:x:1002:10::/home/wheelie:/bin/bash\n"
    "sys:x:999:999::/:/usr/sbin/nologin\n"
    "edge:x:59999:59999::/home/edge:/bin/bash\n"
    "high:x:60000:60000::/home/high:/bin/bash\n"
    "oddgid:x:1003:abc::/home/oddgid:/bin/bash\r\n"
    "crlf:x:1004:1004::/home/crlf:/bin/bash\r\n"
    "adm1:x:1005:1005::/home/adm1:/bin/bash\n";

// The expected roster is the members of tavrin-managed whose passwd uid lies in 1000..59999: 999
// and 60000 drop, 59999 stays. Anyone also in sudo, adm or lpadmin is removed, and so is anyone
// whose passwd primary gid equals wheel's gid. Uids come back in ascending order, so " crlf , kid
// " gives {1000, 1004}. Names without a passwd line drop, a non-numeric passwd gid keeps the
// account, blanks and CR are trimmed, and only the first line for each group name is read.
TEST(ManagedRoster, FromSystem) {
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"plain member", "tavrin-managed:x:900:kid\n", {1000}},
      {"member also in sudo", "sudo:x:27:sudoer\ntavrin-managed:x:900:kid,sudoer\n", {1000}},
      {"member in adm, lpadmin, admin, root",
       "adm:x:4:adm1\nlpadmin:x:5:kid\nadmin:x:6:\nroot:x:0:\ntavrin-managed:x:900:kid,adm1,edge\n",
       {59999}},
      {"primary group wheel", "wheel:x:10:\ntavrin-managed:x:900:wheelie,kid\n", {1000}},
      {"wheel without a gid drops nobody by primary group", "wheel:x::\ntavrin-managed:x:900:wheelie\n", {1002}},
      {"uid bounds", "tavrin-managed:x:900:sys,edge,high,kid\n", {1000, 59999}},
      {"member without a passwd line", "tavrin-managed:x:900:ghost,kid\n", {1000}},
      {"non-numeric passwd gid kept", "wheel:x:10:\ntavrin-managed:x:900:oddgid\n", {1003}},
      {"CRLF lines", "sudo:x:27:\r\ntavrin-managed:x:900: crlf , kid \r\n", {1000, 1004}},
      {"empty group text", "", {}},
      {"no managed group", "sudo:x:27:kid\n", {}},
      {"garbled lines", "::::\n:\ntavrin-managed\n", {}},
      {"the first line of a name counts", "sudo:x:27:\nsudo:x:28:kid\ntavrin-managed:x:900:kid\ntavrin-managed:x:901:edge\n",
       {1000}},
  };
  // Every uid the roster lists must also be lockable, so the two queries are checked against each
  // other.
  for (const auto& c : cases) {
    auto roster = ManagedRoster::from_system(kPasswd, c.group);
    EXPECT_EQ(roster.uids(), c.want) << c.name;
    for (auto uid : c.want) EXPECT_TRUE(roster.is_lockable(uid)) << c.name;
  }
  // is_lockable refuses root and 1001, an account that is valid but outside this roster. An empty
  // passwd text yields an empty roster even when the group names members.
  auto r = ManagedRoster::from_system(kPasswd, "tavrin-managed:x:900:kid\n");
  EXPECT_FALSE(r.is_lockable(0));
  EXPECT_FALSE(r.is_lockable(1001));
  EXPECT_TRUE(ManagedRoster::from_system("", "tavrin-managed:x:900:kid\n").empty());
}

// An account no group can make a child is told so before it is told to
// join tavrin-managed.
TEST(ManagedRoster, StandingChecksWhatNoGroupChangesFirst) {
  using helpers::managed_guard::Standing;
  // NeverManaged comes from a uid outside 1000..59999 (0, 999 and 60000 here) or from wheel as the
  // primary group. It also comes from sudo membership, even when the account is listed in
  // tavrin-managed. An eligible account is NotInGroup until it is listed, even when the group text
  // is empty, and Managed once listed.
  struct Case {
    const char* user;
    std::uint32_t uid;
    std::string group;
    Standing want;
  };
  const std::string wheel = "wheel:x:10:\n";
  const std::vector<Case> cases = {
      {"kid", 1000, "tavrin-managed:x:900:kid\n", Standing::Managed},
      {"kid", 1000, "tavrin-managed:x:900:\n", Standing::NotInGroup},
      {"kid", 1000, "", Standing::NotInGroup},
      {"sudoer", 1001, "sudo:x:27:sudoer\ntavrin-managed:x:900:\n", Standing::NeverManaged},
      {"sudoer", 1001, "sudo:x:27:sudoer\ntavrin-managed:x:900:sudoer\n", Standing::NeverManaged},
      {"wheelie", 1002, wheel + "tavrin-managed:x:900:\n", Standing::NeverManaged},
      {"sys", 999, "tavrin-managed:x:900:\n", Standing::NeverManaged},
      {"high", 60000, "", Standing::NeverManaged},
      {"root", 0, "", Standing::NeverManaged},
      {"edge", 59999, "tavrin-managed:x:900:\n", Standing::NotInGroup},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helpers::managed_guard::standing_of(kPasswd, c.group, c.user, c.uid), c.want) << c.user << " in " << c.group;
}

// The target is the account's slice under user.slice, with the uid printed in full decimal. The
// largest uint32 shows no wrap or sign.
TEST(ManagedRoster, FreezeTarget) {
  EXPECT_EQ(policy::enforcer_runtime::managed_freeze_target(1000), "user.slice/user-1000.slice");
  EXPECT_EQ(policy::enforcer_runtime::managed_freeze_target(4294967295u), "user.slice/user-4294967295.slice");
}

// ----------------------------------------------------------------- ancestry

TEST(Ancestry, ReadProcFacts) {
  // The name holds two ") " sequences. The ppid check below shows that these parentheses do not
  // shift the stat fields after the name.
  FakeProc proc;
  proc.add(FakeProcess(100).parent(42).name("we ) ird) name")
               .args({"/usr/bin/game", "--level", "", "caf\xc3"})
               .in_cgroup("0::/user.slice/user-1000.slice/app.scope\n")
               .exe_file("game", 1000));
  proc.add(FakeProcess(101).parent(100).name("kworker").raw_cmdline(""));
  proc.add(FakeProcess(102).parent(100).args({"/usr/bin/old"}).exe_file("old", 0, true));

  auto p = proc::read_proc(100, proc.root());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ppid, 42u);
  // The empty argument is dropped from argv. The incomplete UTF-8 sequence ending the last word
  // comes back as the replacement character U+FFFD.
  EXPECT_EQ(p->argv, (std::vector<std::string>{"/usr/bin/game", "--level", "caf\xef\xbf\xbd"}));
  EXPECT_EQ(p->exe, (proc.bin() / "game").string());
  EXPECT_EQ(p->exe_uid, 1000u);
  EXPECT_EQ(p->cgroup, "0::/user.slice/user-1000.slice/app.scope\n");

  // A process with an empty cmdline and no exe or cgroup file still reads. Each optional fact is
  // absent rather than empty.
  auto k = proc::read_proc(101, proc.root());
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->argv.empty());
  EXPECT_EQ(k->exe, std::nullopt);
  EXPECT_EQ(k->exe_uid, std::nullopt);
  EXPECT_EQ(k->cgroup, std::nullopt);

  auto d = proc::read_proc(102, proc.root());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exe, (proc.bin() / "old").string());
  EXPECT_EQ(d->exe_uid, 0u);

  // A pid with no directory under the root gives no result at all.
  EXPECT_EQ(proc::read_proc(999, proc.root()), std::nullopt);

  // Stat lines that name no parent.
  for (const char* bad : {"7 (x) S", "7 (x)", "7 x S 12", "7 (x) S -1 0", "7 (x) S 4294967296", ""}) {
    proc.set_stat(100, bad);
    EXPECT_EQ(proc::read_proc(100, proc.root()), std::nullopt) << bad;
  }
  // Runs of tabs and spaces between fields, and a trailing newline, are accepted.
  proc.set_stat(100, "7 (x) S\t\t 55\n");
  EXPECT_EQ(proc::read_proc(100, proc.root())->ppid, 55u);
}

// read_focused gives a result only when the process has a command line. Pid 201 has an exe file
// but no argv, so it reads as nothing.
TEST(Ancestry, FocusedNeedsCmdline) {
  FakeProc proc;
  proc.add(FakeProcess(200).args({"a"}).exe_file("a", 1000));
  proc.add(FakeProcess(201).exe_file("a", 1000));
  auto f = proc::read_focused(200, proc.root());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 200u);
  EXPECT_EQ(f->argv, std::vector<std::string>{"a"});
  EXPECT_EQ(f->exe_uid, 1000u);
  EXPECT_EQ(proc::read_focused(201, proc.root()), std::nullopt);
}

TEST(Ancestry, CommandLineReadToItsCap) {
  FakeProc proc;
  const std::string rules(300000, 'r');
  // The third word runs past kCmdlineCap. The expectation keeps the two whole words before it,
  // drops the partial one rather than truncating it, and sets argv_cut.
  proc.add(FakeProcess(300).args({"/usr/lib/chromium/chromium", "--class=tavrin-math", "--host-resolver-rules=" + rules}));
  // A first word longer than the cap is never taken for a shorter one.
  proc.add(FakeProcess(301).args({std::string(proc::kCmdlineCap, '/') + "yes", "--help"}));
  // Exactly the cap, last NUL included: nothing was left unread.
  proc.add(FakeProcess(302).args({"/usr/bin/yes", std::string(proc::kCmdlineCap - 14, 'y')}));
  // Terabytes of command line (a sparse file here) cost the cap only.
  proc.add(FakeProcess(303).raw_cmdline(std::string("game\0--level\0", 14)));
  // Extending the file with truncate leaves 8 TiB of zero bytes after the two words without
  // writing them. This checks that the read stops at the cap.
  ASSERT_EQ(::truncate((proc.root() / "303/cmdline").c_str(), static_cast<off_t>(std::uint64_t{8} << 40)), 0);

  auto p = proc::read_proc(300, proc.root());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->argv, (std::vector<std::string>{"/usr/lib/chromium/chromium", "--class=tavrin-math"}));
  EXPECT_TRUE(p->argv_cut);
  EXPECT_EQ(p->program, "/usr/lib/chromium/chromium");

  auto long_first = proc::read_proc(301, proc.root());
  ASSERT_TRUE(long_first);
  // Nothing whole was read, so argv is empty and program is unknown rather than a cut-off path.
  EXPECT_TRUE(long_first->argv.empty());
  EXPECT_TRUE(long_first->argv_cut);
  EXPECT_EQ(long_first->program, std::nullopt);

  auto full = proc::read_cmdline(302, proc.root());
  ASSERT_TRUE(full);
  // The 12-byte path, a NUL, kCmdlineCap - 14 bytes and a final NUL sum to exactly kCmdlineCap.
  // Both words are therefore kept and cut stays false.
  EXPECT_EQ(full->argv.size(), 2u);
  EXPECT_FALSE(full->cut);

  auto sparse = proc::read_proc(303, proc.root());
  ASSERT_TRUE(sparse);
  // The zero bytes after the words would be empty words and are dropped. Reading ended at the cap,
  // so argv_cut is still set.
  EXPECT_EQ(sparse->argv, (std::vector<std::string>{"game", "--level"}));
  EXPECT_TRUE(sparse->argv_cut);
  EXPECT_EQ(sparse->program, "game");
}

// A loader must sit directly in a system library directory such as /lib, /lib64 or
// /usr/lib/<triplet>, with a loader file name including its .so part. The same name in a home
// directory, in a subdirectory, with no directory, or cut before .so is refused, as are libc and
// /usr/bin/ld.
TEST(Ancestry, DynamicLoaderNamesTheProgramItRuns) {
  EXPECT_TRUE(proc::is_dynamic_loader("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(proc::is_dynamic_loader("/lib64/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(proc::is_dynamic_loader("/lib/ld-linux.so.2"));
  EXPECT_TRUE(proc::is_dynamic_loader("/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1"));
  EXPECT_TRUE(proc::is_dynamic_loader("/lib/x86_64-linux-gnu/ld-2.31.so"));
  for (const char* other : {"/home/k/ld-linux-x86-64.so.2", "/usr/lib/x86_64-linux-gnu/sub/ld-linux-x86-64.so.2",
                            "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin/ld", "/usr/lib/ld-x.so",
                            "ld-linux-x86-64.so.2", "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64"})
    EXPECT_FALSE(proc::is_dynamic_loader(other)) << other;

  // loader_program skips the loader's own word and known options. --library-path, --preload,
  // --argv0, --audit, --inhibit-rpath and the two --glibc-hwcaps options consume the next word;
  // --inhibit-cache consumes none. The next word is the program, even "-x" or "". Reporting modes,
  // "--", the "=" form, a missing option value or no word left give nullopt.
  struct Case {
    std::vector<std::string_view> words;
    std::optional<std::string_view> program;
  } cases[] = {
      {{"/lib64/ld-linux-x86-64.so.2", "/usr/bin/yes"}, "/usr/bin/yes"},
      {{"/lib64/ld-linux-x86-64.so.2", "/usr/bin/yes", "--version"}, "/usr/bin/yes"},
      {{"ld.so", "--library-path", "/x", "--preload", "", "--argv0", "bash", "--inhibit-cache", "yes"}, "yes"},
      {{"ld.so", "--audit", "a", "--inhibit-rpath", "b", "--glibc-hwcaps-prepend", "c", "--glibc-hwcaps-mask", "d",
        "./yes"},
       "./yes"},
      {{"", "/usr/bin/yes"}, "/usr/bin/yes"},  // the loader's own name is never the program
      {{"ld.so", "--argv0", "--list", "/usr/bin/yes"}, "/usr/bin/yes"},  // a value, not an option
      {{"ld.so", "-x"}, "-x"},
      {{"ld.so", ""}, ""},
      // It runs nothing: reporting modes, refused options, nothing left.
      {{"ld.so", "--list", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--verify", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--help", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--version", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--list-diagnostics", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--library-path=/x", "/usr/bin/yes"}, std::nullopt},
      {{"ld.so", "--library-path"}, std::nullopt},
      {{"ld.so", "--preload", "x"}, std::nullopt},
      {{"ld.so"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    // shown joins the words only for the failure message.
    for (auto w : c.words) shown += std::string(w) + " ";
    EXPECT_EQ(proc::loader_program(c.words), c.program) << shown;
  }

  // Read from a process: the loader's program is its name, however long
  // the options before it (the file is read on past the kept words).
  const std::string loader = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  FakeProc proc;
  // The exe link of each process points at the system loader path, and its argv starts with a
  // loader name followed by options.
  auto add_loaded = [&](std::uint32_t pid, const std::vector<std::string>& words) {
    proc.add(FakeProcess(pid).args(words));
    std::filesystem::create_symlink(loader, proc.root() / std::to_string(pid) / "exe");
  };
  add_loaded(400, {"/lib64/ld-linux-x86-64.so.2", "--preload", "", "/usr/bin/yes", "y"});
  // The --library-path value alone fills kCmdlineCap, so the kept argv is cut. program must still
  // come out as /usr/bin/yes.
  add_loaded(401, {"/lib64/ld-linux-x86-64.so.2", "--library-path", std::string(proc::kCmdlineCap, 'L'),
                   "/usr/bin/yes"});
  proc.add(FakeProcess(402).args({"/lib64/ld-linux-x86-64.so.2", "/usr/bin/yes"}).exe_file("ld-linux-x86-64.so.2"));
  EXPECT_EQ(proc::read_proc(400, proc.root())->program, "/usr/bin/yes");
  EXPECT_EQ(proc::read_focused(400, proc.root())->program, "/usr/bin/yes");
  const auto long_option = proc::read_proc(401, proc.root());
  ASSERT_TRUE(long_option);
  EXPECT_EQ(long_option->program, "/usr/bin/yes");
  EXPECT_TRUE(long_option->argv_cut);
  EXPECT_EQ(proc::read_focused(401, proc.root())->program, "/usr/bin/yes");
  // Not the system's loader: a file of that name elsewhere runs itself.
  EXPECT_EQ(proc::read_proc(402, proc.root())->program, "/lib64/ld-linux-x86-64.so.2");
}

// A 14-deep chain, a chain through a kernel thread, a two-process cycle and a vanished parent each
// test one way the ancestor walk can end.
TEST(Ancestry, Walk) {
  FakeProc proc;
  // A chain 1000 -> 1001 -> ... -> 1013 (14 deep), whose top matches.
  for (std::uint32_t i = 0; i < 14; ++i)
    proc.add(FakeProcess(1000 + i).parent(i == 13 ? 1 : 1001 + i).args({i == 13 ? "launcher" : "child"}));
  // A kernel thread in the middle of a chain continues the walk.
  proc.add(FakeProcess(2000).parent(2001).args({"leaf"}));
  proc.add(FakeProcess(2001).parent(2002).raw_cmdline(""));
  proc.add(FakeProcess(2002).args({"launcher"}));
  // A cycle 3000 <-> 3001 that never matches.
  proc.add(FakeProcess(3000).parent(3001).args({"x"}));
  proc.add(FakeProcess(3001).parent(3000).args({"x"}));
  // A parent that vanished.
  proc.add(FakeProcess(4000).parent(4999).args({"x"}));

  // tested gets one entry per predicate call, so its size counts how many processes the walk
  // examined.
  std::vector<std::uint32_t> tested;
  auto launcher = [&](const proc::ProcId& p) {
    tested.push_back(p.ppid);
    return !p.argv.empty() && p.argv[0] == "launcher";
  };
  auto walk = [&](std::uint32_t pid) {
    tested.clear();
    return proc::has_ancestor_matching(pid, launcher, proc.root());
  };

  // The walk examines at most 12 processes, the start included. From 1000 it checks 1000..1011 and
  // stops before the launcher at 1013. From 1002 the launcher is exactly the 12th.
  EXPECT_FALSE(walk(1000));  // the match is the 14th process
  EXPECT_EQ(tested.size(), 12u);
  EXPECT_TRUE(walk(1002));  // now the 12th
  EXPECT_EQ(tested.size(), 12u);
  // The start process is itself tested, so a launcher pid matches after one check.
  EXPECT_TRUE(walk(1013));
  EXPECT_EQ(tested.size(), 1u);
  // 2001 has an empty cmdline, yet the walk passes through it to 2002.
  EXPECT_TRUE(walk(2000));
  EXPECT_FALSE(walk(3000));
  // The cycle ends after each of its two members is checked once.
  EXPECT_EQ(tested.size(), 2u);
  EXPECT_FALSE(walk(4000));
  // The missing parent 4999 ends the walk after the single check of 4000.
  EXPECT_EQ(tested.size(), 1u);
  EXPECT_FALSE(walk(1));
  // Pid 0 gives false without calling the predicate at all.
  EXPECT_FALSE(walk(0));
  EXPECT_TRUE(tested.empty());
}

// The files a process has mapped executable, each once, from its maps
// file: not those only readable, nor anonymous code; a cut file leaves
// every file possible.
TEST(Ancestry, MappedFilesAreTheExecutableOnesOfTheMapsFile) {
  FakeProc proc;
  proc.add(FakeProcess(500).args({"x"}));
  // The lines cover a read-only and two executable mappings of one inode, a deleted library,
  // anonymous code, a path with spaces, read-only data, malformed device or inode fields, and
  // [vdso].
  testing::spit(proc.root() / "500" / "maps",
                "55d0-55d1 r--p 00000000 fe:00 248325                     /usr/bin/yes\n"
                "55d1-55d2 r-xp 00002000 fe:00 248325                     /usr/bin/yes\n"
                "7f00-7f01 r-xp 00000000 103:02 77                        /usr/lib/libc.so.6 (deleted)\n"
                "7f01-7f02 rwxp 00000000 00:00 0 \n"
                "7f02-7f03 r-xp 00000000 fe:00 248325                     /usr/bin/yes\n"
                "7f03-7f04 r-xp 00000000 fe:00 9                          /a dir/with spaces\n"
                "7f04-7f05 r--p 00000000 fe:00 10                         /data\n"
                // No device, a device beyond 32 bits, an inode beyond 64:
                // no file named.
                "7f05-7f06 r-xp 00000000 :00 11                           /no-major\n"
                "7f06-7f07 r-xp 00000000 fe: 12                           /no-minor\n"
                "7f07-7f08 r-xp 00000000 100000000:00 13                  /wide-major\n"
                "7f08-7f09 r-xp 00000000 fe:00 99999999999999999999999    /wide-inode\n"
                "7ffd-7ffe r-xp 00000000 00:00 0                          [vdso]");
  const proc::ProcRoot root(proc.root());
  const auto mapped = proc::read_mapped(root, 500);
  ASSERT_TRUE(mapped);
  // Each executable file appears once here, keyed by device and inode. The hex device fields give
  // the key: "fe:00" becomes makedev(0xfe, 0) and "103:02" becomes makedev(0x103, 2). The "
  // (deleted)" suffix is removed and spaces in the path are kept. The trailing false is the cut
  // flag.
  const proc::MappedFiles want{{{{makedev(0xfe, 0), 248325}, "/usr/bin/yes"},
                                    {{makedev(0x103, 2), 77}, "/usr/lib/libc.so.6"},
                                    {{makedev(0xfe, 0), 9}, "/a dir/with spaces"}},
                                   false};
  EXPECT_EQ(*mapped, want);
  const auto p = proc::read_proc(500, proc.root());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mapped, want);
  EXPECT_TRUE(proc::runs_file(proc::FileId{makedev(0x103, 2), 77}, *p));
  EXPECT_FALSE(proc::runs_file(proc::FileId{makedev(0xfe, 0), 10}, *p));  // read, not run
  // A FileId that is unknown never matches, even against a non-empty list.
  EXPECT_FALSE(proc::runs_file(std::nullopt, *p));
  // Pid 501 was never added, so there is no maps file to read.
  EXPECT_FALSE(proc::read_mapped(root, 501));

  // Past kMapsCap: whatever follows may be any file.
  std::string many;
  while (many.size() <= proc::kMapsCap) many += "7f01-7f02 rw-p 00000000 00:00 0 \n";
  // The filler is writable anonymous mappings, enough to push the file past kMapsCap. The read is
  // cut, and runs_file then answers true even for the read-only /data inode.
  testing::spit(proc.root() / "500" / "maps", many);
  const auto cut = proc::read_proc(500, proc.root());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->mapped.cut);
  EXPECT_TRUE(proc::runs_file(proc::FileId{makedev(0xfe, 0), 10}, *cut));

  // A real process: its own executable is among them.
  struct ::stat st {};
  // stat follows the /proc/self/exe link, so st holds the device and inode of the test binary
  // itself.
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  const proc::ProcRoot real;
  const auto self_mapped = proc::read_mapped(real, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self_mapped);
  EXPECT_FALSE(self_mapped->cut);
  // Only mapped is filled, so runs_file has to find the binary through the maps alone.
  proc::ProcId mapped_only;
  mapped_only.mapped = *self_mapped;
  EXPECT_TRUE(proc::runs_file(proc::FileId::of(st), mapped_only));
  // Whose executable tells what it runs has its maps left unread.
  const auto self = proc::read_proc(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->mapped, proc::MappedFiles{});

  // Read on an allowance: what it leaves unread is not known.
  std::size_t left = 100;
  // The 100-byte allowance is far shorter than the filler maps file now at pid 500. It is spent in
  // full, left drops to 0 and the result is cut.
  const auto spent = proc::read_mapped(root, 500, 0, &left);
  ASSERT_TRUE(spent);
  EXPECT_TRUE(spent->cut);
  EXPECT_EQ(left, 0u);
}

// Who pays for a process's long reads: the real uid of its status where it
// differs from the owner; the owner when the line says nothing usable.
TEST(Ancestry, ThePayerIsTheAccountThatRanTheProcess) {
  // The real uid is the first number on a line that begins with "Uid:". A Name value containing
  // "Uid:" is not such a line. The third argument, 0 here, is returned when the file, the line or
  // the number is missing.
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"a setuid program a child ran", "Name:\tsu\nUid:\t1001\t0\t0\t0\nGid:\t1001\t0\t0\t0\n", 1001},
      {"run by its owner", "Name:\tsu\nUid:\t0\t0\t0\t0\n", 0},
      {"a name that looks like the line", "Name:\tUid:\t77\nUid:\t1001\t0\t0\t0\n", 1001},
      {"no number", "Name:\tsu\nUid:\tx\t0\t0\t0\n", 0},
      {"no line", "Name:\tsu\n", 0},
      {"no file", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.add(FakeProcess(700).args({"su"}));
    // The "no file" case writes no status file, so payer_of finds none.
    if (c.status) testing::spit(proc.root() / "700" / "status", *c.status);
    const proc::ProcRoot root(proc.root());
    EXPECT_EQ(proc::payer_of(root, 700, 0), c.want) << c.name;
  }
}

// The stat line's state, thread count and start time, each a whole number
// or none: a field beyond its type reads as absent, never as 0.
TEST(Ancestry, StatFactsAreWholeNumbersOrNone) {
  FakeProc proc;
  proc.add(FakeProcess(600).args({"x"}));
  // Builds a stat line whose name holds two ") ". It is followed by the state, ppid 7, fifteen
  // zero fields, the thread count as field 20, one zero, the start time as field 22 and a final
  // zero.
  auto line = [](const char* state, const char* threads, const char* start) {
    std::string l = "600 (a) b) c) ";
    l += state;
    l += " 7";
    for (int i = 0; i < 15; ++i) l += " 0";
    return l + " " + threads + " 0 " + start + " 0\n";
  };
  // A start time beyond uint64 or negative reads as nullopt, while ppid 7 and the state letter are
  // still read.
  struct Case {
    std::string line;
    char state;
    std::uint32_t threads;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {line("Z", "3", "4242"), 'Z', 3, 4242},
      {line("S", "1", "99999999999999999999999"), 'S', 1, std::nullopt},
      {line("R", "4294967296", "-1"), 'R', 0, std::nullopt},
  };
  for (const auto& c : cases) {
    proc.set_stat(600, c.line);
    const auto got = proc::read_stat(600, proc.root());
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->ppid, 7u) << c.line;
    EXPECT_EQ(got->state, c.state) << c.line;
    EXPECT_EQ(got->threads, c.threads) << c.line;
    EXPECT_EQ(got->start_time, c.start) << c.line;
  }
}

// Past its share of heads, a pass's snapshot keeps of a process only what
// a scan needs of its first word: a short word whole, and a long one's end
// (where an X server's name is), so that a child's long first words cost
// the daemon a few bytes each.
TEST(Ancestry, ASnapshotPastItsShareKeepsAShortFirstWordOrALongOnesEnd) {
  FakeProc proc;
  // Heads that fill the share to its last byte.
  const std::string line = std::string(proc::kCmdlineCap, 'p') + '\0' + "more";
  const std::size_t head = proc::kCmdlineCap + 1;
  // full is how many such heads fit in kSnapshotBytes. Pid 4000's line then takes the remainder
  // less one byte, so the processes added after it fall past the share.
  const std::uint32_t full = proc::ProcSnapshot::kSnapshotBytes / head;
  for (std::uint32_t i = 0; i < full; ++i) proc.add(FakeProcess(1000 + i).raw_cmdline(line), 1001);
  proc.add(FakeProcess(4000).raw_cmdline(std::string(proc::ProcSnapshot::kSnapshotBytes - full * head - 1, 'f')));
  const std::string long_word = std::string(16000 - 4, 'w') + "Xorg";
  // The second argument of add is the owner uid. Processes added without it are expected to have
  // owner 0.
  proc.add(FakeProcess(5000).args({long_word, ":1"}), 1001);
  proc.add(FakeProcess(5001).args({"/usr/lib/xorg/Xorg", ":0", "vt7"}));
  proc.add(FakeProcess(5002).raw_cmdline(std::string(proc::kCmdlineCap + 10, 'c')), 1001);
  proc::ProcSnapshot snap(proc.root());
  for (const auto pid : snap.pids()) ASSERT_TRUE(snap.head(pid)) << pid;
  // Heads inside the share are kept whole.
  EXPECT_TRUE(snap.head(1000)->kept);
  const auto& longer = *snap.head(5000);
  EXPECT_FALSE(longer.kept);
  EXPECT_FALSE(longer.word_whole);
  // Past the share, a first word longer than kWordEnd keeps only its last kWordEnd bytes, so the
  // trailing "Xorg" survives.
  EXPECT_EQ(longer.bytes, long_word.substr(long_word.size() - proc::ProcSnapshot::kWordEnd));
  EXPECT_EQ(longer.owner, 1001u);
  const auto& xorg = *snap.head(5001);
  EXPECT_FALSE(xorg.kept);
  // A short first word past the share is stored whole, without the rest of its line.
  EXPECT_TRUE(xorg.word_whole);
  EXPECT_EQ(xorg.bytes, "/usr/lib/xorg/Xorg");
  EXPECT_EQ(xorg.owner, 0u);
  // A first word longer than the head (16,384 bytes and more): no end to
  // show.
  EXPECT_EQ(snap.head(5002)->bytes, "");
  // Its reader reads the line again.
  const auto again = proc::read_cmdline(snap.root(), 5000, std::nullopt, nullptr, &longer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->argv, (std::vector<std::string>{long_word, ":1"}));
}

// Uses the real /proc. The predicate compares exe paths, so the test process, first in the walk,
// matches itself.
TEST(Ancestry, RealSelf) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto p = proc::read_proc(self);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(p->argv.empty());
  EXPECT_TRUE(p->exe);
  EXPECT_TRUE(proc::has_ancestor_matching(self, [&](const proc::ProcId& id) { return id.exe == p->exe; }));
}

}  // namespace
}  // namespace tavrind
