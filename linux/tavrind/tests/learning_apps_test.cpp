// Learning launchers and manifests through RealLearnFs on a scratch root,
// with a fake update-desktop-database first on PATH.

#include <gtest/gtest.h>

#include <algorithm>

#include "effects_test_support.hpp"
#include "tavrind/policy/learning_apps.hpp"

namespace tavrind::policy::learning_apps {
namespace {

using tavrin::proto::LearningApp;
using tavrin::proto::LearningAppKind;
using tavrin::sys::effects_testing::FakeBin;
using tavrin::sys::effects_testing::TempDir;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using K = LearnAction::Kind;

// Builds a Site-kind app with one domain and its URL; the tests change the id, label or kind from
// there.
LearningApp site(std::string id, std::string label) {
  LearningApp a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.kind = LearningAppKind::Site;
  a.domains = {"example.org"};
  a.url = "https://example.org/";
  return a;
}

// Members are built in declaration order: tmp_ must come before bin_, which lives under it, and
// runner_ before fs_, which takes it. Reordering the fields would hand those constructors unbuilt
// members.
class LearningTest : public ::testing::Test {
 protected:
  // The fake update-desktop-database sits in tmp_/bin, and the runner puts that directory first on
  // PATH, so each run is recorded in bin_.argvs() instead of touching the real desktop database.
  LearningTest() : bin_(tmp_ / "bin"), runner_(bin_.runner()), fs_(paths(), runner_) {
    bin_.add("update-desktop-database");
  }
  // Launchers go to applications and manifests to learn. The browser candidates are chromium, then
  // chrome, and neither exists until install_runtime.
  LearnPaths paths() const {
    return LearnPaths{tmp_ / "applications", tmp_ / "learn", {tmp_ / "usr/bin/chromium", tmp_ / "usr/bin/chrome"}};
  }
  // Only chrome is created, so the manifest's runtime must name the second candidate.
  void install_runtime() { spit(tmp_ / "usr/bin/chrome", ""); }
  std::size_t desktop_db_runs() const { return bin_.argvs().size(); }
  fs::path apps(const std::string& n) const { return tmp_ / "applications" / n; }
  fs::path manifest(const std::string& id) const { return tmp_ / "learn" / (id + ".json"); }

  TempDir tmp_;
  FakeBin bin_;
  tavrin::sys::process::RealProcessRunner runner_;
  RealLearnFs fs_;
};

TEST_F(LearningTest, WritesTheLauncherAndManifestOnceThenNothing) {
  install_runtime();
  const std::vector<LearningApp> wanted{site("reading", "Read\nAlong \\ more")};
  EXPECT_EQ(reconcile(wanted, fs_), (std::vector<LearnAction>{{K::Wrote, "tavrin-learn-reading.desktop"}}));
  EXPECT_EQ(slurp(apps("tavrin-learn-reading.desktop")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Read\\nAlong \\\\ more\n"
            "Comment=Tavrin learning app — time here doesn't use screen time\n"
            "Exec=/usr/lib/tavrin/tavrin-learn reading\n"
            "Icon=tavrin\n"
            "Terminal=false\n"
            "Categories=Education;\n"
            "StartupWMClass=tavrin-reading\n");
  EXPECT_EQ(slurp(manifest("reading")), "{\n"
                                        "  \"runtime\": \"" + (tmp_ / "usr/bin/chrome").string() + "\",\n"
                                        "  \"app\": {\n"
                                        "    \"id\": \"reading\",\n"
                                        "    \"label\": \"Read\\nAlong \\\\ more\",\n"
                                        "    \"kind\": \"site\",\n"
                                        "    \"domains\": [\n"
                                        "      \"example.org\"\n"
                                        "    ],\n"
                                        "    \"url\": \"https://example.org/\",\n"
                                        "    \"trusted\": false\n"
                                        "  }\n"
                                        "}");
  EXPECT_EQ(bin_.argvs(), (std::vector<std::vector<std::string>>{
                              {"update-desktop-database", "-q", (tmp_ / "applications").string()}}));
  // A second reconcile with the same apps reports nothing and does not run the database tool again
  // (the count stays at 1).
  EXPECT_TRUE(reconcile(wanted, fs_).empty());
  EXPECT_EQ(desktop_db_runs(), 1u);
  // The launcher is written through a .tmp file next to it, and that file must not be left behind.
  EXPECT_FALSE(fs::exists(apps("tavrin-learn-reading.desktop.tmp")));

  // Changing only the label is enough to rewrite the launcher and the manifest.
  auto relabelled = wanted;
  relabelled[0].label = "Reading";
  EXPECT_EQ(reconcile(relabelled, fs_), (std::vector<LearnAction>{{K::Wrote, "tavrin-learn-reading.desktop"}}));
  EXPECT_NE(slurp(manifest("reading")).find("\"Reading\""), std::string::npos);
}

// Only launcher names of the form tavrin-learn-<id>.desktop, and their manifests, are owned. Other
// files in the directory stay, and an app that is dropped, native or has a bad id loses its files.
TEST_F(LearningTest, DroppedSitesNativeAppsAndBadIdsLoseTheirFilesOnly) {
  install_runtime();
  reconcile({site("reading", "Reading"), site("maths", "Maths")}, fs_);
  spit(apps("tavrin-learn-notes.txt"), "keep");
  spit(apps("other.desktop"), "keep");
  spit(apps("tavrin-learn-draw.desktop"), "stale");
  // Names with nothing between the fixed parts are stale too.
  spit(apps("tavrin-learn-.desktop"), "stale");
  // A manifest with an empty id is stale and is removed with the rest.
  spit(tmp_ / "learn" / ".json", "{}");

  LearningApp draw = site("draw", "Draw");
  draw.kind = LearningAppKind::Native;
  draw.exec = "/usr/bin/draw";
  // An id with a slash and .. must write nothing outside the learn directory; the check for
  // tmp_/x.json comes at the end of the test.
  LearningApp bad = site("Bad/../x", "Bad");
  // Removals come in directory order.
  auto actions = reconcile({site("reading", "Reading"), draw, bad}, fs_);
  // Removals come in directory order, so the actions are sorted by file before comparing.
  std::sort(actions.begin(), actions.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  EXPECT_EQ(actions, (std::vector<LearnAction>{{K::Removed, "tavrin-learn-.desktop"},
                                               {K::Removed, "tavrin-learn-draw.desktop"},
                                               {K::Removed, "tavrin-learn-maths.desktop"}}));
  EXPECT_FALSE(fs::exists(manifest("maths")));
  EXPECT_FALSE(fs::exists(tmp_ / "learn" / ".json"));
  EXPECT_TRUE(fs::exists(manifest("reading")));
  EXPECT_EQ(slurp(apps("tavrin-learn-notes.txt")), "keep");
  EXPECT_EQ(slurp(apps("other.desktop")), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "x.json"));
}

// With no browser present, stale files are still removed first. Then each wanted app yields
// SkippedNoChromium, on every call, and no file is written and the database tool never runs.
TEST_F(LearningTest, WithoutABrowserNothingIsWrittenButStaleFilesGo) {
  spit(apps("tavrin-learn-old.desktop"), "stale");
  spit(manifest("old"), "{}");
  const std::vector<LearningApp> wanted{site("reading", "Reading"), site("maths", "Maths")};
  const std::vector<LearnAction> skipped{{K::SkippedNoChromium, "tavrin-learn-reading.desktop"},
                                         {K::SkippedNoChromium, "tavrin-learn-maths.desktop"}};
  auto first = reconcile(wanted, fs_);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (LearnAction{K::Removed, "tavrin-learn-old.desktop"}));
  EXPECT_EQ(std::vector<LearnAction>(first.begin() + 1, first.end()), skipped);
  EXPECT_EQ(reconcile(wanted, fs_), skipped);
  EXPECT_FALSE(fs::exists(manifest("old")));
  EXPECT_FALSE(fs::exists(manifest("reading")));
  EXPECT_FALSE(fs::exists(apps("tavrin-learn-reading.desktop")));
  EXPECT_EQ(desktop_db_runs(), 0u);
}

TEST_F(LearningTest, AFailedLauncherWriteIsNotReportedAndRunsNothing) {
  install_runtime();
  // A plain file where the applications directory belongs makes the launcher write fail. Nothing
  // is reported and nothing runs, yet the manifest is written.
  spit(tmp_ / "applications", "not a directory");
  EXPECT_TRUE(reconcile({site("reading", "Reading")}, fs_).empty());
  EXPECT_EQ(desktop_db_runs(), 0u);
  EXPECT_TRUE(fs::exists(manifest("reading")));
  // Once the obstacle is removed, the next reconcile writes the launcher, so a failed write is not
  // taken as done.
  fs::remove(tmp_ / "applications");
  EXPECT_EQ(reconcile({site("reading", "Reading")}, fs_),
            (std::vector<LearnAction>{{K::Wrote, "tavrin-learn-reading.desktop"}}));
}

TEST(LearnActionTest, DebugText) {
  EXPECT_EQ((LearnAction{LearnAction::Kind::Wrote, "tavrin-learn-reading.desktop"}).debug_text(),
            "Wrote(\"tavrin-learn-reading.desktop\")");
  // debug_text quotes the file name and escapes any quote inside it.
  EXPECT_EQ((LearnAction{LearnAction::Kind::SkippedNoChromium, "a\"b"}).debug_text(), "SkippedNoChromium(\"a\\\"b\")");
}

}  // namespace
}  // namespace tavrind::policy::learning_apps
