// Desktop files to inventory entries: the parse rules, the scan over system
// and home directories, and the fingerprint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>

#include "sys_temp_dir.hpp"
#include "tavrind/policy/app_inventory.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
using tavrin::proto::AppRef;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// Builds a minimal application entry with Type, Name and Exec in the [Desktop Entry] group.
std::string entry(const std::string& name, const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
}

// Keys count only inside [Desktop Entry], and only the first Name and Exec. "  Name = x" is not a
// Name key, while trailing blanks and CR are cut from values. X-Flatpak overrides Exec, the last
// one winning, and an empty one falls back to Exec. NoDisplay=true in exactly that case,
// Type=Link, no plain Name, a field-code or empty command, the tavrin desktop files and names not
// ending in .desktop all give nullopt.
TEST(DesktopEntry, ParseTable) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::optional<AppRef> want;
  } cases[] = {
      {"field code after a command", "a.desktop", entry("Tux", "supertux2 %U"), AppRef{"supertux2", "Tux", {}}},
      {"absolute path, CRLF and blanks", "a.desktop", "[Desktop Entry]\r\n  Name = x\r\nName=Gimp \r\nExec=/usr/bin/gimp-2.10 %F\r\n",
       AppRef{"/usr/bin/gimp-2.10", "Gimp", {}}},
      {"flatpak wins over Exec", "a.desktop", entry("Tux", "/usr/bin/flatpak run org.tux.Game") + "X-Flatpak=org.tux.Game\n",
       AppRef{"org.tux.Game", "Tux", {}}},
      {"flatpak without Exec", "a.desktop", "[Desktop Entry]\nName=Tux\nX-Flatpak=a.b\nX-Flatpak=org.tux.Game\n",
       AppRef{"org.tux.Game", "Tux", {}}},
      {"NoDisplay true", "a.desktop", entry("Tux", "tux") + "NoDisplay=true\n", std::nullopt},
      {"NoDisplay other", "a.desktop", entry("Tux", "tux") + "NoDisplay=True\n", AppRef{"tux", "Tux", {}}},
      {"Type Link", "a.desktop", "[Desktop Entry]\nType=Link\nName=Tux\nExec=tux\n", std::nullopt},
      {"first Name and Exec count", "a.desktop", entry("One", "first") + "Name=Two\nExec=second\n",
       AppRef{"first", "One", {}}},
      {"localised name ignored", "a.desktop", "[Desktop Entry]\nName[de]=Spiel\nExec=tux\n", std::nullopt},
      {"keys before the group", "a.desktop", "Name=Early\nExec=early\n[Desktop Entry]\nExec=tux\n", std::nullopt},
      {"keys in an action group", "a.desktop",
       "[Desktop Entry]\nName=Tux\nExec=tux\n[Desktop Action new]\nName=New\nExec=other\nType=Link\n",
       AppRef{"tux", "Tux", {}}},
      {"command is a field code", "a.desktop", entry("Tux", "%U"), std::nullopt},
      {"empty Exec", "a.desktop", entry("Tux", ""), std::nullopt},
      {"no Exec", "a.desktop", "[Desktop Entry]\nName=Tux\n", std::nullopt},
      {"own launcher", "tavrin-math.desktop", entry("Math", "tavrin-learn"), std::nullopt},
      {"own desktop file", "tavrin.desktop", entry("Tavrin", "tavrin"), std::nullopt},
      {"not a desktop file", "a.desktop~", entry("Tux", "tux"), std::nullopt},
      {"empty flatpak id: Exec decides", "a.desktop", entry("Tux", "tux") + "X-Flatpak=\n", AppRef{"tux", "Tux", {}}},
      {"empty flatpak id replaces an earlier one", "a.desktop",
       entry("Tux", "tux") + "X-Flatpak=org.tux.Game\nX-Flatpak= \n", AppRef{"tux", "Tux", {}}},
      {"empty flatpak id and no Exec", "a.desktop", "[Desktop Entry]\nName=Tux\nX-Flatpak=\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::app_inventory::parse_desktop_entry(c.file, c.content), c.want) << c.name;
}

// Lays out a fake root in a temp dir. It holds system, flatpak and command directories, executable
// scripts for gimp, supertux2 and opt/app/run, and one home whose entries live in
// .local/share/applications.
class InventoryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs.system_apps = (tmp / "usr/share/applications").string();
    dirs.flatpak_apps = (tmp / "var/lib/flatpak/exports/share/applications").string();
    dirs.command_dirs = {(tmp / "usr/bin").string(), (tmp / "usr/games").string()};
    program(tmp / "usr/bin/gimp");
    program(tmp / "usr/games/supertux2");
    program(tmp / "opt/app/run");
    home = (tmp / "home/kim").string();
    homes = {home};
  }
  // Writes a shell script with mode 0755 so that it counts as an executable program.
  static void program(const fs::path& p) {
    spit(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms(0755));
  }
  fs::path sys() const { return dirs.system_apps; }
  fs::path user() const { return fs::path(home) / ".local/share/applications"; }

  TempDir tmp;
  policy::app_inventory::Dirs dirs;
  std::string home;
  std::vector<std::string> homes;
};

// Results are sorted by lower-cased label, with ties keeping scan order, system entries first.
// System entries carry user_installed as nullopt and home ones true. Émile sorts last because its
// UTF-8 bytes lie above every ASCII letter.
TEST_F(InventoryScan, ResolvesSkipsShadowsAndSorts) {
  spit(sys() / "gimp.desktop", entry("gimp", "gimp %F"));
  spit(sys() / "tux.desktop", entry("Zebra Tux", "supertux2"));  // found in the games directory
  spit(sys() / "app.desktop", entry("Émile", (tmp / "opt/app/run").string()));
  spit(sys() / "gone.desktop", entry("Gone", (tmp / "opt/app/missing").string()));
  // A command that does not resolve, whether an absent path or a name in no command directory,
  // leaves no entry.
  spit(sys() / "nowhere.desktop", entry("Nowhere", "no-such-command"));
  spit(fs::path(dirs.flatpak_apps) / "org.tux.Game.desktop", entry("alpha", "flatpak") + "X-Flatpak=org.tux.Game\n");
  // The same flatpak in the home directory is shadowed by the system entry.
  spit(fs::path(home) / ".local/share/flatpak/exports/share/applications/org.tux.Game.desktop",
       entry("Home Tux", "flatpak") + "X-Flatpak=org.tux.Game\n");
  spit(user() / "mine.desktop", entry("Alpha", "gimp --mine"));  // same id as the system gimp: shadowed
  spit(user() / "own.desktop", entry("ALPHA", (tmp / "usr/games/supertux2").string()));  // shadowed too
  spit(user() / "paint.desktop", "[Desktop Entry]\nName=Alpha\nX-Flatpak=org.paint.App\n");

  // Bad files are skipped without stalling the scan.
  spit(user() / "big.desktop", entry("Big", "gimp") + std::string(65537 - entry("Big", "gimp").size(), '#'));
  program(tmp / "opt/edge");
  const auto edge = entry("Edge", (tmp / "opt/edge").string());
  spit(user() / "edge.desktop", edge + std::string(65536 - edge.size(), '#'));  // exactly the limit
  // Opening a FIFO for reading blocks until a writer appears. The 5-second bound below shows the
  // scan does not wait on it.
  ASSERT_EQ(::mkfifo((user() / "fifo.desktop").c_str(), 0644), 0);
  fs::create_directories(tmp / "somedir");
  // A symlink to a directory that carries a .desktop name is skipped.
  fs::create_directory_symlink(tmp / "somedir", user() / "dir.desktop");
  // Name holds a byte that is not valid UTF-8, and this entry is expected to be absent from the
  // result.
  spit(user() / "latin1.desktop", "[Desktop Entry]\nName=Caf\xe9\nExec=/bin/sh\n");

  const auto started = std::chrono::steady_clock::now();
  const auto got = policy::app_inventory::scan(homes, dirs);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  const std::string S = tmp.path().string();
  const std::vector<AppRef> want{
      {"org.tux.Game", "alpha", std::nullopt},
      {"org.paint.App", "Alpha", true},
      {S + "/opt/edge", "Edge", true},
      {S + "/usr/bin/gimp", "gimp", std::nullopt},
      {S + "/usr/games/supertux2", "Zebra Tux", std::nullopt},
      {S + "/opt/app/run", "Émile", std::nullopt},
  };
  EXPECT_EQ(got, want);
}

// Each case leaves an id that names no executable regular file or that carries a NUL, and the scan
// must come back empty. user() is wiped before each case so entries never mix.
TEST_F(InventoryScan, IdsThatNameNoProgramStayOut) {
  program(tmp / "usr/bin/sh");
  spit(tmp / "opt/notes.txt", "not a program");
  fs::create_directories(tmp / "usr/bin/tools");
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty flatpak id", "[Desktop Entry]\nName=Empty\nX-Flatpak=\n"},
      {"the root directory", entry("Root", "/")},
      {"a dot", entry("Dot", ".")},
      {"two dots", entry("Dots", "..")},
      {"a dotted flatpak id", "[Desktop Entry]\nName=Dotted\nX-Flatpak=org..App\n"},
      {"a directory among the commands", entry("Tools", "tools")},
      {"a NUL inside the command", entry("Hidden", std::string("sh\0hidden", 9))},
      {"a NUL inside a path", entry("Hidden path", (tmp / "usr/bin/sh").string() + std::string("\0x", 2))},
      {"a NUL inside the flatpak id", "[Desktop Entry]\nName=Hidden app\nX-Flatpak=" + std::string("org.a.B\0c", 9) + "\n"},
      {"a file without an execute bit", entry("Notes", (tmp / "opt/notes.txt").string())},
  };
  for (const auto& c : cases) {
    fs::remove_all(user());
    spit(user() / "app.desktop", c.content);
    EXPECT_EQ(policy::app_inventory::scan(homes, dirs), std::vector<AppRef>{}) << c.name;
  }
  // The same command, cleanly written, is a program.
  fs::remove_all(user());
  // sh resolves through usr/bin to the script made above, and the %U field code is dropped.
  spit(user() / "app.desktop", entry("Shell", "sh %U"));
  EXPECT_EQ(policy::app_inventory::scan(homes, dirs), (std::vector<AppRef>{{(tmp / "usr/bin/sh").string(), "Shell", true}}));
}

// Entries from the home directory carry user_installed true. The uninstalled command is dropped,
// which leaves two.
TEST_F(InventoryScan, HomeCommandsAndEqualLabels) {
  spit(user() / "b.desktop", entry("Same", "gimp %U"));
  spit(user() / "a.desktop", entry("same", "supertux2"));
  spit(user() / "c.desktop", entry("Missing", "not-installed %U"));
  const auto got = policy::app_inventory::scan(homes, dirs);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) EXPECT_EQ(e.user_installed, true);
  // Equal lower-cased labels keep the listing order.
  std::vector<std::string> listed;
  // The expected order is built from directory iteration, since "Same" and "same" tie once
  // lower-cased.
  for (const auto& e : fs::directory_iterator(user())) listed.push_back(e.path().filename());
  std::vector<std::string> want_order;
  for (const auto& n : listed)
    if (n == "a.desktop") want_order.push_back(tmp.path().string() + "/usr/games/supertux2");
    else if (n == "b.desktop") want_order.push_back(tmp.path().string() + "/usr/bin/gimp");
  EXPECT_EQ((std::vector<std::string>{got[0].pkg, got[1].pkg}), want_order);
}

TEST_F(InventoryScan, FingerprintFollowsDirectoryTimes) {
  // With none of the directories present, the fingerprint is 0.
  EXPECT_EQ(policy::app_inventory::dirs_fingerprint(homes, dirs), 0u);  // nothing exists
  fs::create_directories(sys());
  fs::create_directories(user());
  // Setting both directories to mtime 1000 s gives a fingerprint of 2000, so only the two existing
  // directories contribute.
  const struct timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(sys().c_str(), old), 0);
  ASSERT_EQ(::utimes(user().c_str(), old), 0);
  EXPECT_EQ(policy::app_inventory::dirs_fingerprint(homes, dirs), 2000u);
  // Creating a file changes the directory's mtime and so the fingerprint. Rewriting that file
  // leaves the directory's mtime as it was.
  spit(user() / "new.desktop", entry("New", "gimp"));
  const auto after = policy::app_inventory::dirs_fingerprint(homes, dirs);
  EXPECT_NE(after, 2000u);
  // Editing a file in place leaves it alone.
  spit(user() / "new.desktop", entry("Newer", "gimp"));
  EXPECT_EQ(policy::app_inventory::dirs_fingerprint(homes, dirs), after);

  // A refresh scans only when the fingerprint moved or it is forced.
  EXPECT_FALSE(policy::app_inventory::refresh(homes, after, false, dirs).entries);
  const auto forced = policy::app_inventory::refresh(homes, after, true, dirs);
  EXPECT_EQ(forced.fingerprint, after);
  ASSERT_TRUE(forced.entries);
  EXPECT_EQ(forced.entries->size(), 1u);
  EXPECT_TRUE(policy::app_inventory::refresh(homes, 2000, false, dirs).entries);

  // One home gives four scan directories, the fourth being the home's flatpak exports marked as
  // the user's. With no homes and default Dirs, the first is /usr/share/applications, not the
  // user's.
  const auto scan_dirs = policy::app_inventory::all_scan_dirs(homes, dirs);
  ASSERT_EQ(scan_dirs.size(), 4u);
  EXPECT_EQ(scan_dirs[3], (policy::app_inventory::ScanDir{home + "/.local/share/flatpak/exports/share/applications", true}));
  EXPECT_EQ(policy::app_inventory::all_scan_dirs({})[0], (policy::app_inventory::ScanDir{"/usr/share/applications", false}));
}

}  // namespace
}  // namespace tavrind
