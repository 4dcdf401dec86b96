/*
 * Tests the recovery helper's run entry over a scratch root. The fixture writes passwd, group, a
 * fake proc status and frozen cgroup.freeze files, then calls rc::run with a
 * RecordingProcessRunner that replays scripted answers (exit code, then standard output) and
 * records each command. Assertions check the returned status and error text, every zenity,
 * systemctl and pkill argv in order, the pause flag and its modes, and each user slice's freeze
 * file. The environment, including TAVRIN_PAUSE_FLAG and PKEXEC_UID, comes from the `env` map
 * through a lookup lambda. A held InstanceLock stands in for a running daemon.
 */
#include "tavrind/helpers/recovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/process_fake.hpp"
#include "tavrind/helpers/instance_lock.hpp"

namespace {

namespace rc = tavrind::helpers::recovery;
namespace fs = std::filesystem;
using tavrin::sys::process::RecordingProcessRunner;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::TempDir;

// Every dialog carries this title as its third argv element, so the whole-vector comparisons below
// depend on it.
const std::string kTitle = "--title=Tavrin \u2014 Recovery";
// Expected only when children are actually thawed: after Pause, after a confirmed turn-off with no
// daemon left, and under --thaw-all.
const std::vector<std::string> kPkill = {"pkill", "-x", "tavrin-lock"};
// The menu's text picks one of three states: no lock holder and no flag, a lock holder and no
// flag, or a flag present whatever the daemon does.
const std::string kMenuNoDaemon =
    "--text=Tavrin isn't running on this computer, so no limits are enforced now. What would you like to do?";
const std::string kMenuEnforcing = "--text=Tavrin is enforcing limits on this computer. What would you like to do?";
const std::string kMenuPaused = "--text=Tavrin is paused on this computer. What would you like to do?";
// Told after Resume removed a flag while no daemon holds the lock.
const std::string kResumedNoDaemon =
    "--text=The pause is lifted, but Tavrin isn't running, so no limits are enforced now. They apply once tavrind "
    "runs.";
const std::string kResumedEnforcing = "--text=Tavrin is enforcing limits again.";
// Resume with nothing paused changes nothing, and says so.
const std::string kNotPausedNoDaemon =
    "--text=Tavrin wasn't paused, but Tavrin isn't running, so no limits are enforced now. They apply once tavrind "
    "runs.";
// Told after Resume found no flag while a daemon holds the lock.
const std::string kNotPausedEnforcing =
    "--text=Tavrin wasn't paused, so nothing changed: it is enforcing limits on this computer.";

class RecoveryTest : public ::testing::Test {
 protected:
  // The initialisers rely on declaration order: `root` is declared before `paths` and `freezer`,
  // so the temporary directory exists before both are built from it.
  RecoveryTest() : paths(rc::Paths::under(root.path())), freezer(root / "cgroup") {
    ::umask(0);
    // By default the process reads as uid 0 in all four fields; the refusal test overwrites this
    // line.
    status("Uid:\t0\t0\t0\t0\n");
    // kid (1000) is managed; zed has uid 0 and sits in the managed group; adm1 (1001) is managed
    // but also in sudo, which makes it an administrator.
    write(paths.passwd,
          "root:x:0:0::/root:/bin/sh\nkid:x:1000:1000::/home/kid:/bin/sh\nzed:x:0:5::/z:/bin/sh\n"
          "adm1:x:1001:1001::/a:/bin/sh\n");
    write(paths.group, "tavrin-managed:x:900:kid,zed,adm1\nsudo:x:27:adm1\n");
    // Each slice starts as "1\n"; a thaw writes "0" with no newline, so the tests can tell a
    // helper write from content left untouched.
    for (auto uid : {0, 1000, 1001}) {
      fs::create_directories(root / fmt::format("cgroup/user.slice/user-{}.slice", uid));
      write(root / fmt::format("cgroup/user.slice/user-{}.slice/cgroup.freeze", uid), "1\n");
    }
    // run/new does not exist yet, so a pause must create it; the pause test checks its 0755 mode.
    env["TAVRIN_PAUSE_FLAG"] = (root / "run/new/paused").string();
  }
  ~RecoveryTest() override { ::umask(022); }

  // Dialogs shown to the administrator at the display, uid 1001.
  tavrind::helpers::helper_io::Dialogs dialogs(const tavrin::sys::process::ProcessRunner& r) {
    // The dialogs run as the administrator at the display, uid and gid 1001 with home /a.
    return tavrind::helpers::helper_io::Dialogs(r, tavrind::helpers::helper_io::DialogUser{1001, 1001, "/a"}, lookup());
  }
  // The lambda looks `env` up at each call, so entries set after construction are still seen.
  tavrind::helpers::helper_io::EnvLookup lookup() {
    return [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  void write(const fs::path& p, std::string_view body) { ASSERT_TRUE(tavrin::sys::fsutil::replace_file(p, body)); }
  // Prefixes a Name line; passing an empty string leaves the status file with no Uid line at all.
  void status(std::string_view uid_line) { write(paths.proc_status, std::string("Name:\tx\n") + std::string(uid_line)); }
  std::string freeze(int uid) { return slurp(root / fmt::format("cgroup/user.slice/user-{}.slice/cgroup.freeze", uid)); }
  // The same runner backs both the commands and the dialogs, so `runner` records the full
  // sequence.
  rc::Outcome run(std::vector<std::string> args = {}) {
    auto lookup = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return rc::run(args, paths, lookup, rc::Ports{runner, dialogs(runner), freezer, vt});
  }

  // Records each set_vt_switching argument; the pause test expects exactly one call, with true.
  class FakeVt final : public tavrin::sys::effects::VtControl {
   public:
    tavrin::sys::SysResult<void> set_vt_switching(bool allowed) const override {
      allowed_calls.push_back(allowed);
      return {};
    }
    tavrin::sys::SysResult<void> activate_vt(std::uint32_t) const override { return {}; }
    mutable std::vector<bool> allowed_calls;
  };

  TempDir root;
  rc::Paths paths;
  tavrin::sys::effects::RealCgroupFreezer freezer;
  FakeVt vt;
  RecordingProcessRunner runner;
  std::map<std::string, std::string> env;
};

// Three status forms are refused: uid 1000, a Uid line with one field only, and no Uid line. Each
// is refused with and without --thaw-all, even with another argument before it, and no command
// runs and nothing is thawed.
TEST_F(RecoveryTest, RefusesNonRootWithAndWithoutThawAll) {
  for (auto line : {"Uid:\t1000\t1000\t1000\t1000\n", "Uid:\t0\n", ""}) {
    status(line);
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"x", "--thaw-all"}}) {
      auto o = run(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "tavrin-recovery: must run as root: sudo tavrin-recovery, or Recovery in Tavrin's console.\n");
    }
  }
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(freeze(1000), "1\n");
}

TEST_F(RecoveryTest, ManagedCallerGetsTheErrorDialog) {
  // 1000 is in tavrin-managed and not in sudo, so the caller counts as a child and gets the error
  // dialog.
  env["PKEXEC_UID"] = "1000";
  auto o = run();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tavrin-recovery: refused \u2014 caller is a managed child (uid Some(1000))\n");
  ASSERT_EQ(runner.argvs().size(), 1u);
  EXPECT_EQ(runner.argvs()[0], (std::vector<std::string>{"zenity", "--error", kTitle,
                                                         "--text=Recovery is for the computer's administrator only."}));
  // " 1000" is no caller uid, and an administrator member is no child: the menu.
  for (auto caller : {" 1000", "1001"}) {
    // Exit 1 from the list dialog acts as a cancel: the run ends with status 0 after exactly one
    // call.
    RecordingProcessRunner menu;
    env["PKEXEC_UID"] = caller;
    auto lookup = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    menu.push_exit(1);
    EXPECT_EQ(rc::run({}, paths, lookup, rc::Ports{menu, dialogs(menu), freezer, vt}).status, 0);
    ASSERT_EQ(menu.argvs().size(), 1u);
    EXPECT_EQ(menu.argvs()[0][1], "--list");
  }
}

TEST_F(RecoveryTest, NobodyToShowTheMenuToMeansNoMenu) {
  // Started by hand, without an authority file that names the display's
  // owner: no dialog runs, so none can run as root.
  RecordingProcessRunner nobody;
  // With no display user, no dialog can be shown. The run fails with the shared no-dialog line,
  // runs nothing, and writes no flag.
  const tavrind::helpers::helper_io::Dialogs none(nobody, std::nullopt, lookup());
  auto o = rc::run({}, paths, lookup(), rc::Ports{nobody, none, freezer, vt});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, tavrind::helpers::helper_io::no_dialog_line("tavrin-recovery"));
  EXPECT_TRUE(nobody.calls().empty());
  EXPECT_FALSE(fs::exists(root / "run/new/paused"));
}

TEST_F(RecoveryTest, PauseWritesFlagThawsChildrenAndEndsPanels) {
  // The answer is accepted with surrounding whitespace and a newline; other tests pick items by
  // their first word alone.
  runner.push_exit(0, " Pause \u2014 unfreeze now, keep the settings\n");
  auto o = run();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(slurp(root / "run/new/paused"), "paused\n");
  struct stat s {};
  ASSERT_EQ(::stat((root / "run/new").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755);
  ASSERT_EQ(::stat((root / "run/new/paused").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644);
  // Only uid 1000 is thawed: uid 0 and the administrator 1001 keep their original "1\n".
  EXPECT_EQ(freeze(1000), "0");
  EXPECT_EQ(freeze(0), "1\n");     // uid 0 is never a freeze target
  EXPECT_EQ(freeze(1001), "1\n");  // an administrator is not managed
  EXPECT_EQ(vt.allowed_calls, std::vector<bool>{true});
  auto argvs = runner.argvs();
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[0], (std::vector<std::string>{
                          "zenity", "--list", kTitle, kMenuNoDaemon,
                          "--column=Action", "--hide-header", "Pause \u2014 unfreeze now, keep the settings",
                          "Resume \u2014 start enforcing limits again", "Turn Tavrin off completely"}));
  // Live lock panels are ended after the thaw and before the confirmation dialog.
  EXPECT_EQ(argvs[1], kPkill);
  EXPECT_EQ(argvs[2], (std::vector<std::string>{"zenity", "--info", kTitle,
                                                "--text=Tavrin is paused \u2014 the computer is usable now. Open "
                                                "Recovery again to resume."}));
}

// A symlink at the flag path is refused. The link's target keeps its content, nothing is thawed,
// pkill never runs, and the second call is an error dialog.
TEST_F(RecoveryTest, PauseFlagThroughSymlinkIsRefusedAndNothingThawed) {
  fs::create_directories(root / "run/new");
  write(root / "victim", "keep");
  fs::create_symlink(root / "victim", root / "run/new/paused");
  runner.push_exit(0, "Pause");
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(slurp(root / "victim"), "keep");
  EXPECT_EQ(freeze(1000), "1\n");
  auto argvs = runner.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[1][1], "--error");
  EXPECT_TRUE(argvs[1][3].starts_with("--text=Could not pause: ")) << argvs[1][3];
}

TEST_F(RecoveryTest, ResumeTurnOffAndThawAll) {
  // Resume without a flag says nothing was paused, and that nothing is
  // enforced while no daemon runs.
  runner.push_exit(0, "Resume");
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(runner.argvs().back(), (std::vector<std::string>{"zenity", "--info", kTitle, kNotPausedNoDaemon}));
  // Resume removes the flag but leaves the freeze files alone; only the daemon would freeze again.
  write(root / "run/new/paused", "paused\n");
  RecordingProcessRunner resume;
  resume.push_exit(0, "Resume");
  auto lookup = [this](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(rc::run({}, paths, lookup, rc::Ports{resume, dialogs(resume), freezer, vt}).status, 0);
  // While the pause is in force the menu says so, not that limits are enforced.
  ASSERT_FALSE(resume.argvs().empty());
  EXPECT_EQ(resume.argvs()[0][3], "--text=Tavrin is paused on this computer. What would you like to do?");
  EXPECT_FALSE(fs::exists(root / "run/new/paused"));
  EXPECT_EQ(freeze(1000), "1\n");

  // Turn off, answered No: nothing more.
  RecordingProcessRunner no;
  no.push_exit(0, "Turn Tavrin off completely");
  // Exit 1 answers No to the question, so only the menu and the question run.
  no.push_exit(1);
  EXPECT_EQ(rc::run({}, paths, lookup, rc::Ports{no, dialogs(no), freezer, vt}).status, 0);
  ASSERT_EQ(no.argvs().size(), 2u);
  EXPECT_EQ(no.argvs()[1], (std::vector<std::string>{"zenity", "--question", kTitle,
                                                     "--text=Turn Tavrin off completely? Its service stops, and no "
                                                     "limits are kept until it is started again."}));
  EXPECT_EQ(freeze(1000), "1\n");

  // Yes: disable, thaw, tell.
  RecordingProcessRunner yes;
  yes.push_exit(0, "Turn Tavrin off completely");
  // Exit 0 answers Yes. With no lock held, the five calls are menu, question, systemctl, pkill and
  // the info dialog.
  yes.push_exit(0);
  EXPECT_EQ(rc::run({}, paths, lookup, rc::Ports{yes, dialogs(yes), freezer, vt}).status, 0);
  auto a = yes.argvs();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[2], (std::vector<std::string>{"systemctl", "disable", "--now", "tavrind"}));
  EXPECT_EQ(a[3], kPkill);
  EXPECT_EQ(a[4], (std::vector<std::string>{
                      "zenity", "--info", kTitle,
                      "--text=Tavrin is turned off: tavrind has stopped and won't start with the computer, so no "
                      "limits are kept. To turn it on again, as root: systemctl enable --now tavrind"}));
  EXPECT_EQ(freeze(1000), "0");
  // Only the dialogs leave root.
  for (const auto& call : yes.calls())
    EXPECT_EQ(call.cmd.as_account.has_value(), call.cmd.program == "zenity") << call.cmd.program;

  // --thaw-all: no caller check, no dialog.
  write(root / "cgroup/user.slice/user-1000.slice/cgroup.freeze", "1\n");
  // A caller uid that menu mode would refuse has no effect with --thaw-all: only pkill runs, then
  // the thaw.
  env["PKEXEC_UID"] = "1000";
  RecordingProcessRunner thaw;
  EXPECT_EQ(rc::run(std::vector<std::string>{"--thaw-all"}, paths, lookup, rc::Ports{thaw, dialogs(thaw), freezer, vt}).status, 0);
  EXPECT_EQ(thaw.argvs(), std::vector<std::vector<std::string>>{kPkill});
  EXPECT_EQ(freeze(1000), "0");
}

// The menu and Resume say that limits are enforced only while a daemon
// holds its one-daemon lock; a pause flag that cannot be removed is a
// failure, and the pause stays.
TEST_F(RecoveryTest, MenuAndResumeSayWhetherLimitsAreEnforced) {
  const fs::path flag = root / "run/new/paused";
  enum class Flag { None, File, Stuck };
  struct Case {
    const char* name;
    bool daemon;
    Flag flag;
    std::string menu;
    std::vector<std::string> told;
  };
  // Flag::Stuck makes the flag a directory with a file inside, so removing it fails with
  // ENOTEMPTY.
  const std::string stuck = "--text=Could not resume: " + flag.string() +
                            " couldn't be removed (Directory not empty), so Tavrin stays paused.";
  const std::vector<Case> cases = {
      {"no daemon", false, Flag::None, kMenuNoDaemon, {"zenity", "--info", kTitle, kNotPausedNoDaemon}},
      {"no daemon, paused", false, Flag::File, kMenuPaused, {"zenity", "--info", kTitle, kResumedNoDaemon}},
      {"daemon", true, Flag::None, kMenuEnforcing, {"zenity", "--info", kTitle, kNotPausedEnforcing}},
      {"daemon, paused", true, Flag::File, kMenuPaused, {"zenity", "--info", kTitle, kResumedEnforcing}},
      {"daemon, flag not removable", true, Flag::Stuck, kMenuPaused, {"zenity", "--error", kTitle, stuck}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case first clears whatever flag the previous case left behind.
    fs::remove_all(flag, ec);
    if (c.flag == Flag::File) write(flag, "paused\n");
    if (c.flag == Flag::Stuck) write(flag / "left", "x");
    // The lock lives inside the loop body, so it is released at the end of each case; 4321 is the
    // pid it records.
    std::optional<tavrind::helpers::InstanceLock::Outcome> daemon;
    if (c.daemon) {
      daemon = tavrind::helpers::InstanceLock::take(paths.run_dir, 4321);
      ASSERT_TRUE(std::holds_alternative<tavrind::helpers::InstanceLock>(*daemon));
    }
    RecordingProcessRunner r;
    r.push_exit(0, "Resume");
    EXPECT_EQ(rc::run({}, paths, lookup(), rc::Ports{r, dialogs(r), freezer, vt}).status, 0);
    const auto a = r.argvs();
    // Exactly two calls are made: the menu, then the single message that Resume produces.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0][3], c.menu);
    EXPECT_EQ(a[1], c.told);
    // The flag survives only when it could not be removed; in every case the freeze file stays
    // "1\n".
    EXPECT_EQ(fs::exists(flag), c.flag == Flag::Stuck);
    EXPECT_EQ(freeze(1000), "1\n");
  }
}

// "Off" is said only once no daemon holds its one-daemon lock. While one
// still runs (here with no service installed for systemctl to stop), the
// administrator is told what failed and that limits are still kept, and
// nothing is thawed, since the daemon would freeze the children again.
TEST_F(RecoveryTest, TurnOffSaysOffOnlyOnceTheDaemonHasStopped) {
  auto lookup = [this](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // systemctl's standard error when the unit is missing; the helper is expected to turn it into
  // the "no tavrind service is installed" phrase.
  const std::string no_unit = "Failed to disable unit: Unit file tavrind.service does not exist.\n";
  // Three scripted answers, in order: the menu choice, Yes to the question, and systemctl's exit
  // status (with the missing-unit text only when it fails).
  auto turn_off = [&](RecordingProcessRunner& r, int systemctl_status) {
    r.push_exit(0, "Turn Tavrin off completely");
    r.push_exit(0);
    r.push_exit(systemctl_status, "", systemctl_status == 0 ? "" : no_unit);
    return rc::run({}, paths, lookup, rc::Ports{r, dialogs(r), freezer, vt});
  };
  {
    // While this lock is held, both a failing systemctl (1) and a succeeding one (0) produce
    // "still on". There are four calls, no pkill and no thaw, and the text names pid 4321.
    auto daemon = tavrind::helpers::InstanceLock::take(paths.run_dir, 4321);
    ASSERT_TRUE(std::holds_alternative<tavrind::helpers::InstanceLock>(daemon));
    for (int status : {1, 0}) {
      RecordingProcessRunner r;
      EXPECT_EQ(turn_off(r, status).status, 0);
      auto a = r.argvs();
      ASSERT_EQ(a.size(), 4u) << status;
      EXPECT_EQ(a[2], (std::vector<std::string>{"systemctl", "disable", "--now", "tavrind"}));
      EXPECT_EQ(a[3][1], "--error");
      const std::string said = a[3][3];
      EXPECT_TRUE(said.starts_with("--text=Tavrin is still on: ")) << said;
      EXPECT_NE(said.find("tavrind (pid 4321) is still running and keeps enforcing limits"), std::string::npos) << said;
      if (status != 0) {
        EXPECT_NE(said.find("no tavrind service is installed on this computer"), std::string::npos) << said;
      }
      // The failure text never points the administrator at Tavrin Setup.
      EXPECT_EQ(said.find("Tavrin Setup"), std::string::npos) << said;
      EXPECT_EQ(freeze(1000), "1\n");
    }
  }
  // The daemon has ended (its lock went with it): off, and everyone thawed,
  // though systemctl had nothing to disable.
  RecordingProcessRunner r;
  // The lock was released when the block ended. Even though systemctl still fails, this run says
  // "off", kills the panels and thaws uid 1000, using the "isn't running" wording rather than the
  // "has stopped" wording seen after a successful disable.
  EXPECT_EQ(turn_off(r, 1).status, 0);
  auto a = r.argvs();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[3], kPkill);
  EXPECT_EQ(a[4][1], "--info");
  EXPECT_TRUE(a[4][3].starts_with("--text=Tavrin is off: tavrind isn't running, so no limits are kept")) << a[4][3];
  EXPECT_EQ(freeze(1000), "0");
}

}  // namespace
