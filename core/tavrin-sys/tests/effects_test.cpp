/*
 * Tests the system effects: cgroup freezing, virtual-terminal control, flatpak query and install,
 * Firefox policy writes and the DNS plan file. Paths are moved under temporary directories,
 * through EffectPaths::under or constructor arguments. Programs are replaced by FakeBin scripts or
 * a RecordingProcessRunner that log each argument list. Terminal requests go through an injected
 * ioctl that records which device each descriptor points at, so request numbers and device
 * fallback are checked without a real console.
 */
#include "tavrin/sys/effects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_test_support.hpp"
#include "tavrin/sys/process_fake.hpp"

namespace tavrin::sys::effects {
namespace {

using effects_testing::FakeBin;
using effects_testing::slurp;
using effects_testing::spit;
using effects_testing::TempDir;
using Argvs = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------- paths

TEST(EffectPaths, RealValuesAndScratchRoots) {
  // Defaults are the real system paths.
  EffectPaths real;
  EXPECT_EQ(real.cgroup_root, "/sys/fs/cgroup");
  EXPECT_EQ(real.consoles, (std::vector<fs::path>{"/dev/console", "/dev/tty0"}));
  EXPECT_EQ(real.firefox_policies, "/etc/firefox/policies");
  EXPECT_EQ(real.dns_dir(), "/var/lib/tavrin/dns");

  // under() prefixes every path with the given root, so the consoles and the DNS directory move
  // along with the rest.
  EffectPaths t = EffectPaths::under("/tmp/x");
  EXPECT_EQ(t.cgroup_root, "/tmp/x/sys/fs/cgroup");
  EXPECT_EQ(t.consoles, (std::vector<fs::path>{"/tmp/x/dev/console", "/tmp/x/dev/tty0"}));
  EXPECT_EQ(t.firefox_policies, "/tmp/x/etc/firefox/policies");
  EXPECT_EQ(t.dns_dir(), "/tmp/x/var/lib/tavrin/dns");
}

// ---------------------------------------------------------------- freezer

TEST(RealCgroupFreezer, FreezeAndThawReplaceTheControlFileOnAScratchTree) {
  TempDir t;
  RealCgroupFreezer f(t / "cgroup");
  const std::string group = "user.slice/user-1000.slice";
  const fs::path file = t / "cgroup/user.slice/user-1000.slice/cgroup.freeze";
  fs::create_directories(file.parent_path());
  // The control file starts with extra text. After freeze it holds just "1", so the write replaces
  // the file instead of writing over its start.
  spit(file, "0\nleft over");

  ASSERT_TRUE(f.freeze(group).has_value());
  EXPECT_EQ(slurp(file), "1");
  ASSERT_TRUE(f.thaw(group).has_value());
  EXPECT_EQ(slurp(file), "0");
}

TEST(RealCgroupFreezer, ExistsNeedsTheFreezeFile) {
  TempDir t;
  RealCgroupFreezer f(t / "cgroup");
  fs::create_directories(t / "cgroup/user.slice/user-1001.slice");
  EXPECT_FALSE(f.exists("user.slice/user-1001.slice"));  // no cgroup v2 freezer
  EXPECT_FALSE(f.exists("user.slice/user-1002.slice"));  // no group
  // Any content counts: exists only looks for the file.
  spit(t / "cgroup/user.slice/user-1001.slice/cgroup.freeze", "whatever");
  EXPECT_TRUE(f.exists("user.slice/user-1001.slice"));
}

TEST(RealCgroupFreezer, AMissingGroupIsAnErrorLabelledWithTheControlFile) {
  TempDir t;
  RealCgroupFreezer f(t / "cgroup");
  auto r = f.freeze("user.slice/user-1003.slice");
  ASSERT_FALSE(r.has_value());
  // The error is labelled with the control file's name, not its full path, and freeze creates no
  // directories for a missing group.
  EXPECT_EQ(r.error().to_string(), "io error: cgroup.freeze: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(t / "cgroup/user.slice"));
}

// ---------------------------------------------------------------- terminals

struct IoctlCall {
  // Path the descriptor pointed at when the request came, empty if readlink failed.
  std::string device;
  unsigned long request;
  unsigned long arg;
  // Kept so the test can check afterwards that the descriptor was closed.
  int fd;
};

// An ioctl that records which device each request went to and answers with
// `answer` (0 or an error number).
struct FakeIoctl {
  std::vector<IoctlCall>* calls;
  int answer = 0;
  int operator()(int fd, unsigned long request, unsigned long arg) const {
    char buf[4096];
    // Reads the target of /proc/self/fd/<fd> to learn which file the code under test opened.
    // readlink adds no terminating NUL, so its length n bounds the string.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    calls->push_back({n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), request, arg, fd});
    return answer;
  }
};

TEST(RealVtControl, RequestNumbersAndArguments) {
  // Request numbers of the Linux VT interface: activate, lock switching and unlock switching.
  EXPECT_EQ(kVtActivate, 0x5606u);
  EXPECT_EQ(kVtLockSwitch, 0x560Bu);
  EXPECT_EQ(kVtUnlockSwitch, 0x560Cu);

  TempDir t;
  spit(t / "console", "");
  std::vector<IoctlCall> calls;
  RealVtControl vt({t / "console"}, FakeIoctl{&calls});
  ASSERT_TRUE(vt.set_vt_switching(true).has_value());
  ASSERT_TRUE(vt.set_vt_switching(false).has_value());
  ASSERT_TRUE(vt.activate_vt(7).has_value());
  ASSERT_EQ(calls.size(), 3u);
  // Enabling switching sends unlock and disabling sends lock, both with argument 0; activate
  // passes the VT number.
  EXPECT_EQ(calls[0].request, 0x560Cu);
  EXPECT_EQ(calls[0].arg, 0u);
  EXPECT_EQ(calls[1].request, 0x560Bu);
  EXPECT_EQ(calls[1].arg, 0u);
  EXPECT_EQ(calls[2].request, 0x5606u);
  EXPECT_EQ(calls[2].arg, 7u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.device, (t / "console").string());
    // The device is closed after each request.
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);
  }
}

TEST(RealVtControl, FallsBackToTheSecondDeviceAndNamesTheLastFailure) {
  TempDir t;
  spit(t / "tty0", "");
  std::vector<IoctlCall> calls;
  // console does not exist here, so each request falls through to tty0.
  RealVtControl vt({t / "console", t / "tty0"}, FakeIoctl{&calls});
  ASSERT_TRUE(vt.set_vt_switching(false).has_value());
  ASSERT_TRUE(vt.activate_vt(2).has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].device, (t / "tty0").string());
  EXPECT_EQ(calls[1].device, (t / "tty0").string());

  fs::create_directories(t / "console-dir");
  RealVtControl none({t / "console", t / "missing-tty0"}, FakeIoctl{&calls});
  auto r = none.activate_vt(7);
  ASSERT_FALSE(r.has_value());
  // Both devices are missing, and the error is the second one's ENOENT, still labelled "open
  // console".
  EXPECT_EQ(r.error().to_string(), "io error: open console: No such file or directory (os error 2)");
  auto s = none.set_vt_switching(true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "io error: open console: No such file or directory (os error 2)");
  // The second device's failure is the one reported.
  RealVtControl dir({t / "console", t / "console-dir"}, FakeIoctl{&calls});
  EXPECT_EQ(dir.set_vt_switching(true).error().to_string(),
            "io error: open console: Is a directory (os error 21)");
  // The directory already fails at open, so no ioctl is recorded and the count stays at 2.
  EXPECT_EQ(calls.size(), 2u);
}

TEST(RealVtControl, RefusedRequestsCarryTheirTemplates) {
  TempDir t;
  spit(t / "console", "");
  std::vector<IoctlCall> calls;
  // The fake answers EPERM. Activate names its VT in the message, while the switching calls share
  // a generic label.
  RealVtControl vt({t / "console"}, FakeIoctl{&calls, EPERM});
  EXPECT_EQ(vt.activate_vt(7).error().to_string(), "io error: VT_ACTIVATE 7 failed: Operation not permitted (os error 1)");
  EXPECT_EQ(vt.set_vt_switching(false).error().to_string(), "io error: VT ioctl failed: Operation not permitted (os error 1)");
  for (const auto& c : calls) EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);

  // The kernel's own answer for a device that is no terminal.
  RealVtControl kernel({t / "console"}, &RealVtControl::kernel_ioctl);
  EXPECT_EQ(kernel.activate_vt(3).error().to_string(),
            "io error: VT_ACTIVATE 3 failed: Inappropriate ioctl for device (os error 25)");
}

// ---------------------------------------------------------------- flatpak

struct FlatpakFixture : ::testing::Test {
  TempDir t;
  FakeBin bin{t / "bin"};
  process::RealProcessRunner runner = bin.runner();
  FlatpakFixture() { bin.add("flatpak"); }
};

using RealFlatpak = FlatpakFixture;

TEST_F(RealFlatpak, IsInstalledMatchesWholeTrimmedLines) {
  // The listing has CRLF, padded, blank, differently cased, longer and unterminated lines, to
  // check how each line is trimmed and compared.
  bin.set_out("flatpak", "org.other.App\r\n  org.example.Game  \n\nORG.EXAMPLE.CASE\norg.example.Long.Name\norg.example.Last");
  RealFlatpakOps ops(runner);
  struct Case {
    const char* id;
    bool installed;
  } cases[] = {
      {"org.other.App", true},          // CR LF ending
      {"org.example.Game", true},       // blanks around it
      {"org.example.Last", true},       // last line without LF
      {"org.example.case", false},      // letter case differs
      {"org.example.Long", false},      // a further dot and name follow
      {"", false},                      // empty lines are dropped
  };
  for (const auto& c : cases) {
    auto r = ops.is_installed_system(c.id);
    ASSERT_TRUE(r.has_value()) << c.id;
    EXPECT_EQ(*r, c.installed) << c.id;
  }
  // Only system-wide applications are listed, one application ID per line.
  EXPECT_EQ(bin.argvs().front(),
            (std::vector<std::string>{"flatpak", "list", "--system", "--app", "--columns=application"}));
}

TEST_F(RealFlatpak, IsInstalledIsFalseWhenFlatpakFailsAndAnErrorWhenItIsMissing) {
  bin.set_code("flatpak", 1);
  bin.set_err("flatpak", "error: no system installation\n");
  RealFlatpakOps ops(runner);
  auto r = ops.is_installed_system("org.example.Game");
  // A flatpak that runs but fails counts as not installed, not as an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  process::RealProcessRunner bare(std::vector<std::string>{"PATH=" + (t / "empty").string()});
  RealFlatpakOps missing(bare);
  // A flatpak that cannot be started is an error for both queries and installs.
  EXPECT_EQ(missing.is_installed_system("org.example.Game").error().to_string(),
            "io error: flatpak: No such file or directory (os error 2)");
  EXPECT_EQ(missing.install_system("org.example.Game").error().to_string(),
            "io error: flatpak: No such file or directory (os error 2)");
}

TEST_F(RealFlatpak, InstallEndsOptionsBeforeTheRemoteAndTheRef) {
  RealFlatpakOps ops(runner);
  ASSERT_TRUE(ops.install_system("org.example.Game").has_value());
  // "--" ends option parsing before the fixed remote flathub and the ref.
  EXPECT_EQ(bin.argvs(), (Argvs{{"flatpak", "install", "--system", "--noninteractive", "--assumeyes", "--", "flathub",
                                 "org.example.Game"}}));
}

TEST_F(RealFlatpak, InstallFailureCarriesTrimmedStandardError) {
  bin.set_code("flatpak", 1);
  bin.set_out("flatpak", "progress noise\n");
  bin.set_err("flatpak", "\n\n  error: Nothing matches org.example.Nope in remote flathub \n\n");
  RealFlatpakOps ops(runner);
  // Only standard error, trimmed, is carried; standard output is left out.
  EXPECT_EQ(ops.install_system("org.example.Nope").error().to_string(),
            "io error: flatpak install failed: error: Nothing matches org.example.Nope in remote flathub");
}

TEST_F(RealFlatpak, RefsThatLookLikeOptionsNeverRun) {
  RealFlatpakOps ops(runner);
  // Each of these starts with a dash and is refused before flatpak runs.
  for (const char* ref : {"-y", "--from=https://evil.example/x.flatpakref", "-", "--"}) {
    auto r = ops.install_system(ref);
    ASSERT_FALSE(r.has_value()) << ref;
    EXPECT_EQ(r.error(), SysError::conflict("invalid flatpak ref")) << ref;
  }
  EXPECT_TRUE(bin.calls().empty());
}

TEST_F(RealFlatpak, AnInstallThatHangsIsEndedAtItsDeadline) {
  EXPECT_EQ(RealFlatpakOps::kInstallDeadline, std::chrono::minutes(15));
  bin.set_hang("flatpak");
  // 300 ms replaces the 15-minute default; set_hang makes the fake never exit.
  RealFlatpakOps ops(runner, std::chrono::milliseconds(300));
  auto r = ops.install_system("org.example.Slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io error: flatpak install failed: timed out after 300 ms");
  // The hung install ran once and was not retried.
  ASSERT_EQ(bin.calls().size(), 1u);
}

// A flatpak that answers and exits while something it started still holds
// its standard output: the answer counts at once, and an install that
// ended in time is no time-out.
TEST_F(RealFlatpak, ADescendantHoldingTheOutputDoesNotHoldTheCall) {
  // The fake prints the ID and exits, but a background sleep keeps the inherited output open for 6
  // s.
  spit(bin.dir() / "flatpak", "#!/bin/sh\necho org.example.Game\nsleep 6 &\nexit 0\n");
  fs::permissions(bin.dir() / "flatpak", fs::perms(0755));
  // The 2 s deadline is shorter than that sleep. Waiting for the output to close would time out or
  // take over 1.5 s, and either fails the checks below.
  RealFlatpakOps ops(runner, std::chrono::seconds(2));
  for (int call = 0; call < 2; ++call) {
    const auto begun = std::chrono::steady_clock::now();
    if (call == 0) {
      EXPECT_EQ(ops.is_installed_system("org.example.Game").value(), true);
    } else {
      auto r = ops.install_system("org.example.Game");
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500)) << call;
  }
}

TEST(RunOk, MapsRunnerFailuresToTheProgramLabel) {
  process::RecordingProcessRunner fake;
  // The first spawn fails with EACCES. The message carries the program name given to run_ok.
  fake.push_spawn_failure(EACCES);
  auto r = run_ok(fake, "fapolicyd-cli", {"--update"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io error: fapolicyd-cli: Permission denied (os error 13)");
  ASSERT_EQ(fake.calls().size(), 1u);
  const auto& cmd = fake.calls()[0].cmd;
  EXPECT_FALSE(cmd.input.has_value());  // standard input is empty
  EXPECT_EQ(cmd.out, process::Stdio::Capture);
  EXPECT_EQ(cmd.err, process::Stdio::Capture);
}

// ---------------------------------------------------------------- web policy

struct PolicyFixture : ::testing::Test {
  TempDir t;
  FakeBin bin{t / "bin"};
  process::RealProcessRunner runner = bin.runner();
  PolicyFixture() { bin.add("chattr"); }
};

using RealWebPolicy = PolicyFixture;

TEST_F(RealWebPolicy, UnlocksWritesThroughTheTemporaryFileAndLocksAgain) {
  const fs::path dir = t / "etc/firefox/policies";
  RealWebPolicyOps ops(dir, true, runner);
  const std::string doc = R"({"policies":{"DisableDeveloperTools":true}})";
  ASSERT_TRUE(ops.write_policies(doc).has_value());
  EXPECT_EQ(slurp(dir / "policies.json"), doc);
  EXPECT_FALSE(fs::exists(dir / "policies.tmp"));

  // Two chattr runs in order: -i on the policy file before the write, +i after the file exists.
  auto calls = bin.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string file = (dir / "policies.json").string();
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"chattr", "-i", file}));
  EXPECT_FALSE(calls[0].last_arg_exists);  // the first write: nothing to unlock yet
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"chattr", "+i", file}));
  EXPECT_TRUE(calls[1].last_arg_exists);
}

TEST_F(RealWebPolicy, AFailedChattrIsIgnored) {
  // A chattr that fails with code 1, or is absent from PATH, does not fail the write; the file is
  // still written.
  bin.set_code("chattr", 1);
  bin.set_err("chattr", "chattr: Operation not supported while reading flags\n");
  RealWebPolicyOps ops(t / "policies", true, runner);
  EXPECT_TRUE(ops.write_policies("{}").has_value());
  EXPECT_EQ(slurp(t / "policies/policies.json"), "{}");

  process::RealProcessRunner bare(std::vector<std::string>{"PATH=" + (t / "empty").string()});
  RealWebPolicyOps no_chattr(t / "policies", true, bare);
  EXPECT_TRUE(no_chattr.write_policies("{\"a\":1}").has_value());
  EXPECT_EQ(slurp(t / "policies/policies.json"), "{\"a\":1}");
}

TEST_F(RealWebPolicy, AFailedWriteIsReturnedAndTheFileIsNotLockedAgain) {
  spit(t / "not-a-dir", "file");
  const fs::path dir = t / "not-a-dir/policies";
  RealWebPolicyOps ops(dir, true, runner);
  auto r = ops.write_policies("{}");
  ASSERT_FALSE(r.has_value());
  // A regular file where a directory should be makes directory creation fail. The error is
  // returned and only the -i call ran, so +i is skipped.
  EXPECT_TRUE(r.error().to_string().starts_with("io error: create_dir_all: ")) << r.error().to_string();
  EXPECT_EQ(bin.argvs(), (Argvs{{"chattr", "-i", (dir / "policies.json").string()}}));
}

TEST_F(RealWebPolicy, WithoutImmutableNoProgramRuns) {
  RealWebPolicyOps ops(t / "policies", false, runner);
  ASSERT_TRUE(ops.write_policies("{}").has_value());
  EXPECT_EQ(slurp(t / "policies/policies.json"), "{}");
  EXPECT_TRUE(bin.calls().empty());
}

TEST(RealWebPolicyStreams, ChattrRunsWithTheCallersStreamsAndIsAwaited) {
  TempDir t;
  process::RecordingProcessRunner fake;
  // Only the first spawn fails; the +i run is recorded normally.
  fake.push_spawn_failure(ENOENT);  // "-i" cannot start: ignored
  RealWebPolicyOps ops(t / "p", true, fake);
  ASSERT_TRUE(ops.write_policies("{}").has_value());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // Both runs go through Run, with inherited output and error and no standard input, unlike
    // run_ok, which captures both.
    EXPECT_EQ(c.via, process::RecordingProcessRunner::Via::Run);
    EXPECT_EQ(c.cmd.out, process::Stdio::Inherit);
    EXPECT_EQ(c.cmd.err, process::Stdio::Inherit);
    EXPECT_FALSE(c.cmd.input.has_value());
  }
  EXPECT_EQ(calls[1].cmd.argv(), (std::vector<std::string>{"chattr", "+i", (t / "p/policies.json").string()}));
}

// ---------------------------------------------------------------- DNS plan

TEST(RealDnsFilter, WritesThePlanIntoAFreshDirectory) {
  TempDir t;
  // The DNS directory does not exist yet. apply_plan creates it, writes plan.json by way of
  // plan.tmp, and a second plan replaces the first.
  RealDnsFilterOps ops(EffectPaths::under(t.path()).dns_dir());
  const std::string plan = R"({"v":1,"mode":"strict"})";
  ASSERT_TRUE(ops.apply_plan(plan).has_value());
  EXPECT_EQ(slurp(t / "var/lib/tavrin/dns/plan.json"), plan);
  EXPECT_FALSE(fs::exists(t / "var/lib/tavrin/dns/plan.tmp"));
  ASSERT_TRUE(ops.apply_plan("{}").has_value());
  EXPECT_EQ(slurp(t / "var/lib/tavrin/dns/plan.json"), "{}");
}

TEST(RealDnsFilter, AFailedWriteIsTheAtomicWritesError) {
  TempDir t;
  // A directory with content at plan.json makes the final rename fail, and that error is passed
  // through unchanged.
  fs::create_directories(t / "dns/plan.json/occupied");
  RealDnsFilterOps ops(t / "dns");
  auto r = ops.apply_plan("{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("io error: rename: ")) << r.error().to_string();
}

}  // namespace
}  // namespace tavrin::sys::effects
