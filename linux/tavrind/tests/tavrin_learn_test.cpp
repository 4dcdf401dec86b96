// tavrin-learn over a scratch root with the process replacement recorded.

#include <gtest/gtest.h>
#include <unistd.h>

#include "sys_temp_dir.hpp"
#include "tavrind/policy/site_app.hpp"
#include "tavrind/helpers/tavrin_learn.hpp"

namespace tavrind::helpers::tavrin_learn {
namespace {

using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

const std::string kManifest =
    R"({"runtime":"/usr/bin/chromium-browser","extra":1,"app":{"id":"maths","label":"Maths","kind":"site",)"
    R"("domains":["maths.example"],"url":"https://maths.example/"}})";

// Scene is one scratch root per test. Members initialise in declaration order, so tmp must stay
// above paths because Paths::under reads tmp.path().
struct Scene {
  TempDir tmp;
  Paths paths = Paths::under(tmp.path());
  std::ostringstream err;
  std::optional<std::vector<std::string>> execed;
  std::string program;
  int exec_errno = 0;  // 0: the exec "succeeds" (the test records it)

  // The exec replacement records the program and argv, ignores the environment, and returns
  // exec_errno, or ENOEXEC when exec_errno is zero. main's status therefore comes from that
  // returned value.
  int run(std::vector<std::string> args, std::vector<std::string> env) {
    return main(paths, args, env,
                [&](const std::string& p, const std::vector<std::string>& argv, const std::vector<std::string>&) {
                  program = p;
                  execed = argv;
                  return exec_errno ? exec_errno : ENOEXEC;
                },
                err);
  }
  // The home directory lies inside the scratch root, so any directories main creates are removed
  // with tmp.
  std::string home() const { return (tmp / "home/kid").string(); }
};

// Argv order is program, app URL, window class built from the id, resolver pin built from the
// domains, and profile directory. The profile path is home + "/.local/share/tavrin/learn/" + id,
// for example ".../home/kid/.local/share/tavrin/learn/maths".
std::vector<std::string> expected_argv(const std::string& program, const std::string& home) {
  return {program, "--app=https://maths.example/", "--class=tavrin-maths",
          "--host-resolver-rules=" + policy::site_app::resolver_pin(std::vector<std::string>{"maths.example"}),
          "--user-data-dir=" + home + "/.local/share/tavrin/learn/maths"};
}

// HOME ends in "///" but the profile path gets exactly one slash after home. The extra "ignored"
// argument and LANG=C do not appear in argv.
TEST(TavrinLearnTest, BuildsTheSanctionedCommandWithOneSlashAfterHome) {
  Scene s;
  spit(s.paths.manifests / "maths.json", kManifest);
  s.run({"maths", "ignored"}, {"HOME=" + s.home() + "///", "LANG=C"});
  ASSERT_TRUE(s.execed);
  EXPECT_EQ(*s.execed, expected_argv("/usr/bin/chromium-browser", s.home()));
  EXPECT_EQ(s.program, "/usr/bin/chromium-browser");
  // main creates the profile directory before it calls exec.
  EXPECT_TRUE(fs::is_directory(s.home() + "/.local/share/tavrin/learn/maths"));

  // The daemon's rule accepts exactly this command.
  tavrin::proto::LearningApp app{"maths", "Maths", tavrin::proto::LearningAppKind::Site, {"maths.example"},
                                 "https://maths.example/", std::nullopt, false, std::nullopt};
  std::vector<tavrin::proto::LearningApp> apps{app};
  // The daemon sees a different executable path. That path is accepted because it is listed in
  // BrowserBinaries, not because it matches argv[0].
  policy::site_app::BrowserBinaries bins({"/usr/lib/chromium/chromium-browser"});
  const std::string_view exe = "/usr/lib/chromium/chromium-browser";
  EXPECT_EQ(policy::site_app::sanctioned_app_id({*s.execed, exe, 0u}, apps, bins), "maths");
}

TEST(TavrinLearnTest, DebiansWrapperScriptIsSkippedForItsRootOwnedBinary) {
  // The wrapper is only skipped for a root-owned binary, and files written by a non-root test
  // would not be root-owned.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fake binary";
  Scene s;
  std::string m = kManifest;
  // 25 is the length of "/usr/bin/chromium-browser", that is 9 for "/usr/bin/" plus 16 for
  // "chromium-browser".
  m.replace(m.find("/usr/bin/chromium-browser"), 25, "/usr/bin/chromium");
  spit(s.paths.manifests / "maths.json", m);
  // The wrapper's "--extra" must not leak into argv. The program resolved from it is the ELF file
  // at /usr/lib/chromium/chromium.
  spit(s.tmp / "usr/bin/chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium --extra \"$@\"\n");
  spit(s.tmp / "usr/lib/chromium/chromium", "\x7f" "ELF binary");
  s.run({"maths"}, {"HOME=" + s.home()});
  ASSERT_TRUE(s.execed);
  EXPECT_EQ(s.program, "/usr/lib/chromium/chromium");
  EXPECT_EQ(*s.execed, expected_argv("/usr/lib/chromium/chromium", s.home()));
  std::vector<tavrin::proto::LearningApp> apps{
      {"maths", "Maths", tavrin::proto::LearningAppKind::Site, {"maths.example"}, "https://maths.example/",
       std::nullopt, false, std::nullopt}};
  policy::site_app::BrowserBinaries bins({std::string(policy::site_app::kDebianChromium)});
  EXPECT_EQ(policy::site_app::sanctioned_app_id({*s.execed, policy::site_app::kDebianChromium, 0u}, apps, bins), "maths");

  // A real binary at /usr/bin/chromium is started as it is.
  spit(s.tmp / "usr/bin/chromium", "\x7f" "ELF binary");
  // browser_program resolves paths against the given root. A file that starts with the ELF magic
  // byte is returned unchanged.
  EXPECT_EQ(browser_program("/usr/bin/chromium", s.tmp.path()), "/usr/bin/chromium");
}

TEST(TavrinLearnTest, HomeFromTheUserDatabaseWhenUnsetOrEmpty) {
  // The uid field must equal 1001 exactly, so "+1001" does not match and b2's home is returned.
  // The six-field "a" line is not chosen for uid 1001.
  EXPECT_EQ(passwd_home("a:x:1000::/home/a:/bin/sh\nb:x:+1001:1001:B::/bin/sh\nb2:x:1001:1:B2:/home/b:/bin/sh\n", 1001),
            "/home/b");
  EXPECT_EQ(passwd_home("a:x:1000:1000:A:/home/a\n", 7), std::nullopt);
  // A missing HOME and an empty HOME both fall back to the uid from proc_status and the passwd
  // file.
  for (std::vector<std::string> env : {std::vector<std::string>{}, std::vector<std::string>{"HOME="}}) {
    Scene s;
    spit(s.paths.manifests / "maths.json", kManifest);
    // The first Uid field carries a leading "+", yet the home must still resolve to the passwd
    // entry for 4242.
    spit(s.paths.proc_status, "Name:\tx\nUid:\t+4242\t4242\t4242\t4242\n");
    spit(s.paths.passwd, "kid:x:4242:4242::" + s.home() + ":/bin/sh\n");
    s.run({"maths"}, env);
    ASSERT_TRUE(s.execed) << s.err.str();
    EXPECT_EQ(s.execed->back(), "--user-data-dir=" + s.home() + "/.local/share/tavrin/learn/maths");
  }
  // There is no HOME, proc_status or passwd here, so main reports one line and returns 1.
  Scene none;
  spit(none.paths.manifests / "maths.json", kManifest);
  EXPECT_EQ(none.run({"maths"}, {}), 1);
  EXPECT_EQ(none.err.str(), "tavrin-learn: cannot resolve the current user's home directory\n");
}

TEST(TavrinLearnTest, FailuresPrintOneLineAndStartNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> manifest;
    int status;
    std::string prefix;
  };
  const std::string app = R"("app":{"id":"maths","label":"M","kind":"site"})";
  // Usage errors return 2 and manifest errors return 1. A relative path and a leading dash are
  // both rejected as ids.
  const std::vector<Case> cases{
      {"no id", {}, kManifest, 2, "usage: tavrin-learn <app-id>\n"},
      {"not a slug", {"../x"}, kManifest, 2, "usage: tavrin-learn <app-id>\n"},
      {"leading dash", {"-x"}, kManifest, 2, "usage: tavrin-learn <app-id>\n"},
      {"no manifest", {"maths"}, std::nullopt, 1, "tavrin-learn: no launch manifest at "},
      {"no runtime", {"maths"}, "{" + app + "}", 1, "tavrin-learn: "},
      {"no app", {"maths"}, R"({"runtime":"/usr/bin/chromium"})", 1, "tavrin-learn: "},
      {"app without label", {"maths"}, R"({"runtime":"/x","app":{"id":"maths","kind":"site"}})", 1, "tavrin-learn: "},
      {"bad kind", {"maths"}, R"({"runtime":"/x","app":{"id":"maths","label":"M","kind":"apk"}})", 1,
       "tavrin-learn: "},
  };
  for (const auto& c : cases) {
    Scene s;
    if (c.manifest) spit(s.paths.manifests / "maths.json", *c.manifest);
    EXPECT_EQ(s.run(c.args, {"HOME=" + s.home()}), c.status) << c.name;
    EXPECT_TRUE(s.err.str().starts_with(c.prefix)) << c.name << ": " << s.err.str();
    // Parse failures must also name the manifest file and the "not a valid launch manifest"
    // reason.
    if (c.status == 1 && c.prefix == "tavrin-learn: ") {
      EXPECT_NE(s.err.str().find("maths.json: not a valid launch manifest: "), std::string::npos) << c.name;
    }
    EXPECT_FALSE(s.execed) << c.name;
    // Validation runs before any directory is created, so no failure leaves a home tree behind.
    EXPECT_FALSE(fs::exists(s.tmp / "home")) << c.name;
  }
}

// A native-kind manifest still runs the runtime browser, and its missing url becomes an empty
// "--app=".
TEST(TavrinLearnTest, NativeAppsAndAbsentUrlsStillGetTheBrowserAndAFailedStartIsReported) {
  Scene s;
  spit(s.paths.manifests / "draw.json",
       R"({"runtime":"/nonexistent/browser","app":{"id":"draw","label":"D","kind":"native","exec":"/usr/bin/x"}})");
  s.exec_errno = ENOENT;
  EXPECT_EQ(s.run({"draw"}, {"HOME=" + s.home()}), 1);
  ASSERT_TRUE(s.execed);
  EXPECT_EQ(s.execed->at(1), "--app=");
  // The failure line combines the runtime path, the strerror text and "(os error N)". Here ENOENT
  // gives "No such file or directory (os error 2)".
  EXPECT_EQ(s.err.str(), "tavrin-learn: cannot start /nonexistent/browser: No such file or directory (os error 2)\n");
  // The profile directory exists even though the start failed.
  EXPECT_TRUE(fs::is_directory(s.home() + "/.local/share/tavrin/learn/draw"));
}

}  // namespace
}  // namespace tavrind::helpers::tavrin_learn
