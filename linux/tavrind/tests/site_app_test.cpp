// Learning-site browsers: flags, the sanctioned-launch table, runtime
// processes and the sweep's decision.
#include <gtest/gtest.h>

#include "tavrind/policy/site_app.hpp"

namespace tavrind {
namespace {

using tavrin::proto::LearningApp;
using tavrin::proto::LearningAppKind;

// Builds a Site-kind app whose label copies its id, so the tests below set only the id, the launch
// URL and the allowed domains.
LearningApp site(std::string id, std::optional<std::string> url, std::vector<std::string> domains) {
  LearningApp a;
  a.id = std::move(id);
  a.label = a.id;
  a.kind = LearningAppKind::Site;
  a.url = std::move(url);
  a.domains = std::move(domains);
  return a;
}

// With no domains the rule only maps every host to ~NOTFOUND. Each domain adds two EXCLUDEs, one
// for itself and one for its subdomains, in the order given, so two domains give four. With no
// URL, --app= is left empty.
TEST(SiteApp, ResolverPinAndFixedFlags) {
  EXPECT_EQ(policy::site_app::resolver_pin({}), "MAP * ~NOTFOUND");
  const std::vector<std::string> two{"khan.org", "cdn.khan.org"};
  EXPECT_EQ(policy::site_app::resolver_pin(two),
            "MAP * ~NOTFOUND, EXCLUDE khan.org, EXCLUDE *.khan.org, EXCLUDE cdn.khan.org, EXCLUDE *.cdn.khan.org");
  EXPECT_EQ(policy::site_app::fixed_flags(site("reading", std::nullopt, {})),
            (std::vector<std::string>{"--app=", "--class=tavrin-reading", "--host-resolver-rules=MAP * ~NOTFOUND"}));
}

// A launch is matched against each site app's flags plus a user-data-dir, and the executable must
// be one of the listed browser files.
TEST(SiteApp, SanctionedLaunchTable) {
  const auto math = site("math", "https://khan.org/", {"khan.org"});
  auto twin = math;
  twin.id = "twin";  // same flags apart from the class
  LearningApp native;
  native.id = "math";
  native.kind = LearningAppKind::Native;
  native.exec = "/usr/bin/gcompris";
  // The native app shares the id "math" and comes first, so a found "math" can only come from the
  // site app.
  const std::vector<LearningApp> apps{native, math};

  // The four words a sanctioned launch of "math" carries after the program path. The cases pass
  // them in varying orders.
  const std::string app = "--app=https://khan.org/", cls = "--class=tavrin-math",
                    pin = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE khan.org, EXCLUDE *.khan.org",
                    dir = "--user-data-dir=/home/k/.local/share/tavrin/math";
  const std::string lib = std::string(policy::site_app::kDebianChromium);
  // Only these three paths count as browser files. The Debian and Chrome constants come from the
  // policy code, and the third path is added by the test.
  const policy::site_app::BrowserBinaries binaries({"/usr/bin/chromium-browser", lib, std::string(policy::site_app::kGoogleChrome)});

  // exe is what the process's executable link names and exe_uid is that file's owner, each unset
  // when unreadable. want is the app id expected, or none.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> exe;
    std::optional<std::uint32_t> exe_uid;
    std::optional<std::string> want;
  } cases[] = {
      {"reversed flags", {"/usr/bin/chromium", pin, cls, dir, app}, lib, 0, "math"},
      {"chrome", {"/usr/bin/google-chrome-stable", dir, app, cls, pin}, std::string(policy::site_app::kGoogleChrome), 0, "math"},
      {"started directly as the Debian binary", {lib, app, cls, pin, dir}, lib, 0, "math"},
      {"two user-data-dirs", {"/usr/bin/chromium", app, cls, pin, dir, dir + "2"}, lib, 0, std::nullopt},
      {"no user-data-dir", {"/usr/bin/chromium", app, cls, pin}, lib, 0, std::nullopt},
      {"extra flag", {"/usr/bin/chromium", app, cls, pin, dir, "--incognito"}, lib, 0, std::nullopt},
      {"a flag missing", {"/usr/bin/chromium", app, cls, dir}, lib, 0, std::nullopt},
      {"chromium without a path", {"chromium", app, cls, pin, dir}, lib, 0, std::nullopt},
      {"/snap/bin/chromium", {"/snap/bin/chromium", app, cls, pin, dir}, "/snap/chromium/1/chrome", 0, std::nullopt},
      {"child-owned copy", {"/usr/bin/chromium", app, cls, pin, dir}, "/home/k/bin/chromium", 1001, std::nullopt},
      {"root-owned copy, wrong uid", {"/usr/bin/chromium", app, cls, pin, dir}, lib, 1001, std::nullopt},
      {"exe owner unknown", {"/usr/bin/chromium", app, cls, pin, dir}, lib, std::nullopt, std::nullopt},
      {"root-owned non-browser named /usr/bin/chromium", {"/usr/bin/chromium", app, cls, pin, dir}, "/usr/bin/python3.11",
       0, std::nullopt},
      {"exe link unreadable", {"/usr/bin/chromium", app, cls, pin, dir}, std::nullopt, 0, std::nullopt},
      {"Debian binary as first word, other exe", {lib, app, cls, pin, dir}, "/usr/bin/chromium-browser", 0,
       std::nullopt},
      {"Debian's wrapper adds flags", {lib, "--disable-background-networking", "--no-default-browser-check", app, cls,
                                       pin, dir}, lib, 0, std::nullopt},
      {"only the program", {"/usr/bin/chromium"}, lib, 0, std::nullopt},
      {"empty argv", {}, lib, 0, std::nullopt},
  };
  // Both checks run on every case, so is_sanctioned must be true exactly when sanctioned_app_id
  // finds an id.
  for (const auto& c : cases) {
    const policy::site_app::ProcessView v{c.argv, c.exe, c.exe_uid};
    EXPECT_EQ(policy::site_app::sanctioned_app_id(v, apps, binaries), c.want) << c.name;
    EXPECT_EQ(policy::site_app::is_sanctioned(v, apps, binaries), c.want.has_value()) << c.name;
  }

  // The first of two site apps with identical flags wins; a native app never sanctions.
  const std::vector<std::string> argv{"/usr/bin/chromium", app, cls, pin, dir};
  // The same launch as the "reversed flags" case, with the flags in table order: a root-owned
  // Debian binary and every flag present once.
  const policy::site_app::ProcessView v{argv, lib, 0};
  auto math2 = math;
  math2.label = "Second";
  math2.id = "math";
  const std::vector<LearningApp> dup{math, math2};
  // Both entries carry the id "math", so "math" shows that a second identical entry does not block
  // the match.
  EXPECT_EQ(policy::site_app::sanctioned_app_id(v, dup, binaries), "math");
  // twin's flags name class tavrin-twin, which this argv does not carry, and the native entry is
  // skipped, so no app is found.
  EXPECT_FALSE(policy::site_app::sanctioned_app_id(v, std::vector<LearningApp>{native, twin}, binaries));
}

// installed() is expected to report both constant browser paths, while a path outside that set
// stays unknown.
TEST(SiteApp, InstalledBinariesAlwaysKnowTheTwoBrowserFiles) {
  const auto b = policy::site_app::BrowserBinaries::installed();
  EXPECT_TRUE(b.contains(policy::site_app::kDebianChromium));
  EXPECT_TRUE(b.contains(policy::site_app::kGoogleChrome));
  EXPECT_FALSE(b.contains("/usr/bin/python3"));
}

// A process counts as a browser runtime by its first argument or its executable path. A bare
// "chromium" with no path does not count.
TEST(SiteApp, RuntimeProcessesAndDecision) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(policy::site_app::is_runtime_process(V{"/usr/bin/chromium-browser"}, std::nullopt));
  EXPECT_TRUE(policy::site_app::is_runtime_process(V{}, "/snap/bin/chromium"));
  EXPECT_TRUE(policy::site_app::is_runtime_process(V{"x"}, "/opt/google/chrome/chrome"));
  EXPECT_TRUE(policy::site_app::is_runtime_process(V{"x"}, "/usr/lib/chromium/chromium"));
  EXPECT_FALSE(policy::site_app::is_runtime_process(V{"/usr/bin/firefox"}, "/usr/lib/firefox/firefox"));
  EXPECT_FALSE(policy::site_app::is_runtime_process(V{"chromium"}, std::nullopt));

  // With the first flag false and the other two true, the fixed runtime reason replaces the given
  // one. With all three true, no reason is returned. In every other shown case, the given reason,
  // even none, is passed on unchanged.
  const std::string r = "cmdline:--class=tavrin";
  EXPECT_EQ(policy::site_app::sweep_decision(false, true, true, r), "site-app runtime (unsanctioned)");
  EXPECT_EQ(policy::site_app::sweep_decision(true, true, true, r), std::nullopt);
  EXPECT_EQ(policy::site_app::sweep_decision(false, false, true, std::nullopt), std::nullopt);
  EXPECT_EQ(policy::site_app::sweep_decision(false, false, true, r), r);
  EXPECT_EQ(policy::site_app::sweep_decision(false, true, false, r), r);
}

}  // namespace
}  // namespace tavrind
