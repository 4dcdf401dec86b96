// The device code routines and tavrin-device-code over a scratch root and
// scripted programs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "helper_runner_fake.hpp"
#include "scoped_env.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrind/pairing/pairing_setup.hpp"
#include "tavrind/helpers/tavrin_device_code.hpp"

namespace tavrind::helpers::tavrin_device_code {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
using testing::HandlerRunner;
namespace process = tavrin::sys::process;
namespace device_code = tavrin::spine::device_code;

// kCode is 64 lower-case hex digits used as the device key text; kGrouped is the same digits split
// into eight groups of eight, one space apart, as grouped_for_display gives them; kUpper is kCode
// in upper case, which the reader folds back to kCode.
const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kGrouped = "01234567 89abcdef 01234567 89abcdef 01234567 89abcdef 01234567 89abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// White space is trimmed only around the code, and upper case comes back lower case. A code of
// exactly 64 hex digits is the only shape accepted.
TEST(DeviceCodeTest, ParseAcceptsOnlySixtyFourHexDigitsAroundWhiteSpace) {
  EXPECT_EQ(device_code::parse_device_pub(kCode), kCode);
  EXPECT_EQ(device_code::parse_device_pub(" \t" + kUpper + "\n"), kCode);
  // The refusals, in order: empty; 63 digits; 65 digits; 63 digits plus a non-hex 'g' (64
  // characters); the first 32 digits, a space, then digits 33 to 63, which is 64 characters with
  // white space inside.
  for (const std::string& bad : {std::string{}, kCode.substr(1), kCode + "0", kCode.substr(1) + "g",
                                kCode.substr(0, 32) + " " + kCode.substr(33)})
    EXPECT_EQ(device_code::parse_device_pub(bad), std::nullopt) << bad;
  EXPECT_EQ(device_code::grouped_for_display(kCode), kGrouped);
}

// A missing file and a file one digit short both give none. An upper-case file with a final
// newline decodes to a key whose hex is kCode.
TEST(DeviceCodeTest, ReadDevicePubDecodesTheKeyOrGivesNone) {
  TempDir tmp;
  EXPECT_EQ(pairing::pairing_setup::read_device_pub(tmp / "missing"), std::nullopt);
  spit(tmp / "bad", kCode.substr(1) + "\n");
  EXPECT_EQ(pairing::pairing_setup::read_device_pub(tmp / "bad"), std::nullopt);
  spit(tmp / "good", kUpper + "\n");
  auto key = pairing::pairing_setup::read_device_pub(tmp / "good");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_hex(), kCode);
}

// The exact argv of the question shown while the key file is missing or unreadable. Tests compare
// whole argvs with it, so any change to its wording must be made here too. Its OK button, "Try
// again", makes zenity exit 0.
const std::vector<std::string> kQuestion{
    "zenity", "--question", "--title=Tavrin — This Device's Code", "--ok-label=Try again", "--cancel-label=Close",
    "--text=This computer has no pairing code yet. Tavrin's background service, tavrind, creates it the first "
    "time it starts.\n\nStart tavrind as root, then try again."};
// The argv of the final dialog; the dialog's text is fed on standard input, which dialog_text
// reads back.
const std::vector<std::string> kTextInfo{"zenity",          "--text-info",   "--title=Tavrin — This Device's Code",
                                         "--font=Monospace 11", "--width=620", "--height=560"};

// One fresh scratch root per case: Paths::under puts every path the program uses inside tmp, err
// collects what it writes to stderr, and status stays -1 until main has run.
struct Scene {
  TempDir tmp;
  Paths paths = Paths::under(tmp.path());
  std::ostringstream err;
  int status = -1;

  // Returns the input of the first recorded call whose argv is kTextInfo; the two markers make a
  // missing dialog or a missing input show plainly in a failed comparison.
  std::string dialog_text(const HandlerRunner& r) const {
    for (const auto& c : r.calls)
      if (c.argv() == kTextInfo) return c.input.value_or("<no input>");
    return "<no dialog>";
  }
};

// The full path: qrencode writes a PNG into the runtime directory, xdg-open opens the page there,
// and then the text dialog shows the code. The "--" keeps the code from being read as an option.
TEST(DeviceCodeProgramTest, OpensThePageAndShowsTheCodeInLowerCase) {
  Scene t;
  spit(t.paths.device_pub, kUpper + "\n");
  const auto xdg = t.tmp / "run-user";
  fs::create_directories(xdg);
  HandlerRunner r;
  t.status = main(t.paths, xdg.string(), r, t.err);
  EXPECT_EQ(t.status, 0);
  const auto png = (xdg / "tavrin-device-code.png").string();
  const auto html = (xdg / "tavrin-device-code.html").string();
  EXPECT_EQ(r.argvs(), (std::vector<std::vector<std::string>>{
                           {"qrencode", "-t", "PNG", "-s", "16", "-m", "2", "-o", png, "--", kCode},
                           {"xdg-open", html},
                           std::vector<std::string>(kTextInfo)}));
  EXPECT_EQ(t.dialog_text(r),
            "A big scannable code has just opened in your browser.\nIn MyTavrin on your phone: add your child, "
            "choose \"Set up a\ncomputer\", and point the phone at it — or type the code below.\n\nCode:  " +
                kGrouped + "\n\n" + kCode + "\n");
  // The page must be exactly page_html(kGrouped), carry the grouped code in a code element, and be
  // a single line with no newline.
  const auto page = slurp(html);
  EXPECT_EQ(page, page_html(kGrouped));
  EXPECT_NE(page.find("<code>" + kGrouped + "</code>"), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
  EXPECT_TRUE(t.err.str().empty());
}

// When the page cannot be shown (xdg-open missing, or ending with status 3 or 4), the dialog falls
// back to qrencode's text rendering. When qrencode itself is missing, it shows an install hint
// instead. In every case the code text follows and the exit status is 0.
TEST(DeviceCodeProgramTest, FallsBackToTheTextCodeOrTheInstallHint) {
  struct Case {
    const char* name;
    bool qrencode;
    std::optional<int> xdg_open;  // its exit status; none: it cannot start
    std::string middle;
  };
  const std::string lead = "In MyTavrin on your phone: add this device, then scan this code\nor type it in.\n\n";
  for (const auto& c : {Case{"no xdg-open", true, std::nullopt, "█▀▀█\n\n"},
                        Case{"xdg-open finds no browser", true, 3, "█▀▀█\n\n"},
                        Case{"xdg-open fails", true, 4, "█▀▀█\n\n"},
                        Case{"no qrencode", false, 0, "(Install 'qrencode' to show a scannable QR.)\n\n"}}) {
    Scene t;
    spit(t.paths.device_pub, kCode + "\n");
    // qrencode gives its text rendering or cannot start. xdg-open ends with the case's status, or
    // 0 when it has none, although in that case spawn_fails stops it from starting at all.
    HandlerRunner r([&](const auto& cmd) {
      if (cmd.program == "qrencode") return c.qrencode ? HandlerRunner::exited(0, "█▀▀█\n") : HandlerRunner::missing();
      if (cmd.program == "xdg-open") return HandlerRunner::exited(c.xdg_open.value_or(0));
      return HandlerRunner::exited(0);
    });
    r.spawn_fails = !c.xdg_open;
    // A runtime directory ending in a separator still puts the page at
    // tmp/tavrin-device-code.html, as the xdg-open check below expects.
    t.status = main(t.paths, (t.tmp / "").string(), r, t.err);
    EXPECT_EQ(t.status, 0) << c.name;
    EXPECT_EQ(t.dialog_text(r), lead + c.middle + "Code:  " + kGrouped + "\n\n" + kCode + "\n") << c.name;
    // Call 0 is the PNG qrencode, call 1 is xdg-open, and only after xdg-open fails does call 2
    // ask qrencode for UTF8 text. With qrencode missing, the PNG call already fails, so these
    // indexes are not checked.
    if (c.qrencode) {
      EXPECT_EQ(r.argvs()[1], (std::vector<std::string>{"xdg-open", (t.tmp / "tavrin-device-code.html").string()}));
      EXPECT_EQ(r.argvs()[2], (std::vector<std::string>{"qrencode", "-t", "UTF8", "-m", "2", "--", kCode}));
    }
  }
}

// The fifth argument is how long main waits for xdg-open. An xdg-open still running after 50 ms is
// taken as having opened the page, not as a failure.
TEST(DeviceCodeProgramTest, AnXdgOpenThatRunsTheBrowserItselfCountsAsOpened) {
  Scene t;
  spit(t.paths.device_pub, kCode);
  HandlerRunner r;
  r.spawn_running = true;  // a desktop xdg-open does not know: it waits for the browser
  t.status = main(t.paths, t.tmp.path().string(), r, t.err, std::chrono::milliseconds(50));
  EXPECT_EQ(t.status, 0);
  EXPECT_TRUE(t.dialog_text(r).starts_with("A big scannable code has just opened in your browser.\n"))
      << t.dialog_text(r);
}

// The key file starts one digit short, so the question is shown. Its second "Try again" writes a
// whole key, so asked == 2 shows that the file is read again after each answer before the code is
// finally shown.
TEST(DeviceCodeProgramTest, AsksAgainUntilTheKeyFileIsFixedOrTheParentCloses) {
  Scene t;
  spit(t.paths.device_pub, kCode.substr(1) + "\n");
  int asked = 0;
  HandlerRunner r([&](const auto& cmd) {
    if (cmd.argv() == kQuestion && ++asked == 2) spit(t.paths.device_pub, kCode);
    return HandlerRunner::exited(0);
  });
  EXPECT_EQ(main(t.paths, t.tmp.path().string(), r, t.err), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_NE(t.dialog_text(r).find("Code:  " + kGrouped), std::string::npos);

  // Status 1 (closed) and 5 (timed out) on the question end the program quietly with status 0,
  // after exactly one question and with no key file ever written.
  for (auto answer : {HandlerRunner::exited(1), HandlerRunner::exited(5)}) {
    Scene u;
    HandlerRunner closed([&](const auto&) { return answer; });
    EXPECT_EQ(main(u.paths, u.tmp.path().string(), closed, u.err), 0);
    EXPECT_EQ(closed.argvs(), std::vector<std::vector<std::string>>{kQuestion});
    EXPECT_TRUE(u.err.str().empty());
  }
}

// qrencode and xdg-open succeed, but zenity cannot start: status 1 and one stderr line carrying
// the OS error text.
TEST(DeviceCodeProgramTest, AMissingFinalDialogIsTheOneFailure) {
  Scene t;
  spit(t.paths.device_pub, kCode);
  HandlerRunner r([](const auto& cmd) {
    return cmd.program == "zenity" ? HandlerRunner::missing() : HandlerRunner::exited(0);
  });
  EXPECT_EQ(main(t.paths, t.tmp.path().string(), r, t.err), 1);
  EXPECT_EQ(t.err.str(),
            "tavrin-device-code: zenity is required for the dialog: No such file or directory (os error 2)\n");
}

// Either dialog, the question while the key file is not ready or the
// code itself, ends the program with status 1 and one line when zenity
// could not show it; closing it is no failure.
TEST(DeviceCodeProgramTest, ADialogThatCannotBeShownIsAFailureNotAClose) {
  using process::ExitStatus;
  // Builds zenity's result from an exit state and a stderr text, with empty stdout.
  auto ended = [](ExitStatus status, std::string err) -> process::RunResult<process::Output> {
    return process::Output{status, {}, std::move(err), false};
  };
  struct Case {
    const char* name;
    process::RunResult<process::Output> answer;
    std::string line;  // after "tavrin-device-code: zenity is required for the dialog: "; empty: no failure
  };
  // Exit 255 with a message reports that message's line. Exit 255 with nothing reports the status,
  // and a signal is named. Exit 1 with a "cannot open display" warning is a failure reduced to
  // "cannot open display :9", although exit 1 is otherwise a close. Exit 1 with a harmless Gtk
  // message, or exit 5, is a close.
  const std::vector<Case> cases{
      {"refused arguments",
       ended(ExitStatus::exited(255), "This option is not available. Please see --help for all possible usages.\n"),
       "This option is not available. Please see --help for all possible usages."},
      {"an error status without a word", ended(ExitStatus::exited(255), ""), "zenity ended with exit status: 255"},
      {"killed", ended(ExitStatus::signalled(9), ""), "zenity ended with signal: 9 (SIGKILL)"},
      {"no display",
       ended(ExitStatus::exited(1), "\n(zenity:77): Gtk-WARNING **: 01:02:03.456: cannot open display: :9\n"),
       "cannot open display :9"},
      {"missing", HandlerRunner::missing(), "No such file or directory (os error 2)"},
      {"closed", ended(ExitStatus::exited(1), "Gtk-Message: GtkDialog mapped without a transient parent.\n"), ""},
      {"timed out", ended(ExitStatus::exited(5), ""), ""},
  };
  // Each answer is tried twice: without a key file, zenity answers the question; with one, it
  // answers the final code dialog.
  for (const bool ready : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(ready ? "the code: " : "the question: ") + c.name;
      Scene t;
      if (ready) spit(t.paths.device_pub, kCode);
      HandlerRunner r([&](const process::Command& cmd) {
        return cmd.program == "zenity" ? c.answer : HandlerRunner::exited(0);
      });
      t.status = main(t.paths, t.tmp.path().string(), r, t.err);
      if (c.line.empty()) {
        EXPECT_EQ(t.status, 0) << what;
        EXPECT_EQ(t.err.str(), "") << what;
      } else {
        EXPECT_EQ(t.status, 1) << what;
        EXPECT_EQ(t.err.str(), "tavrin-device-code: zenity is required for the dialog: " + c.line + "\n") << what;
      }
    }
  }
}

// The dialogs run in the caller's session with its environment, but always
// with a UTF-8 locale: without one zenity refuses the title's dash.
TEST(DeviceCodeProgramTest, TheDialogsGetAUtf8Locale) {
  // want is the only locale variable left in zenity's environment. For example, LC_ALL=C over
  // LANG=C.utf8 gives LANG=C.UTF-8, and LC_CTYPE=C.utf8 over LANG=C gives LANG=C.utf8. C, POSIX,
  // unset and xx_NOWHERE.UTF-8 all become C.UTF-8, and LC_ALL and LC_CTYPE never pass through.
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    std::string want;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, nullptr, "LANG=C.UTF-8"},
      {nullptr, nullptr, "C", "LANG=C.UTF-8"},
      {nullptr, nullptr, "POSIX", "LANG=C.UTF-8"},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8", "LANG=C.UTF-8"},
      {nullptr, nullptr, "C.utf8", "LANG=C.utf8"},
      {"C", nullptr, "C.utf8", "LANG=C.UTF-8"},
      {nullptr, "C.utf8", "C", "LANG=C.utf8"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("LC_ALL={} LC_CTYPE={} LANG={}", c.lc_all ? c.lc_all : "(unset)",
                                         c.lc_ctype ? c.lc_ctype : "(unset)", c.lang ? c.lang : "(unset)");
    // A null value unsets the variable for this case; the marker checks that the rest of the
    // caller's environment reaches zenity unchanged.
    testing::ScopedEnv all("LC_ALL", c.lc_all), ctype("LC_CTYPE", c.lc_ctype), lang("LANG", c.lang);
    testing::ScopedEnv marker("TAVRIN_TEST_MARKER", "kept");
    Scene t;
    HandlerRunner r([&](const process::Command& cmd) {
      // Writing the key at the first question makes every case run exactly two dialogs, the
      // question and then the code, which the count below relies on.
      if (cmd.argv() == kQuestion) spit(t.paths.device_pub, kCode);
      return HandlerRunner::exited(0);
    });
    ASSERT_EQ(main(t.paths, t.tmp.path().string(), r, t.err), 0) << what;
    int dialogs = 0;
    for (const auto& cmd : r.calls) {
      if (cmd.program != "zenity") continue;
      ++dialogs;
      ASSERT_TRUE(cmd.env) << what;
      std::vector<std::string> locale;
      for (const auto& e : *cmd.env)
        if (e.starts_with("LANG=") || e.starts_with("LC_ALL=") || e.starts_with("LC_CTYPE=")) locale.push_back(e);
      EXPECT_EQ(locale, std::vector<std::string>{c.want}) << what;
      EXPECT_NE(std::find(cmd.env->begin(), cmd.env->end(), "TAVRIN_TEST_MARKER=kept"), cmd.env->end()) << what;
    }
    EXPECT_EQ(dialogs, 2) << what;
  }
}

// With no runtime directory, or an empty one, the page goes into a directory under paths.tmp named
// with the effective uid and kept at mode 0700. Both runs reuse it. Only xdg-open is spawned, with
// the page path as its one argument.
TEST(DeviceCodeProgramTest, WithoutARuntimeDirEveryRunReusesTheUsersOwnDirectory) {
  Scene t;
  spit(t.paths.device_pub, kCode);
  fs::create_directories(t.paths.tmp);
  // A planted link at the old fixed name is never followed.
  fs::create_symlink(t.tmp / "victim", t.paths.tmp / "tavrin-device-code.html");
  const fs::path own = t.paths.tmp / ("tavrin-device-code-" + std::to_string(::geteuid()));
  for (auto unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    HandlerRunner r;
    ASSERT_EQ(main(t.paths, unset, r, t.err), 0);
    ASSERT_EQ(r.spawned.size(), 1u);
    EXPECT_EQ(r.spawned[0].args, (std::vector<std::string>{(own / "tavrin-device-code.html").string()}));
    EXPECT_TRUE(t.dialog_text(r).starts_with("A big scannable code"));
    // The page outlives the program: the browser may read it late.
    EXPECT_EQ(slurp(own / "tavrin-device-code.html"), page_html(kGrouped));
    EXPECT_EQ(mode_of(own), 0700u);
  }
  // After both runs, tmp holds only the own directory and the planted link, and the link's target
  // was never created.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(t.paths.tmp)) left.push_back(e.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{own, t.paths.tmp / "tavrin-device-code.html"}));
  EXPECT_FALSE(fs::exists(t.tmp / "victim"));
}

// If the own directory's name is already a link, a directory owned by another uid, a directory
// with mode 0755, or a plain file, nothing is written or spawned. The PNG call is skipped, and the
// text code from qrencode's UTF8 output is shown instead.
TEST(DeviceCodeProgramTest, AnOwnDirectoryNameTakenByAnotherAccountLeavesTheTextCode) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& own, const fs::path& elsewhere)> plant;
  } cases[] = {
      {"a link to another directory", [](const fs::path& own, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, own);
       }},
      {"another account's directory", [](const fs::path& own, const fs::path&) {
         fs::create_directories(own);
         fs::permissions(own, fs::perms(0700));
         // Giving the directory to uid+1 needs the right to chown, so this case's ASSERT fails
         // when the tests run without it.
         ASSERT_EQ(::chown(own.c_str(), ::geteuid() + 1, ::getegid()), 0);
       }},
      {"a directory others may enter", [](const fs::path& own, const fs::path&) {
         fs::create_directories(own);
         fs::permissions(own, fs::perms(0755));
       }},
      {"a file", [](const fs::path& own, const fs::path&) { spit(own, "x"); }},
  };
  for (const auto& c : cases) {
    Scene t;
    spit(t.paths.device_pub, kCode);
    const fs::path own = t.paths.tmp / ("tavrin-device-code-" + std::to_string(::geteuid()));
    fs::create_directories(t.paths.tmp);
    c.plant(own, t.tmp / "elsewhere");
    HandlerRunner r([](const auto& cmd) {
      return cmd.program == "qrencode" ? HandlerRunner::exited(0, "█▀▀█\n") : HandlerRunner::exited(0);
    });
    ASSERT_EQ(main(t.paths, std::nullopt, r, t.err), 0) << c.name;
    EXPECT_TRUE(r.spawned.empty()) << c.name;
    EXPECT_EQ(r.argvs().at(0), (std::vector<std::string>{"qrencode", "-t", "UTF8", "-m", "2", "--", kCode})) << c.name;
    EXPECT_TRUE(t.dialog_text(r).starts_with("In MyTavrin on your phone: add this device")) << c.name;
    // Nothing was written through the planted link into the other directory.
    EXPECT_FALSE(fs::exists(t.tmp / "elsewhere" / "tavrin-device-code.html")) << c.name;
  }
}

}  // namespace
}  // namespace tavrind::helpers::tavrin_device_code
