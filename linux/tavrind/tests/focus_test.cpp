// Attribution without an X server: xprop output parsing, the learning
// classification, buckets and unrecognised time over a fake proc tree, and
// the probes over a recording runner.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>

#include "fake_proc.hpp"
#include "tavrin/sys/process_fake.hpp"
#include "buckets_fixture.hpp"
#include "known_header.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/runtime/user_installed.hpp"

namespace tavrind {
namespace {

using policy::focus::Attribution;
using tavrind::proc::ProcId;
using tavrin::proto::LearningApp;
using tavrin::proto::LearningAppKind;
using tavrin::schedule::GrantBuckets;
using tavrin::sys::process::RecordingProcessRunner;

using testing::buckets_of;

LearningApp native(std::string id, std::string exec, bool trusted) {
  LearningApp a;
  a.id = std::move(id);
  a.label = a.id;
  a.kind = LearningAppKind::Native;
  a.exec = std::move(exec);
  a.trusted = trusted;
  return a;
}

TEST(XpropOutput, WindowIdsAndPids) {
  EXPECT_EQ(policy::focus::parse_active_window("_NET_ACTIVE_WINDOW: window id # 0x200000\n"), "0x200000");
  EXPECT_EQ(policy::focus::parse_active_window("_NET_ACTIVE_WINDOW: window id # 0x1a00003, 0x0\n"), "0x1a00003");
  for (const char* none : {"_NET_ACTIVE_WINDOW: window id # 0x0\n", "_NET_ACTIVE_WINDOW:  not found.\n",
                           "x # 0\n", "x # 12345\n", ""})
    EXPECT_FALSE(policy::focus::parse_active_window(none)) << none;

  EXPECT_EQ(policy::focus::parse_wm_pid("_NET_WM_PID = 3017\n"), 3017u);
  EXPECT_EQ(policy::focus::parse_wm_pid("_NET_WM_PID = 4294967295"), 4294967295u);
  for (const char* bad : {"_NET_WM_PID = -1", "_NET_WM_PID = ", "_NET_WM_PID = 4294967296", "_NET_WM_PID = 0x10",
                          "_NET_WM_PID = +5", "_NET_WM_PID = 12 13", "_NET_WM_PID:  not found."})
    EXPECT_FALSE(policy::focus::parse_wm_pid(bad)) << bad;

  EXPECT_EQ(policy::focus::parse_client_list("_NET_CLIENT_LIST: window id # 0x200000, 0x0, junk, 0x200001\n"),
            (std::vector<std::string>{"0x200000", "0x200001"}));
  EXPECT_TRUE(policy::focus::parse_client_list("_NET_CLIENT_LIST:  not found.\n").empty());
}

TEST(Classify, LearningTable) {
  const policy::site_app::BrowserBinaries binaries({"/usr/lib/chromium/chromium"});
  LearningApp math;
  math.id = "math";
  math.kind = LearningAppKind::Site;
  math.url = "https://khan.org/";
  LearningApp paid = math;
  paid.id = "paid";
  paid.free = false;
  auto launch = [&](const LearningApp& a) {
    auto flags = policy::site_app::fixed_flags(a);
    std::vector<std::string> argv{"/usr/bin/chromium", "--user-data-dir=/d"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  };
  const std::vector<LearningApp> apps{math, paid, native("tux", "/usr/games/tuxmath", false),
                                      native("py", "/home/k/learn.py", true),
                                      native("short", "cmdline:abcdefg", true),
                                      native("long", "cmdline:--lesson=fractions", false),
                                      native("flat", "org.kde.kalzium", false),
                                      native("trusted-flat", "org.kde.marble", true)};
  const std::set<std::string> installed{"org.kde.kalzium"};
  const std::set<std::string> other{"org.other.App"};

  struct Case {
    const char* name;
    ProcId p;
    policy::focus::UserInstalled set;
    bool learning;
  } cases[] = {
      {"sanctioned site", {launch(math), "/usr/lib/chromium/chromium", {}, 0, 10}, std::nullopt, true},
      {"sanctioned site, free false", {launch(paid), "/usr/lib/chromium/chromium", {}, 0, 10}, std::nullopt, false},
      {"native path, root-owned", {{"tuxmath"}, "/usr/games/tuxmath", {}, 0, 10}, std::nullopt, true},
      {"native path, child-owned, untrusted", {{"tuxmath"}, "/usr/games/tuxmath", {}, 1001, 10}, std::nullopt, false},
      {"untrusted path only in argv", {{"python3", "/usr/games/tuxmath"}, "/usr/bin/python3", {}, 0, 10}, std::nullopt,
       false},
      {"trusted script through an interpreter", {{"python3", "/home/k/learn.py"}, "/usr/bin/python3", {}, 1001, 10},
       std::nullopt, true},
      {"7-byte needle", {{"x", "abcdefg"}, "/usr/bin/x", {}, 0, 10}, std::nullopt, false},
      {"needle, root-owned", {{"x", "--lesson=fractions"}, "/usr/bin/x", {}, 0, 10}, std::nullopt, true},
      {"needle, child-owned", {{"x", "--lesson=fractions"}, "/home/k/x", {}, 1001, 10}, std::nullopt, false},
      {"flatpak, no set", {{"bwrap", "org.kde.kalzium"}, "/usr/bin/bwrap", {}, 0, 10}, std::nullopt, false},
      {"flatpak, system-installed", {{"bwrap", "org.kde.kalzium"}, "/usr/bin/bwrap", {}, 0, 10}, other, true},
      {"flatpak, user-installed", {{"bwrap", "org.kde.kalzium"}, "/usr/bin/bwrap", {}, 0, 10}, installed, false},
      {"flatpak, launcher not root-owned", {{"bwrap", "org.kde.kalzium"}, "/home/k/bwrap", {}, 1001, 10}, other, false},
      {"flatpak, other launcher", {{"sh", "org.kde.kalzium"}, "/usr/bin/sh", {}, 0, 10}, other, false},
      {"trusted flatpak", {{"flatpak", "run", "org.kde.marble"}, "/usr/bin/flatpak", {}, 1001, 10}, std::nullopt, true},
      {"nothing", {{"gimp"}, "/usr/bin/gimp", {}, 0, 10}, other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::focus::classify(c.p, apps, c.set, binaries), c.learning) << c.name;
}

class FocusTree : public ::testing::Test {
 protected:
  policy::focus::ProbeEnv env() { return {runner, binaries, fake.root()}; }
  std::uint32_t add(testing::FakeProcess p) {
    fake.add(p);
    return p.pid;
  }
  testing::FakeProc fake;
  RecordingProcessRunner runner;
  policy::site_app::BrowserBinaries binaries{{}};
};

TEST_F(FocusTree, BucketsGovernedAndUnrecognised) {
  add(testing::FakeProcess(50).args({"/home/k/launcher"}).exe_file("launcher", 1001));
  add(testing::FakeProcess(51).parent(50).args({"/home/k/game"}).exe_file("game", 1001));
  add(testing::FakeProcess(52).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 0));
  const std::string launcher = (fake.bin() / "launcher").string(), game = (fake.bin() / "game").string();
  const auto child = *policy::focus::focused_process(51, fake.root());
  const auto system = *policy::focus::focused_process(52, fake.root());

  // Shared apps: the first bucket in clause order wins; ancestors count.
  const auto b = buckets_of({{"games", {"launcher"}}, {"also", {"launcher", "sleep"}}});
  EXPECT_EQ(policy::focus::bucket_id_for_with(child, b, fake.root()), "games");
  EXPECT_EQ(policy::focus::bucket_id_for_with(system, b, fake.root()), "also");
  auto paused = b;
  paused.paused = true;
  EXPECT_FALSE(policy::focus::bucket_id_for_with(child, paused, fake.root()));
  EXPECT_TRUE(policy::focus::governed_pkgs({}, paused, {}, {}).empty());
  EXPECT_EQ(policy::focus::governed_pkgs(std::vector<LearningApp>{native("n", "/usr/games/n", false)}, b, std::vector<std::string>{"r"},
                                 std::vector<std::string>{"r"}),
            (std::vector<std::string>{"/usr/games/n", "launcher", "launcher", "sleep", "r", "r"}));

  auto att = [&](const ProcId& p, std::vector<std::string> governed, const GrantBuckets& g = buckets_of({})) {
    return policy::focus::attribute(p, {}, std::nullopt, g, governed, env());
  };
  EXPECT_EQ(att(child, {}), (Attribution{std::nullopt, false, true}));
  EXPECT_EQ(att(child, {"game"}), (Attribution{std::nullopt, false, true}));  // exe-only: the whole path
  EXPECT_EQ(att(child, {game}), Attribution{});
  EXPECT_EQ(att(child, {launcher}), Attribution{});  // an ancestor's executable
  EXPECT_EQ(att(system, {}), Attribution{});
  EXPECT_EQ(att(child, {}, b), (Attribution{"games", false, false}));
  EXPECT_EQ(att(child, {}, paused), (Attribution{std::nullopt, false, true}));
}

// A "cmdline:" rule looks at the whole command line: a child that pads its
// line ahead of the needle, far past the words kept of it, is still found,
// by the focused probe, the open-windows probe and through a parent.
TEST_F(FocusTree, CmdlineNeedleAfterPaddingIsAttributed) {
  const std::string rule = "cmdline:--mode secret";  // two words, one space
  const auto b = buckets_of({{"other", {"cmdline:--mode public"}}, {"play", {rule}}});
  const std::vector<LearningApp> apps{native("lesson", rule, true)};
  auto padded = [](std::size_t bytes, const std::vector<std::string>& tail) {
    std::vector<std::string> words{"/home/k/game"};
    for (std::size_t n = 0; n < bytes; n += 4096) words.push_back(std::string(4095, 'x'));
    words.insert(words.end(), tail.begin(), tail.end());
    return words;
  };
  struct Case {
    const char* name;
    std::size_t pad;
    std::vector<std::string> tail;
    bool in_parent;
    bool found;     // the bucket "play", on both probes
    bool learning;  // learning apps never look at parents
  } cases[] = {
      {"after 17 KB", 17 * 1024, {"--mode", "secret"}, false, true, true},
      {"after 1 MB", 1 << 20, {"--mode", "secret", "-v"}, false, true, true},
      {"after 1 MB, in the parent", 1 << 20, {"--mode", "secret"}, true, true, false},
      {"no needle", 1 << 20, {"--mode", "secre"}, false, false, false},
      {"its words apart", 1 << 20, {"--mode", "x", "secret"}, false, false, false},
  };
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t game = pid++;
    add(testing::FakeProcess(game).args(padded(c.pad, c.tail)).exe_file("game", 1001));
    std::uint32_t focused = game;
    if (c.in_parent) focused = add(testing::FakeProcess(pid++).parent(game).args({"/home/k/view"}).exe_file("view", 1001));
    const std::string wm_pid = "_NET_WM_PID = " + std::to_string(focused) + "\n";

    runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
    runner.push_exit(0, wm_pid);
    const Attribution want{c.found ? std::optional<std::string>("play") : std::nullopt, c.learning, !c.found};
    EXPECT_EQ(policy::focus::attribute_tick(":7", std::nullopt, apps, b, std::nullopt, {}, env()), want);

    runner.push_exit(0, "_NET_CLIENT_LIST: window id # 0x400001\n");
    runner.push_exit(0, wm_pid);
    EXPECT_EQ(policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, {}, env()).bucket_ids,
              c.found ? std::vector<std::string>{"play"} : std::vector<std::string>{});
  }
}

// A probe scans so many command-line bytes in all: a line it could not
// scan to its end holds every bucket's needle, and no learning app's.
TEST_F(FocusTree, ALineBeyondTheProbesAllowanceCountsAgainstTheChild) {
  const std::string rule = "cmdline:--mode secret";
  const auto b = buckets_of({{"play", {rule}}});
  const std::vector<LearningApp> apps{native("lesson", rule, true)};
  std::vector<std::string> words{"/home/k/game"};
  for (int n = 0; n < 256; ++n) words.push_back(std::string(4095, 'x'));
  add(testing::FakeProcess(300).args(words).exe_file("game", 1001));
  for (const std::size_t allowance : {std::size_t{64} << 10, policy::focus::kProbeCmdlineBytes}) {
    SCOPED_TRACE(allowance);
    auto e = env();
    e.cmdline_scan_bytes = allowance;
    const bool spent = allowance < (std::size_t{1} << 20);
    runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
    runner.push_exit(0, "_NET_WM_PID = 300\n");
    const Attribution want{spent ? std::optional<std::string>("play") : std::nullopt, false, !spent};
    EXPECT_EQ(policy::focus::attribute_tick(":7", std::nullopt, apps, b, std::nullopt, {}, e), want);
    runner.push_exit(0, "_NET_CLIENT_LIST: window id # 0x400001\n");
    runner.push_exit(0, "_NET_WM_PID = 300\n");
    EXPECT_EQ(policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, {}, e).bucket_ids,
              spent ? std::vector<std::string>{"play"} : std::vector<std::string>{});
  }
}

// An absolute path names its file too: the program run through a link, or
// as the parent, is known under the other text, by each rule that names
// it; another file under the path is not.
TEST_F(FocusTree, APathRuleKnowsTheFileUnderAnyName) {
  add(testing::FakeProcess(90).args({"game"}).exe_file("game", 1001));
  add(testing::FakeProcess(91).parent(90).args({"/home/k/view"}).exe_file("view", 1001));
  add(testing::FakeProcess(92).args({"other"}).exe_file("other", 1001));
  const std::filesystem::path alias = fake.bin().parent_path() / "alias";
  std::filesystem::create_symlink(fake.bin() / "game", alias);
  const std::vector<std::string> rule{alias.string()};
  const auto play = buckets_of({{"play", rule}}), no_buckets = buckets_of({});
  const std::vector<LearningApp> lesson{native("lesson", alias.string(), true)};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    std::uint32_t pid;
    const GrantBuckets& buckets;
    std::span<const LearningApp> apps;
    const std::vector<std::string>& governed;
    const char* bucket;
    bool learning;
  } cases[] = {
      {"a bucket", 90, play, {}, none, "play", false},
      {"a bucket, through the parent", 91, play, {}, none, "play", false},
      {"a learning app", 90, no_buckets, lesson, none, nullptr, true},
      {"governed", 90, no_buckets, {}, rule, nullptr, false},
      {"governed, through the parent", 91, no_buckets, {}, rule, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = *policy::focus::focused_process(c.pid, fake.root());
    const Attribution want{c.bucket ? std::optional<std::string>(c.bucket) : std::nullopt, c.learning, false};
    EXPECT_EQ(policy::focus::attribute(p, c.apps, std::nullopt, c.buckets, c.governed, env()), want);
    const auto other = *policy::focus::focused_process(92, fake.root());
    EXPECT_EQ(policy::focus::attribute(other, c.apps, std::nullopt, c.buckets, c.governed, env()),
              (Attribution{std::nullopt, false, true}));
  }
}

// A process that has a bucket's file mapped executable (a loader's
// program, whatever its command line says) is charged to that bucket; the
// same mapping never makes it a learning app, since any process can map a
// file it can read.
TEST_F(FocusTree, AMappedProgramIsChargedButNeverFree) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no " << loader;
  add(testing::FakeProcess(95).args({loader}));
  std::filesystem::create_symlink(loader, fake.root() / "95" / "exe");
  add(testing::FakeProcess(96).args({"game"}).exe_file("game", 1001));
  struct ::stat st {};
  ASSERT_EQ(::stat((fake.bin() / "game").c_str(), &st), 0);
  testing::spit(fake.root() / "95" / "maps",
                fmt::format("5600-5601 r-xp 00000000 {:x}:{:02x} {} {}\n", major(st.st_dev), minor(st.st_dev),
                            st.st_ino, (fake.bin() / "game").string()));
  const std::string game = (fake.bin() / "game").string();
  const auto play = buckets_of({{"play", {game}}}), no_buckets = buckets_of({});
  const std::vector<LearningApp> lesson{native("lesson", game, true)};
  const std::vector<std::string> none;
  const auto p = *policy::focus::focused_process(95, fake.root());
  EXPECT_EQ(policy::focus::attribute(p, {}, std::nullopt, play, none, env()), (Attribution{"play", false, false}));
  EXPECT_EQ(policy::focus::attribute(p, lesson, std::nullopt, no_buckets, none, env()).learning, false);
  // Its executable is: free.
  const auto own = *policy::focus::focused_process(96, fake.root());
  EXPECT_EQ(policy::focus::attribute(own, lesson, std::nullopt, no_buckets, none, env()).learning, true);
}

// A parent whose maps file passes the reading's cap: an ordinary program
// is known by its executable, so the game under it counts for Games though
// School comes first; the loader's, whose maps alone tell what it runs,
// counts for every bucket it may be, Games among them.
TEST_F(FocusTree, ACutMapsFileNeverMovesTheGameToAnEarlierBucket) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no " << loader;
  std::string many;
  while (many.size() <= proc::kMapsCap) many += "7f01-7f02 r-xp 00000000 00:00 0 \n";
  add(testing::FakeProcess(120).args({"/usr/bin/bash"}).exe_file("bash"));
  testing::spit(fake.root() / "120" / "maps", many);
  add(testing::FakeProcess(121).parent(120).args({"game"}).exe_file("game", 1001));
  add(testing::FakeProcess(130).args({loader, "/usr/bin/bash"}));
  std::filesystem::create_symlink(loader, fake.root() / "130" / "exe");
  testing::spit(fake.root() / "130" / "maps", many);
  add(testing::FakeProcess(131).parent(130).args({"game"}).exe_file("game", 1001));
  testing::spit(fake.bin() / "school", "");
  const auto b = buckets_of({{"school", {(fake.bin() / "school").string()}}, {"games", {(fake.bin() / "game").string()}}});
  using Ids = std::vector<std::string>;
  const auto under_program = policy::focus::buckets_for(*policy::focus::focused_process(121, fake.root()), b, fake.root());
  EXPECT_EQ(under_program.named, "games");
  EXPECT_EQ(under_program.possible, Ids{});
  const auto under_loader = policy::focus::buckets_for(*policy::focus::focused_process(131, fake.root()), b, fake.root());
  EXPECT_EQ(under_loader.named, "games");
  EXPECT_EQ(under_loader.possible, Ids{"school"});
}

// What was left unread of a game's parent (its maps file or its command
// line cut short) may count against the child, never choose the bucket:
// with School listed before Games, the game is charged to Games, and
// School, which a parent with a cut command line may be too, beside it;
// both probes alike. The parent runs an executable of its own, which tells
// what it runs, so its maps left unread count for nothing.
TEST_F(FocusTree, AFactLeftUnreadNeverMovesTheGameToAnotherBucket) {
  const std::string game = (fake.bin() / "game").string(), school = (fake.bin() / "school").string();
  // The launcher is an ordinary program, one that names its loader.
  std::filesystem::create_directories(fake.bin());
  std::filesystem::copy_file("/usr/bin/true", fake.bin() / "launcher");
  add(testing::FakeProcess(120).args({"/home/k/launcher", "--play"}).exe_file("launcher", 1001));
  add(testing::FakeProcess(121).parent(120).args({game}).exe_file("game", 1001));
  add(testing::FakeProcess(122).args({school, "--school-mode"}).exe_file("school", 1001));
  testing::know_exe_header(fake.root(), 120);
  struct ::stat st {};
  ASSERT_EQ(::stat((fake.bin() / "launcher").c_str(), &st), 0);
  const std::string line = fmt::format("5600-5601 r-xp 00000000 {:x}:{:02x} {} {}\n", major(st.st_dev),
                                       minor(st.st_dev), st.st_ino, (fake.bin() / "launcher").string());
  auto maps_of = [&](std::size_t bytes) {
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    return out;
  };
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    std::vector<std::string> school_apps;
    std::size_t maps;        // the parent's maps file
    std::size_t scan_bytes;  // the probe's command-line allowance
    Ids charged;             // the focused probe, the game's bucket first
  } rows[] = {
      {"maps just under the cap", {school}, proc::kMapsCap - 4096, policy::focus::kProbeCmdlineBytes, {"games"}},
      {"maps cut", {school}, proc::kMapsCap + (1 << 20), policy::focus::kProbeCmdlineBytes, {"games"}},
      {"a needle, the line read", {"cmdline:--school-mode"}, 0, policy::focus::kProbeCmdlineBytes, {"games"}},
      {"a needle, the line cut", {"cmdline:--school-mode"}, 0, 4, {"games", "school"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::spit(fake.root() / "120" / "maps", maps_of(row.maps));
    const auto b = buckets_of({{"school", row.school_apps}, {"games", {game}}});
    auto e = env();
    e.cmdline_scan_bytes = row.scan_bytes;
    runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
    runner.push_exit(0, "_NET_WM_PID = 121\n");
    bool told = false;
    const auto tick = policy::focus::attribute_tick(":7", std::nullopt, {}, b, std::nullopt, {}, e, {}, told);
    EXPECT_EQ(policy::focus::charged_buckets(tick), row.charged);
    runner.push_exit(0, "_NET_CLIENT_LIST: window id # 0x400001\n");
    runner.push_exit(0, "_NET_WM_PID = 121\n");
    auto sorted = row.charged;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, {}, e).bucket_ids, sorted);
    // A program of School's, whose own facts were read, is School's alone.
    const auto own = *policy::focus::focused_process(122, fake.root());
    EXPECT_EQ(policy::focus::attribute(own, {}, std::nullopt, b, {}, e), (Attribution{"school", false, false}));
  }
}

TEST_F(FocusTree, FocusedProbeOverScriptedXprop) {
  add(testing::FakeProcess(60).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 1001));
  const auto b = buckets_of({{"rest", {"sleep"}}});
  auto tick = [&] { return policy::focus::attribute_tick(":7", "/x/auth", {}, b, std::nullopt, {}, env()); };

  runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x0\n");
  EXPECT_EQ(tick(), Attribution{});
  ASSERT_EQ(runner.calls().size(), 1u);
  const auto first = runner.calls()[0].cmd;
  EXPECT_EQ(first.argv(), (std::vector<std::string>{"timeout", "2", "xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"}));
  ASSERT_TRUE(first.env);
  EXPECT_NE(std::find(first.env->begin(), first.env->end(), "DISPLAY=:7"), first.env->end());
  EXPECT_NE(std::find(first.env->begin(), first.env->end(), "XAUTHORITY=/x/auth"), first.env->end());

  runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
  runner.push_exit(0, "_NET_WM_PID = 60\n");
  EXPECT_EQ(tick(), (Attribution{"rest", false, false}));
  EXPECT_EQ(runner.calls()[2].cmd.argv(),
            (std::vector<std::string>{"timeout", "2", "xprop", "-id", "0x400001", "-notype", "_NET_WM_PID"}));

  // A timed-out or failed xprop, a pid that is not plain decimal, a gone process: the default.
  runner.push_exit(124);
  EXPECT_EQ(tick(), Attribution{});
  runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
  runner.push_exit(0, "_NET_WM_PID = 6O\n");
  EXPECT_EQ(tick(), Attribution{});
  runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n");
  runner.push_exit(0, "_NET_WM_PID = 61\n");
  EXPECT_EQ(tick(), Attribution{});
  runner.push_spawn_failure(ENOENT);
  EXPECT_EQ(tick(), Attribution{});
}

// The child can keep the focused window from being read: a server grab ends
// either lookup by its time-out, the window carries no pid or one that names
// no process, or the root names no active window at all (any client may set
// it so). Such a pass counts the apps the child runs, and the first failed
// run is told once.
TEST_F(FocusTree, AFocusedWindowThatCannotBeReadCountsTheRunningApps) {
  add(testing::FakeProcess(60).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 1001));
  const auto b = buckets_of({{"rest", {"sleep"}}, {"video", {"vlc"}}});
  int asked = 0;
  const policy::focus::UnreachedBuckets unreached = [&] {
    ++asked;
    return std::vector<std::string>{"video"};
  };
  using Ids = std::vector<std::string>;
  const auto active = [&] { runner.push_exit(0, "_NET_ACTIVE_WINDOW: window id # 0x400001\n"); };
  const auto pid = [&](std::string text) { return [&, text] { runner.push_exit(0, text); }; };
  const std::string timed_out = "xprop on :7: exit status: 124";
  struct Row {
    const char* name;
    std::vector<std::function<void()>> xprop;
    Ids charged;  // the focused app's bucket, else what the running apps count as
    std::optional<std::string> failure;
  } rows[] = {
      {"the active window timed out", {[&] { runner.push_exit(124); }}, {"video"}, timed_out},
      {"xprop could not run",
       {[&] { runner.push_spawn_failure(ENOENT); }},
       {"video"},
       "xprop on :7: cannot run timeout: No such file or directory (os error 2)"},
      {"the window's pid timed out", {active, [&] { runner.push_exit(124); }}, {"video"}, timed_out},
      {"no _NET_WM_PID", {active, pid("_NET_WM_PID:  not found.\n")}, {"video"}, std::nullopt},
      {"a pid that is not plain decimal", {active, pid("_NET_WM_PID = 6O\n")}, {"video"}, std::nullopt},
      {"a pid of no process", {active, pid("_NET_WM_PID = 61\n")}, {"video"}, std::nullopt},
      {"no active window", {pid("_NET_ACTIVE_WINDOW: window id # 0x0\n")}, {"video"}, std::nullopt},
      {"no active window property", {pid("_NET_ACTIVE_WINDOW:  not found.\n")}, {"video"}, std::nullopt},
      {"the game read", {active, pid("_NET_WM_PID = 60\n")}, {"rest"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Told on the first failure only, whichever probe met one before.
    for (const bool told_before : {false, true}) {
      asked = 0;
      bool told = told_before;
      const auto calls = runner.calls().size();
      for (const auto& step : row.xprop) step();
      const auto tick = policy::focus::attribute_tick(":7", std::nullopt, {}, b, std::nullopt, {}, env(), unreached, told);
      EXPECT_EQ(runner.calls().size() - calls, row.xprop.size());
      const bool read = row.charged == Ids{"rest"};
      EXPECT_EQ(tick.attribution, (read ? Attribution{"rest", false, false} : Attribution{}));
      EXPECT_EQ(policy::focus::charged_buckets(tick), row.charged);
      EXPECT_EQ(asked, row.charged == Ids{"video"} ? 1 : 0);
      EXPECT_EQ(tick.lookup_failure, told_before ? std::nullopt : row.failure);
      EXPECT_EQ(told, told_before || row.failure.has_value());
    }
  }
}

// The window list is the child's: a flood of windows costs each pass at
// most the lookup budget, one new window at least, and the cache carries
// the work over, so the window a bucket names is reached all the same.
TEST_F(FocusTree, NewWindowsAreLookedUpWithinTheBudget) {
  add(testing::FakeProcess(70).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 1001));
  add(testing::FakeProcess(71).args({"/home/k/junk"}).exe_file("junk", 1001));
  const auto b = buckets_of({{"rest", {"sleep"}}});
  constexpr int kJunk = 5;
  std::string list = "_NET_CLIENT_LIST: window id # ";
  for (int i = 0; i < kJunk; ++i) list += "0x10" + std::to_string(i) + ", ";
  list += "0x200";  // the bucket's window, last
  auto env0 = env();
  env0.window_lookup_budget = std::chrono::milliseconds(0);
  policy::focus::WindowPidCache cache;
  for (int pass = 1; pass <= kJunk; ++pass) {
    SCOPED_TRACE(pass);
    const auto before = runner.calls().size();
    runner.push_exit(0, list + "\n");
    runner.push_exit(0, "_NET_WM_PID = 71\n");
    auto r = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, std::move(cache), env0);
    cache = std::move(r.cache);
    EXPECT_EQ(runner.calls().size(), before + 2) << "the list and one new window";
    EXPECT_EQ(cache.pids.size(), static_cast<std::size_t>(pass));
    EXPECT_TRUE(r.bucket_ids.empty());
  }
  runner.push_exit(0, list + "\n");
  runner.push_exit(0, "_NET_WM_PID = 70\n");
  auto last = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, std::move(cache), env0);
  EXPECT_EQ(last.bucket_ids, (std::vector<std::string>{"rest"}));
  EXPECT_EQ(runner.calls().back().cmd.argv(),
            (std::vector<std::string>{"timeout", "2", "xprop", "-id", "0x200", "-notype", "_NET_WM_PID"}));

  // With time to spare, every new window of one list in one pass.
  const auto before = runner.calls().size();
  runner.push_exit(0, list + "\n");
  for (int i = 0; i <= kJunk; ++i) runner.push_exit(0, "_NET_WM_PID = 70\n");
  auto all = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, {}, env());
  EXPECT_EQ(runner.calls().size(), before + 2 + kJunk);
  EXPECT_EQ(all.cache.pids.size(), static_cast<std::size_t>(kJunk + 1));
}

// Windows wait in the order they were first listed, wherever the child
// lists newer ones; until every listed window is known, a pass counts the
// unreached ones as well, and asks what they count as only then.
TEST_F(FocusTree, WaitingWindowsGoOldestFirstAndTheUnreachedCount) {
  add(testing::FakeProcess(70).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 1001));
  add(testing::FakeProcess(71).args({"/home/k/junk"}).exe_file("junk", 1001));
  const auto b = buckets_of({{"rest", {"sleep"}}, {"video", {"vlc"}}});
  auto env0 = env();
  env0.window_lookup_budget = std::chrono::milliseconds(0);
  int asked = 0;
  const policy::focus::UnreachedBuckets unreached = [&] {
    ++asked;
    return std::vector<std::string>{"video"};
  };
  policy::focus::OpenBuckets r;
  std::size_t calls = 0;
  auto pass = [&](const std::string& list, std::optional<std::uint32_t> pid) {
    calls = runner.calls().size();
    runner.push_exit(0, "_NET_CLIENT_LIST: window id # " + list + "\n");
    if (pid) runner.push_exit(0, "_NET_WM_PID = " + std::to_string(*pid) + "\n");
    r = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, std::move(r.cache), env0, unreached);
  };
  auto looked_up = [&] {
    std::vector<std::string> windows;
    for (auto i = calls + 1; i < runner.calls().size(); ++i) windows.push_back(runner.calls()[i].cmd.argv().at(4));
    return windows;
  };
  using Ids = std::vector<std::string>;

  pass("0x1, 0x2, 0x200", 71);
  EXPECT_EQ(looked_up(), Ids{"0x1"});
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.bucket_ids, Ids{"video"});
  pass("0x9, 0x8, 0x2, 0x200", 71);
  EXPECT_EQ(looked_up(), Ids{"0x2"});
  EXPECT_EQ(r.cache.waiting, (std::deque<std::string>{"0x200", "0x9", "0x8"}));
  pass("0x7, 0x9, 0x8, 0x200", 70);  // 0x2 closed
  EXPECT_EQ(looked_up(), Ids{"0x200"});
  EXPECT_EQ(r.bucket_ids, (Ids{"rest", "video"}));
  EXPECT_EQ(asked, 3);
  // The rest closed: every listed window is known, nothing is looked up
  // again and the unreached are not asked for.
  pass("0x200", std::nullopt);
  EXPECT_TRUE(looked_up().empty());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.bucket_ids, Ids{"rest"});
  EXPECT_EQ(asked, 3);

  // A window list that cannot be read: the unreached alone, the cache kept.
  runner.push_exit(124);
  r = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, std::move(r.cache), env0, unreached);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.bucket_ids, Ids{"video"});
  EXPECT_EQ(r.cache.pids.size(), 1u);
}

// A lookup that gives no pid (the child held the server so that xprop
// timed out, xprop could not run, or the window has no "_NET_WM_PID") is
// never taken for no window of the child's: the window waits again, behind
// the windows that waited with it, the pass counts the unreached, and the
// next pass asks it first. A failure is handed on once, not every pass.
TEST_F(FocusTree, AWindowLeftWithoutAPidIsAskedAgainAndTheUnreachedCount) {
  add(testing::FakeProcess(70).args({"/usr/bin/sleep", "9"}).exe_file("sleep", 1001));
  add(testing::FakeProcess(71).args({"/home/k/junk"}).exe_file("junk", 1001));
  const auto b = buckets_of({{"rest", {"sleep"}}, {"video", {"vlc"}}});
  const policy::focus::UnreachedBuckets unreached = [] { return std::vector<std::string>{"video"}; };
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    std::function<void()> no_pid;
    std::optional<std::string> failure;
  } rows[] = {
      {"xprop timed out", [&] { runner.push_exit(124); }, "xprop on :7: exit status: 124"},
      {"xprop could not run", [&] { runner.push_spawn_failure(ENOENT); },
       "xprop on :7: cannot run timeout: No such file or directory (os error 2)"},
      {"no _NET_WM_PID", [&] { runner.push_exit(0, "_NET_WM_PID:  not found.\n"); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t calls = 0;
    policy::focus::OpenBuckets r;
    auto pass = [&](const std::string& list, const std::vector<std::function<void()>>& lookups) {
      calls = runner.calls().size();
      runner.push_exit(0, "_NET_CLIENT_LIST: window id # " + list + "\n");
      for (const auto& lookup : lookups) lookup();
      r = policy::focus::open_bucket_ids_tick(":7", std::nullopt, b, std::move(r.cache), env(), unreached);
    };
    auto looked_up = [&] {
      Ids windows;
      for (auto i = calls + 1; i < runner.calls().size(); ++i) windows.push_back(runner.calls()[i].cmd.argv().at(4));
      return windows;
    };
    const auto pid = [&](int p) { return [&, p] { runner.push_exit(0, "_NET_WM_PID = " + std::to_string(p) + "\n"); }; };

    pass("0x200, 0x5", {row.no_pid, pid(71)});
    EXPECT_EQ(looked_up(), (Ids{"0x200", "0x5"})) << "each window once in a pass";
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.bucket_ids, Ids{"video"});
    EXPECT_EQ(r.cache.waiting, std::deque<std::string>{"0x200"});
    EXPECT_EQ(r.lookup_failure, row.failure);

    // A window listed since goes behind it; the window's pid is read now.
    pass("0x9, 0x200, 0x5", {pid(70), pid(71)});
    EXPECT_EQ(looked_up(), (Ids{"0x200", "0x9"}));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.bucket_ids, Ids{"rest"});
    EXPECT_FALSE(r.lookup_failure);

    // Failing again, for another window: counted, not told again.
    pass("0x9, 0x200, 0x5, 0xa", {row.no_pid});
    EXPECT_EQ(looked_up(), Ids{"0xa"});
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.bucket_ids, (Ids{"rest", "video"}));
    EXPECT_FALSE(r.lookup_failure);
  }
}

TEST(UserInstalled, OnlyUserEntriesWhenAnInventoryIsHeld) {
  const std::vector<tavrin::proto::AppRef> inv{{"a", "A", true}, {"b", "B", std::nullopt}, {"c", "C", false}};
  EXPECT_FALSE(runtime::user_installed_for_classify(false, inv));
  EXPECT_EQ(runtime::user_installed_for_classify(true, inv), (std::set<std::string>{"a"}));
}

}  // namespace
}  // namespace tavrind
