// Who a root helper's dialogs run as, and what they are given.

#include "tavrind/helpers/helper_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/process_fake.hpp"

namespace tavrind::helpers::helper_io {
namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// Admin's gid 27 differs from its uid, so the tests can tell that the gid is read from the passwd
// line. Blank has an empty home field.
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\nkid:x:1000:1000::/home/kid:/bin/sh\nadmin:x:1001:27::/home/admin:/bin/sh\n"
    "blank:x:1002:1002:::/bin/sh\n";

// Keys absent from the map give nullopt, which is distinct from a present empty value (see the
// empty LC_ALL case below).
EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// PKEXEC_UID may carry a leading '+' but not a leading space. Uid 0 and uids with no passwd line
// give no user, and an empty home becomes "/". Without PKEXEC_UID, an absent or missing XAUTHORITY
// file also gives none.
TEST(DialogUser, TheAccountThatAskedOrTheDisplaysOwnerNeverRoot) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<DialogUser> user;
  };
  const std::vector<Case> cases{
      {"pkexec caller", {{"PKEXEC_UID", "1000"}}, DialogUser{1000, 1000, "/home/kid"}},
      {"pkexec caller with a plus", {{"PKEXEC_UID", "+1001"}}, DialogUser{1001, 27, "/home/admin"}},
      {"an empty home is the root directory", {{"PKEXEC_UID", "1002"}}, DialogUser{1002, 1002, "/"}},
      {"root through pkexec", {{"PKEXEC_UID", "0"}}, std::nullopt},
      {"a caller we cannot read", {{"PKEXEC_UID", " 1000"}}, std::nullopt},
      {"a caller without an account", {{"PKEXEC_UID", "4242"}}, std::nullopt},
      {"by hand without an authority file", {}, std::nullopt},
      {"by hand, authority file missing", {{"XAUTHORITY", "/nonexistent/.Xauthority"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_user(lookup(c.env), kPasswd), c.user) << c.name;
}

// Root is needed to chown the cookie file to uid 1000; its owner is then looked up in kPasswd,
// giving kid.
TEST(DialogUser, ByHandTheAuthorityFilesOwnerIsAtTheDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  const auto kids = t / "kid.xauth", roots = t / "root.xauth", link = t / "link.xauth";
  spit(kids, "cookie");
  spit(roots, "cookie");
  ASSERT_EQ(::chown(kids.c_str(), 1000, 1000), 0);
  fs::create_symlink(kids, link);
  EXPECT_EQ(dialog_user(lookup({{"XAUTHORITY", kids.string()}}), kPasswd), (DialogUser{1000, 1000, "/home/kid"}));
  // Root's own display, a link and a directory tell nobody.
  for (const auto& p : {roots, link, t.path()})
    EXPECT_EQ(dialog_user(lookup({{"XAUTHORITY", p.string()}}), kPasswd), std::nullopt) << p;
  // pkexec's word comes first, even when the file is someone else's; for
  // root, or unreadable, the display's owner decides.
  EXPECT_EQ(dialog_user(lookup({{"PKEXEC_UID", "1001"}, {"XAUTHORITY", kids.string()}}), kPasswd)->uid, 1001u);
  // Both "0" and " 1001" are rejected as pkexec callers, so the authority file's owner decides.
  // Kid's file gives 1000; root's file gives nobody.
  for (auto raw : {"0", " 1001"}) {
    EXPECT_EQ(dialog_user(lookup({{"PKEXEC_UID", raw}, {"XAUTHORITY", kids.string()}}), kPasswd)->uid, 1000u) << raw;
    EXPECT_EQ(dialog_user(lookup({{"PKEXEC_UID", raw}, {"XAUTHORITY", roots.string()}}), kPasswd), std::nullopt) << raw;
  }
}

// The dialog's environment is rebuilt from scratch. PATH is fixed, HOME comes from the DialogUser,
// and only DISPLAY, XAUTHORITY and LANG are kept. The caller's PATH, HOME=/root, GTK_MODULES,
// LD_PRELOAD, GTK_PATH and the session bus address are all dropped.
TEST(Dialogs, RunAsTheUserWithAFixedPathAndOnlyTheDisplaysVariables) {
  process::RecordingProcessRunner runner;
  const auto env = lookup({{"DISPLAY", ":3"},
                           {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
                           {"LANG", "nb_NO.UTF-8"},
                           {"PATH", "/home/kid/bin:/usr/bin"},
                           {"HOME", "/root"},
                           {"GTK_MODULES", "/home/kid/evil.so"},
                           {"LD_PRELOAD", "/home/kid/evil.so"},
                           {"GTK_PATH", "/home/kid"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/home/kid/bus"}});
  // The caller's language is kept where it is an installed UTF-8 locale.
  const Dialogs dialogs(runner, DialogUser{1000, 1000, "/home/kid"}, env,
                        [](std::string_view name) { return name == "nb_NO.UTF-8"; });
  ASSERT_TRUE(dialogs.available());
  (void)zenity(dialogs, {"--info", "--text=x"});
  (void)dialogs.run({"--forms"}, process::Stdio::Null);
  // zenity() and run() each reach the runner exactly once.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.cmd.program, "zenity");
    EXPECT_EQ(call.cmd.as_account, (process::Account{1000, 1000}));
    EXPECT_EQ(call.cmd.max_output, kDialogOutputMax);
    // Compared as a whole vector, so both the order and the absence of every other variable are
    // checked.
    EXPECT_EQ(call.cmd.env, (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/kid",
                                                        "DISPLAY=:3", "XAUTHORITY=/run/user/1000/gdm/Xauthority",
                                                        "LANG=nb_NO.UTF-8"}));
    // Stderr is captured on every call, whichever stdout is asked for, so dialog_failure has the
    // error lines to read.
    EXPECT_EQ(call.cmd.err, process::Stdio::Capture);
  }
  EXPECT_EQ(calls[0].cmd.args, (std::vector<std::string>{"--info", "--text=x"}));
  // zenity() captures stdout for the answer, while run() passes through the Stdio it is given.
  EXPECT_EQ(calls[0].cmd.out, process::Stdio::Capture);
  EXPECT_EQ(calls[1].cmd.out, process::Stdio::Null);
}

// With no DialogUser, run fails with EPERM and zenity gives nullopt, and neither ever reaches the
// runner.
TEST(Dialogs, NobodyAtTheDisplayMeansNoDialog) {
  process::RecordingProcessRunner runner;
  const Dialogs dialogs(runner, std::nullopt, lookup({{"DISPLAY", ":3"}}));
  EXPECT_FALSE(dialogs.available());
  auto r = dialogs.run({"--info", "--text=x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno, EPERM);
  EXPECT_EQ(zenity(dialogs, {"--question"}), std::nullopt);
  EXPECT_TRUE(runner.calls().empty());
}

TEST(Dialogs, ARealDialogRunsUnderTheUsersIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a dialog as another account";
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  // The caller's zenity (first on the caller's PATH) reports who it runs as.
  spit(t / "bin/zenity", "#!/bin/sh\nid -u; id -g; id -G; pwd; echo \"$PATH|$HOME|$DISPLAY|$LANG\"\n");
  ::chmod((t / "bin").c_str(), 0755);
  ::chmod((t / "bin/zenity").c_str(), 0755);
  // The runner's own PATH puts the fake zenity first, so it is found even though the dialog's
  // environment gets the fixed PATH.
  const process::RealProcessRunner runner(process::env_with_path_first((t / "bin").string()));
  const Dialogs dialogs(runner, DialogUser{1000, 1000, "/home/kid"}, lookup({{"DISPLAY", ":3"}, {"LANG", "C"}}));
  auto r = dialogs.run({"--info"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Asked for "C", the dialog gets a UTF-8 locale that is really there.
  EXPECT_EQ(r->out, "1000\n1000\n1000\n/\n/usr/local/bin:/usr/bin:/bin|/home/kid|:3|C.UTF-8\n");
  EXPECT_EQ(dialogs.failure(), std::nullopt);
}

// The first non-empty one of LC_ALL, LC_CTYPE and LANG is the only one considered. If that one is
// not usable, the result is C.UTF-8 rather than the next variable; for example, LC_CTYPE=C with
// LANG=de_DE.UTF-8 gives C.UTF-8.
TEST(DialogLocale, TheCallersCharacterLocaleWhenUsableElseCUtf8) {
  // Stands in for the machine's locales: these two are installed UTF-8 ones.
  const LocaleCheck usable = [](std::string_view n) { return n == "de_DE.UTF-8" || n == "C.utf8"; };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string locale;
  };
  const std::vector<Case> cases{
      {"nothing set", {}, "C.UTF-8"},
      {"LANG", {{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {"LANG not UTF-8", {{"LANG", "C"}}, "C.UTF-8"},
      {"LANG not installed", {{"LANG", "fr_FR.UTF-8"}}, "C.UTF-8"},
      {"LC_CTYPE over LANG", {{"LC_CTYPE", "C.utf8"}, {"LANG", "de_DE.UTF-8"}}, "C.utf8"},
      {"LC_ALL over both", {{"LC_ALL", "POSIX"}, {"LC_CTYPE", "C.utf8"}, {"LANG", "de_DE.UTF-8"}}, "C.UTF-8"},
      {"an empty LC_ALL does not count", {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {"an unusable first one is not passed over", {{"LC_CTYPE", "C"}, {"LANG", "de_DE.UTF-8"}}, "C.UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_locale(lookup(c.env), usable), c.locale) << c.name;

  // LC_ALL, LC_CTYPE and LANG are removed and one LANG is appended after the rest, while HOME and
  // LC_TIME keep their order. Here LC_ALL=C is chosen first and is unusable, so the result is
  // LANG=C.UTF-8.
  EXPECT_EQ(with_dialog_locale({"LC_ALL=C", "HOME=/h", "LANG=de_DE.UTF-8", "LC_CTYPE=C", "LC_TIME=C"}, usable),
            (std::vector<std::string>{"HOME=/h", "LC_TIME=C", "LANG=C.UTF-8"}));
  EXPECT_EQ(with_dialog_locale({"LANG=de_DE.UTF-8"}, usable), (std::vector<std::string>{"LANG=de_DE.UTF-8"}));

  // The machine's own check: glibc always has C.UTF-8.
  EXPECT_TRUE(installed_utf8_locale("C.UTF-8"));
  for (auto name : {"C", "POSIX", "", "xx_NOWHERE.UTF-8", "../../etc/passwd"})
    EXPECT_FALSE(installed_utf8_locale(name)) << name;
}

// Exits 0, 1 and 5 (answer, cancel, timeout) are no failure. Exit 255 reports the first non-blank
// stderr line, or the status when there is none, and other exits and signals report the status. An
// exit 1 whose stderr says it cannot open the display is a failure naming that display, or "no
// display is set" when the name is empty.
TEST(DialogFailure, OnlyAnAnswerOrACancelIsNoFailure) {
  using process::ExitStatus;
  struct Case {
    const char* name;
    ExitStatus status;
    std::string err;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases{
      {"answered", ExitStatus::exited(0), "Gtk-Message: mapped without a transient parent\n", std::nullopt},
      {"cancelled", ExitStatus::exited(1), "Gtk-Message: mapped without a transient parent\n", std::nullopt},
      {"timed out", ExitStatus::exited(5), "", std::nullopt},
      {"refused", ExitStatus::exited(255), "\nThis option is not available.\nsecond line\n",
       "This option is not available."},
      {"an error without a word", ExitStatus::exited(255), "", "zenity ended with exit status: 255"},
      {"another status", ExitStatus::exited(2), " \n", "zenity ended with exit status: 2"},
      {"killed", ExitStatus::signalled(9), "", "zenity ended with signal: 9 (SIGKILL)"},
      {"no display, though it looks cancelled", ExitStatus::exited(1),
       "(zenity:12): Gtk-WARNING **: 01:02:03.456: cannot open display: :7\n", "cannot open display :7"},
      {"no display at all", ExitStatus::exited(1), "\n(zenity:12): Gtk-WARNING **: 01:02:03.456: cannot open display: \n",
       "no display is set"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dialog_failure(process::Output{c.status, {}, c.err, false}), c.failure) << c.name;
  // A spawn error is reported as the OS message with its errno.
  EXPECT_EQ(dialog_failure(process::RunError{process::RunError::Step::Spawn, ENOENT}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(failed_dialog_line("tavrin-pair", "why"), "tavrin-pair: zenity is required for the dialog: why\n");
}

// A helper goes on as for a cancel and reports the first failure at its
// end; the dialog's error lines are read for it.
TEST(Dialogs, TheFirstDialogThatCouldNotBeShownIsKept) {
  // The three queued results are consumed in call order: a cancel, a 255 with a message, then
  // SIGTERM.
  process::RecordingProcessRunner runner;
  runner.push_exit(1);
  runner.push_exit(255, "", "This option is not available.\n");
  runner.push(process::Output{process::ExitStatus::signalled(15), {}, {}, false});
  const Dialogs dialogs(runner, DialogUser{1000, 1000, "/home/kid"}, lookup({}));
  EXPECT_EQ(zenity(dialogs, {"--question"}), std::nullopt);
  EXPECT_EQ(dialogs.failure(), std::nullopt) << "a cancel is no failure";
  EXPECT_EQ(zenity(dialogs, {"--list"}), std::nullopt);
  EXPECT_EQ(zenity(dialogs, {"--info"}), std::nullopt);
  // The later SIGTERM failure does not replace the first one recorded.
  EXPECT_EQ(dialogs.failure(), "This option is not available.");
  for (const auto& call : runner.calls()) EXPECT_EQ(call.cmd.err, process::Stdio::Capture);
}

}  // namespace
}  // namespace tavrind::helpers::helper_io
