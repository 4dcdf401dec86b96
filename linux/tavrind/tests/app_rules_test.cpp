// The app-matching rule over the five id forms, the per-app rules and the
// apps clause (postures, holds, pause, version, ask-first).
#include <gtest/gtest.h>

#include "tavrind/policy/app_rules.hpp"
#include "tavrind/policy/apps_policy.hpp"

namespace tavrind {
namespace {

using proto_AppRef = tavrin::proto::AppRef;

struct Proc {
  std::optional<std::string> exe;
  std::vector<std::string> argv;
  std::optional<std::string> cgroup;
};

bool matches(std::string_view pkg, const Proc& p, bool exe_only) {
  std::optional<std::string_view> first;
  if (!p.argv.empty()) first = p.argv[0];
  return policy::app_rules::matches_pkg(pkg, p.exe, first, p.argv, policy::app_rules::command_line(p.argv), p.cgroup, exe_only);
}

TEST(MatchesPkg, FiveFormsFullAndExeOnly) {
  const Proc game{"/usr/games/supertux2", {"/usr/games/supertux2", "--fullscreen"}, std::nullopt};
  const Proc moved{"/opt/other/supertux2", {"supertux2"}, std::nullopt};
  const Proc no_exe{std::nullopt, {"supertux2", "-l", "level"}, std::nullopt};
  const Proc bare_first{std::nullopt, {"supertux2"}, std::nullopt};
  const Proc python{"/usr/bin/python3.11", {"python3", "/home/k/game.py", "--level", "seven"}, std::nullopt};
  const Proc browser{"/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium", "--class=tavrin-math"}, std::nullopt};
  const Proc flat{"/usr/bin/bwrap", {"bwrap", "--args", "41"},
                  "0::/user.slice/user-1001.slice/app-flatpak-org.tux.Game-1234.scope\n"};
  const Proc flat_dot{"/usr/bin/bwrap", {"bwrap"}, "1:name=systemd:/app.slice/flatpak-org.tux.Game.scope\n"};
  const Proc flat_other{"/usr/bin/bwrap", {"org.tux.Game"}, "0::/app-flatpak-org.tux.GameExtra-1.scope\n"};
  const Proc empty_first{"/usr/bin/env", {""}, std::nullopt};

  struct Case {
    const char* pkg;
    const Proc& proc;
    bool full;
    bool exe_only;
  } cases[] = {
      {"", game, false, false},
      // Paths: whole or by last component, exe or first word.
      {"/usr/games/supertux2", game, true, true},
      {"/usr/local/bin/supertux2", game, true, false},
      {"/usr/games/supertux2", moved, true, false},
      {"/usr/games/supertux2", bare_first, true, false},
      {"/usr/games/supertux", game, false, false},
      // Command names.
      {"supertux2", no_exe, true, false},
      {"supertux2", game, true, false},
      {"python3", python, true, false},
      {"game.py", python, false, false},
      {"env", empty_first, true, false},
      // cmdline: needles of 7 bytes never match, 8 do, across word boundaries.
      {"cmdline:game.py", python, false, false},
      {"cmdline:/game.py", python, true, false},
      {"cmdline:level seven", python, true, false},
      {"cmdline:  level seven  ", python, true, false},
      {"cmdline:level sevens", python, false, false},
      // site: exact class argument.
      {"site:math", browser, true, false},
      {"site: math ", browser, true, false},
      {"site:mat", browser, false, false},
      {"site:", browser, false, false},
      // Flatpak ids only through the cgroup, never by executable.
      {"org.tux.Game", flat, true, false},
      {"org.tux.Game", flat_dot, true, false},
      {"org.tux.Game", flat_other, false, false},
      {"org.tux.Game", Proc{"/usr/bin/org.tux.Game", {"org.tux.Game"}, std::nullopt}, false, false},
      {"python3.11", python, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pkg, c.proc, false), c.full) << c.pkg << " full";
    EXPECT_EQ(matches(c.pkg, c.proc, true), c.exe_only) << c.pkg << " exe-only";
  }
}

// The needle scan sees what matches_pkg sees on the words, whatever the
// pieces the command line arrives in: needles across words, NUL runs and
// empty words, UTF-8 sequences and invalid bytes cut between two pieces.
TEST(CmdlineNeedles, FindsWhatTheRuleFindsInAnyPieces) {
  const std::vector<std::string> needles{"zz-game-zz", "one two-three", "caf\xc3\xa9-menu", "x\xef\xbf\xbd-bad-x",
                                         "--level=hard"};
  const std::vector<std::string> lines{
      std::string("game\0zz-game-zz\0", 16),
      std::string("\0\0lead\0\0\0one\0two-three\0\0", 25),  // empty words dropped: one space between
      std::string("one\0\0two-three", 14),                    // no final NUL
      std::string("onetwo-three\0", 13),
      std::string("menu\0caf\xc3\xa9-menu\0", 15),
      std::string("menu\0caf\xc3-menu\0", 14),              // a cut sequence is not the letter
      std::string("x\xff-bad-x\0", 9),                        // an invalid byte reads as U+FFFD
      std::string("x\xe2\x82-bad-x\0", 10),                   // so does an incomplete sequence
      std::string("x\xef\xbf\xbd-bad-x\0", 11),
      std::string("--level=har\0d\0", 14),
      std::string("zz-game-z\0z\0", 12),
      std::string("zz-gamzz-game-zz", 16),                            // a false start before it
      "one" + std::string(40, '\0') + "two-three",                   // a long run of NULs between
      std::string("one\0 two-three\0", 15),                          // a NUL and a space: two spaces
  };
  for (const auto& line : lines) {
    const auto argv = proc::split_cmdline(line);
    std::vector<bool> want;
    for (const auto& n : needles)
      want.push_back(policy::app_rules::matches_pkg("cmdline:" + n, std::nullopt, std::nullopt, argv,
                                            policy::app_rules::command_line(argv), std::nullopt, false));
    policy::app_rules::CmdlineNeedles scan(needles);
    for (std::size_t piece = 1; piece <= line.size(); ++piece) {
      scan.reset();
      for (std::size_t at = 0; at < line.size(); at += piece)
        if (!scan.take(std::string_view(line).substr(at, piece))) break;
      scan.end(false);
      EXPECT_EQ(scan.found(), want) << ::testing::PrintToString(line) << " in pieces of " << piece;
    }
  }
  // Paused at any byte by the allowance (past the free head) and gone on
  // with from its progress, as a later sweep does: the same as one reading,
  // a needle across the stop, a NUL run or a cut UTF-8 sequence included.
  const std::string head(proc::kCmdlineCap, 'p');
  for (const auto& line : lines) {
    const auto whole = head + '\0' + line;
    const auto argv = proc::split_cmdline(whole);
    std::vector<bool> want;
    for (const auto& n : needles)
      want.push_back(policy::app_rules::matches_pkg("cmdline:" + n, std::nullopt, std::nullopt, argv,
                                            policy::app_rules::command_line(argv), std::nullopt, false));
    policy::app_rules::CmdlineNeedles scan(needles);
    for (std::size_t stop = 0; stop < line.size(); ++stop) {
      scan.reset();
      std::size_t budget = stop;
      scan.set_allowance(&budget);
      scan.go_on(nullptr);
      if (scan.take(head + '\0')) scan.take(line);
      scan.end(false);
      if (scan.paused()) {
        const auto progress = scan.progress();
        ASSERT_EQ(progress.at, head.size() + 1 + stop);
        scan.reset();
        budget = whole.size();
        scan.go_on(&progress);
        ASSERT_TRUE(scan.take(head + '\0'));
        // Nothing to skip where it stopped at the head's end.
        EXPECT_EQ(scan.resume_at(), stop == 0 ? 0 : progress.at);
        if (scan.take({})) scan.take(std::string_view(line).substr(stop));
        scan.end(false);
      }
      EXPECT_FALSE(scan.cut());
      EXPECT_EQ(scan.found(), want) << ::testing::PrintToString(line) << " stopped at " << stop;
    }
  }
  // Cut before its end: what was not read counts as holding every needle.
  policy::app_rules::CmdlineNeedles scan(needles);
  ASSERT_TRUE(scan.take(std::string("game\0zz-game-zz\0", 16)));
  scan.end(true);
  EXPECT_EQ(scan.found(), std::vector<bool>(needles.size(), true));
  // A scan that found everything asks for no more.
  policy::app_rules::CmdlineNeedles one({"zz-game-zz"});
  EXPECT_FALSE(one.take(std::string("a\0zz-game-zz\0", 13)));
}

TEST(BlockedPkgsNow, RulesInOrderWithSchedules) {
  // 1700000000 is Tuesday 2023-11-14 22:13:20 UTC.
  constexpr std::int64_t kNow = 1700000000;
  const std::string body = R"({"v":1,"issuedAt":1,"rules":[
    {"pkg":"/usr/games/a","blocked":true},
    {"pkg":"/usr/games/b"},
    {"pkg":"/usr/games/c","schedule":{"v":1,"tz":"UTC","issuedAt":1,"weekly":{"tue":[{"start":"22:00","end":"23:00"}]}}},
    {"pkg":"/usr/games/d","schedule":{"v":1,"tz":"UTC","issuedAt":1,"weekly":{"mon":[{"start":"22:00","end":"23:00"}]}}},
    {"pkg":"/usr/games/a","blocked":true}]})";
  EXPECT_EQ(policy::app_rules::blocked_pkgs_now(body, kNow),
            (std::vector<std::string>{"/usr/games/a", "/usr/games/d", "/usr/games/a"}));
  EXPECT_TRUE(policy::app_rules::blocked_pkgs_now(std::nullopt, kNow).empty());
  EXPECT_TRUE(policy::app_rules::blocked_pkgs_now(R"({"v":1,"rules":[{"pkg":"x","blocked":true}]})", kNow).empty());
  EXPECT_TRUE(policy::app_rules::blocked_pkgs_now("not json", kNow).empty());
}

TEST(AppsClause, PosturesPauseAndVersion) {
  const std::vector<std::string> inventory{"/usr/bin/gimp", "org.tux.Game", "/usr/games/supertux2"};
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::vector<std::string> inventory;
    std::vector<std::string> blocked;
  } cases[] = {
      {"no body", std::nullopt, inventory, {}},
      {"unreadable", "{", inventory, {}},
      {"blocklist", R"({"v":1,"posture":"blocklist","blocked":["b","a"],"issuedAt":10})", inventory, {"b", "a"}},
      {"allowlist", R"({"v":1,"posture":"allowlist","allowed":["org.tux.Game"],"issuedAt":10})", inventory,
       {"/usr/bin/gimp", "/usr/games/supertux2"}},
      {"allowlist, nothing allowed", R"({"v":1,"posture":"allowlist","issuedAt":10})", inventory, inventory},
      {"allowlist, empty inventory", R"({"v":1,"posture":"allowlist","issuedAt":10})", {}, {}},
      {"paused", R"({"v":1,"posture":"blocklist","blocked":["a"],"paused":true,"issuedAt":10})", inventory, {}},
      {"version 2", R"({"v":2,"posture":"blocklist","blocked":["a"],"issuedAt":10})", inventory, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::apps_policy::blocked_pkgs_from_apps(c.body, c.inventory, 100), c.blocked) << c.name;
}

TEST(AppsClause, HoldsApplyUntilTheirEnd) {
  // A hold allows "a" until 200 under a blocklist; a negative moment counts as 0.
  const std::string body =
      R"({"v":1,"posture":"blocklist","blocked":["a","b"],"holds":[{"pkg":"a","state":"allowed","untilUnix":200}],"issuedAt":100})";
  EXPECT_EQ(policy::apps_policy::blocked_pkgs_from_apps(body, {}, 150), (std::vector<std::string>{"b"}));
  EXPECT_EQ(policy::apps_policy::blocked_pkgs_from_apps(body, {}, -5), (std::vector<std::string>{"b"}));
  EXPECT_EQ(policy::apps_policy::blocked_pkgs_from_apps(body, {}, 200), (std::vector<std::string>{"a", "b"}));
}

TEST(AskFirst, OnlyBlockedAppsWithInventoryLabels) {
  const std::vector<proto_AppRef> inventory{{"/usr/bin/gimp", "GIMP", true}, {"/usr/bin/gimp", "Second", std::nullopt},
                                            {"org.tux.Game", "Tux", std::nullopt}};
  using V = std::vector<tavrin::ipc::dto::AskFirstAppView>;
  // Allowlist: a held-open app is not offered; an app with no entry keeps its id as label.
  const std::string allow =
      R"({"v":1,"posture":"allowlist","allowed":["x"],"askFirst":["/usr/bin/gimp","org.tux.Game","/opt/y"],
          "holds":[{"pkg":"org.tux.Game","state":"allowed","untilUnix":500}],"issuedAt":100})";
  EXPECT_EQ(policy::apps_policy::ask_first_apps_from_apps(allow, inventory, 300),
            (V{{"/usr/bin/gimp", "GIMP"}, {"/opt/y", "/opt/y"}}));
  EXPECT_EQ(policy::apps_policy::ask_first_apps_from_apps(allow, inventory, 600),
            (V{{"/usr/bin/gimp", "GIMP"}, {"org.tux.Game", "Tux"}, {"/opt/y", "/opt/y"}}));
  // Blocklist: only ask-first apps on the blocked list; an empty list keeps none.
  const std::string block =
      R"({"v":1,"posture":"blocklist","blocked":["org.tux.Game"],"askFirst":["/usr/bin/gimp","org.tux.Game"],"issuedAt":100})";
  EXPECT_EQ(policy::apps_policy::ask_first_apps_from_apps(block, inventory, 300), (V{{"org.tux.Game", "Tux"}}));
  EXPECT_TRUE(policy::apps_policy::ask_first_apps_from_apps(
                  R"({"v":1,"posture":"blocklist","askFirst":["org.tux.Game"],"issuedAt":100})", inventory, 300)
                  .empty());
  for (const char* quiet : {R"({"v":1,"posture":"allowlist","askFirst":["a"],"paused":true,"issuedAt":1})",
                            R"({"v":2,"posture":"allowlist","askFirst":["a"],"issuedAt":1})", "[]"})
    EXPECT_TRUE(policy::apps_policy::ask_first_apps_from_apps(std::string(quiet), inventory, 300).empty()) << quiet;
}

}  // namespace
}  // namespace tavrind
