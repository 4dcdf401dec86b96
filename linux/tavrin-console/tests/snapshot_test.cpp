#include <gtest/gtest.h>

#include <map>

#include "fakes.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::console {
namespace {

using testing::Rig;
namespace json = primitives::json;

json::Value snap(Rig& rig) {
  auto text = snapshot(rig.ctx());
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(Snapshot, EmptyLimitsDirListsOrdinaryAccounts) {
  Rig rig;
  rig.root.write("passwd",
                 "root:x:0:0:root:/root:/bin/bash\n"
                 "sys:x:999:999::/:/bin/bash\n"
                 "anna:x:1000:1000::/home/anna:/bin/bash\r\n"
                 "nolog:x:1002:1002::/:/usr/sbin/nologin\n"
                 "far:x:65000:65000::/:/bin/bash\n"
                 "plus:x:+1003:1003::/:/bin/zsh\n"
                 "short:x:1004\n"
                 "me:x:1005:1005::/:/bin/bash\n"
                 "kid:x:1006:1006::/:/bin/bash\n");
  rig.env.vars["USER"] = "me";
  auto s = snap(rig);
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["children"], json::Value::array());
  EXPECT_EQ(s["candidates"], (json::Value{"anna", "plus", "kid"}));
  EXPECT_EQ(s["viewer"], (json::Value{{"user", "me"}, {"isWard", false}}));

  rig.root.write("limits.d/kid.json", "{}");
  s = snap(rig);
  EXPECT_EQ(s["candidates"], (json::Value{"anna", "plus"}));
}

// Without the set-up program the first page shows the way in by hand: the
// accounts the daemon could keep, and whether each is in the group yet.
TEST(Snapshot, FirstRunSaysWhichAccountsCanBeKeptAndWhetherSetUpIsInstalled) {
  Rig rig;
  rig.root.write("passwd",
                 "root:x:0:0:root:/root:/bin/bash\n"
                 "anna:x:1000:1000::/home/anna:/bin/bash\n"
                 "boss:x:1001:1001::/:/bin/bash\n"
                 "kid:x:1006:1006::/:/bin/bash\n"
                 "big:x:60001:60001::/:/bin/bash\n");
  rig.root.write("group", "sudo:x:27:boss\ntavrin-managed:x:990:kid\n");
  auto s = snap(rig);
  EXPECT_EQ(s["setupInstalled"], false);
  EXPECT_EQ(s["keepable"], json::Value::parse(R"([{"user":"anna","inGroup":false},{"user":"kid","inGroup":true}])"));
  rig.root.write("sbin/tavrin-setup", "");
  EXPECT_EQ(snap(rig)["setupInstalled"], true);
}

// What a child's file holds is shown only as the daemon reads it: a file it
// refuses (here no "tz", a subject that is no key, a time that is no time)
// locks the child, so the page gets the defaults and is told they are not
// the file's, as Today is told by the lock.
TEST(Snapshot, ChildrenFromLimitsFiles) {
  Rig rig;
  rig.root.write("limits.d/b.json", R"({"wake":"06:00","bedtime":"19:30","dailyMinutes":45})");
  rig.root.write("limits.d/a.json", R"({"subject":""})");
  rig.root.write("limits.d/c.json",
                 R"({"limits":{"wake":7,"dailyMinutes":-1},"learning":{"apps":[{"id":"khan-academy"}]}})");
  rig.root.write("limits.d/d.json", R"({"limits":{"tz":"UTC","wake":"06:00","bedtime":"19:30","dailyMinutes":45},)"
                                    R"("learning":)" + learning_document(rig.wall.now) + "}");
  for (const char* ignored : {".json", "X.JSON", "a.json.bak", "bad.json"}) rig.root.write(std::string("limits.d/") + ignored, "{");
  rig.root.write("limits.d/bad.json", "{not json");
  auto s = snap(rig);
  ASSERT_EQ(s["children"].size(), 4u);
  const auto& a = s["children"][0];
  EXPECT_EQ(a["user"], "a");
  EXPECT_EQ(a["wake"], "07:00");
  EXPECT_EQ(a["bedtime"], "20:00");
  EXPECT_EQ(a["daily"], 120);
  EXPECT_EQ(a["paired"], false);
  EXPECT_EQ(a["unreadable"], true);
  EXPECT_EQ(a["live"], nullptr);
  const auto& b = s["children"][1];
  EXPECT_EQ(b["wake"], "07:00");
  EXPECT_EQ(b["bedtime"], "20:00");
  EXPECT_EQ(b["daily"], 120);
  EXPECT_EQ(b["unreadable"], true);
  EXPECT_EQ(b["learningKhan"], false);
  const auto& c = s["children"][2];
  EXPECT_EQ(c["wake"], "07:00");
  EXPECT_EQ(c["daily"], 120);
  EXPECT_EQ(c["unreadable"], true);
  EXPECT_EQ(c["learningKhan"], false);
  const auto& d = s["children"][3];
  EXPECT_EQ(d["wake"], "06:00");
  EXPECT_EQ(d["bedtime"], "19:30");
  EXPECT_EQ(d["daily"], 45);
  EXPECT_EQ(d["tz"], "UTC");
  EXPECT_EQ(d["unreadable"], false);
  EXPECT_EQ(d["learningKhan"], true);
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["paired"], false);  // no daemon says so, and no pairing file

  // The file the daemon locks for, beside the lock it publishes: the rules
  // say what Today says.
  rig.root.write("limits.d/d.json", R"({"limits":{"wake":"06:00","bedtime":"19:30","dailyMinutes":45}})");
  rig.root.write("state/d.json", R"({"at":1,"timeLeft":{"effective_seconds":0,"locked":true,"reason":"malformed"}})");
  s = snap(rig);
  EXPECT_EQ(s["children"][3]["unreadable"], true);
  EXPECT_EQ(s["children"][3]["wake"], "07:00");
  EXPECT_EQ(s["children"][3]["live"]["reason"], "malformed");
}

// Whether a guardian is connected is the daemon's word in the state it
// publishes; where no state says, whether it has a pairing file to read.
// A guardian's key in a limits file pairs nothing.
TEST(Snapshot, PairedIsWhatTheDaemonSays) {
  const std::string limits = R"({"subject":")" + std::string(64, 'a') +
                             R"(","limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})";
  const auto state = [](const std::string& paired) {
    return R"({"at":1,"paired":true,"timeLeft":{"effective_seconds":60,"locked":false)" + paired + "}}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> state;  // the daemon's, when it publishes one
    bool pairing_file;
    bool paired;
  };
  const std::vector<Case> cases = {
      {"a subject alone", std::nullopt, false, false},
      {"the daemon unpaired", state(R"(,"paired":false)"), false, false},
      // Paired after the daemon started: it asks no guardian until it starts again.
      {"the daemon unpaired beside a pairing file", state(R"(,"paired":false)"), true, false},
      {"the daemon paired", state(R"(,"paired":true)"), false, true},
      {"a pairing file", std::nullopt, true, true},
      {"a daemon that does not say", state(""), true, true},
      {"a daemon that does not say, unpaired", state(""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.root.write("limits.d/kid.json", limits);
    if (c.state) rig.root.write("state/kid.json", *c.state);
    if (c.pairing_file) rig.root.write("pairing.json", "{}");
    auto s = snap(rig);
    EXPECT_EQ(s["paired"], c.paired);
    ASSERT_EQ(s["children"].size(), 1u);
    EXPECT_EQ(s["children"][0]["paired"], c.paired);
  }
}

// Why the daemon cannot save the child's time reaches the page in its own
// words; a daemon that saves (or does not say) gives none.
TEST(Snapshot, SaysWhyTheChildsTimeCannotBeSaved) {
  for (const auto& [field, want] : std::vector<std::pair<std::string, json::Value>>{
           {R"(,"unsaved":"the disk is full")", json::Value("the disk is full")},
           {"", json::Value(nullptr)},
           {R"(,"unsaved":7)", json::Value(nullptr)}}) {
    Rig rig;
    rig.root.write("limits.d/kid.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
    rig.root.write("state/kid.json", R"({"at":1,"timeLeft":{"effective_seconds":60,"locked":false)" + field + "}}");
    auto s = snap(rig);
    ASSERT_EQ(s["children"].size(), 1u);
    EXPECT_EQ(s["children"][0]["live"]["unsaved"], want) << field;
  }
}

// The console's asks run the tavrin program: the page is told whether it is
// on PATH, as the runner would find it.
TEST(Snapshot, SaysWhetherTheAskClientIsInstalled) {
  Rig rig;
  const auto bin = rig.root.dir() / "bin";
  rig.env.vars["PATH"] = "/nonexistent:" + bin.string();
  EXPECT_EQ(snap(rig)["askClient"], false);
  rig.root.write("bin/tavrin", "#!/bin/sh\n");
  EXPECT_EQ(snap(rig)["askClient"], false);  // not executable
  std::filesystem::permissions(bin / "tavrin", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  EXPECT_EQ(snap(rig)["askClient"], true);
  rig.env.vars["PATH"] = "/nonexistent";
  EXPECT_EQ(snap(rig)["askClient"], false);
}

// Files left for root, under its own name or another name of uid 0, are
// never listed as children, so nothing offers them.
TEST(Snapshot, RootIsNeverAChild) {
  Rig rig;
  rig.root.write("passwd", "root:x:0:0:root:/root:/bin/bash\nzed:x:0:0::/:/bin/bash\nkid:x:1006:1006::/:/bin/bash\n");
  const std::string limits = R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})";
  rig.root.write("limits.d/root.json", limits);
  rig.root.write("limits.d/zed.json", limits);
  auto s = snap(rig);
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["children"], json::Value::array());
  rig.root.write("limits.d/kid.json", limits);
  s = snap(rig);
  EXPECT_EQ(s["configured"], true);
  ASSERT_EQ(s["children"].size(), 1u);
  EXPECT_EQ(s["children"][0]["user"], "kid");
}

// A file no reader can read, of a child the daemon publishes a state for
// (it locks such a child), still lists the child, with the defaults, so that
// the page shows its day and the form that replaces the file.
TEST(Snapshot, AChildWhoseFileCannotBeReadIsListedWhenTheDaemonPublishesIt) {
  Rig rig;
  rig.root.write("limits.d/kid.json", R"({"limits":{"wake")");
  rig.root.write("limits.d/stray.json", "{");
  rig.root.write("state/kid.json",
                 R"({"at":1,"timeLeft":{"effective_seconds":0,"locked":true,"reason":"malformed"}})");
  auto s = snap(rig);
  ASSERT_EQ(s["children"].size(), 1u);
  EXPECT_EQ(s["children"][0]["user"], "kid");
  EXPECT_EQ(s["children"][0]["wake"], "07:00");
  EXPECT_EQ(s["children"][0]["live"]["reason"], "malformed");
  EXPECT_EQ(s["configured"], true);
  // The page is told that these are defaults, not what the file says.
  EXPECT_EQ(s["children"][0]["unreadable"], true);
  rig.root.write("limits.d/kid.json", R"({"limits":{"tz":"UTC","wake":"08:00","bedtime":"20:00","dailyMinutes":60}})");
  EXPECT_EQ(snap(rig)["children"][0]["unreadable"], false);
}

// Each listed account says whether the daemon keeps it, by the daemon's own
// rule: a file of limits alone does not make an account kept.
TEST(Snapshot, EachChildSaysWhetherTheDaemonKeepsIt) {
  Rig rig;
  rig.root.write("passwd",
                 "root:x:0:0:root:/root:/bin/bash\n"
                 "kid:x:1006:1006::/:/bin/bash\n"
                 "out:x:1007:1007::/:/bin/bash\n"
                 "boss:x:1008:1008::/:/bin/bash\n"
                 "staff:x:1009:27::/:/bin/bash\n"
                 "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
  rig.root.write("group", "sudo:x:27:boss\ntavrin-managed:x:990:kid,boss,staff,nobody\n");
  for (const char* u : {"kid", "out", "boss", "staff", "nobody", "ghost"})
    rig.root.write(std::string("limits.d/") + u + ".json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  auto s = snap(rig);
  std::map<std::string, std::string> kept;
  for (const auto& c : s["children"]) kept[c["user"].get<std::string>()] = c["kept"].get<std::string>();
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"boss", "never"},
                                                      {"ghost", "noAccount"},
                                                      {"kid", "yes"},
                                                      {"nobody", "never"},
                                                      {"out", "notInGroup"},
                                                      {"staff", "never"}}));
}

TEST(Snapshot, WeekendWindowAndZoneAreCarried) {
  Rig rig;
  rig.root.write("limits.d/a.json",
                 R"({"limits":{"tz":"Europe/Berlin","wake":"07:00","bedtime":"20:00","dailyMinutes":60,)"
                 R"("weekend":{"wake":"10:00","bedtime":"12:00"}}})");
  rig.root.write("limits.d/b.json", R"({"limits":{"wake":"07:00","weekend":{"wake":"10:00","bedtime":5}}})");
  auto s = snap(rig);
  ASSERT_EQ(s["children"].size(), 2u);
  EXPECT_EQ(s["children"][0]["weekend"], (json::Value{{"wake", "10:00"}, {"bedtime", "12:00"}}));
  EXPECT_EQ(s["children"][0]["tz"], "Europe/Berlin");
  EXPECT_EQ(s["children"][1]["weekend"], nullptr);
  EXPECT_EQ(s["children"][1]["tz"], nullptr);
}

TEST(Snapshot, PauseFlag) {
  Rig rig;
  EXPECT_EQ(snap(rig)["paused"], false);
  rig.root.write("paused", "paused\n");
  EXPECT_EQ(snap(rig)["paused"], true);
}

TEST(Snapshot, PairingFileCountsWhenNoChildIsPaired) {
  Rig rig;
  EXPECT_EQ(snap(rig)["paired"], false);
  rig.root.write("pairing.json", "");
  EXPECT_EQ(snap(rig)["paired"], true);
}

TEST(Snapshot, LiveFiguresAndStaleness) {
  struct Case {
    std::int64_t back;
    json::Value stale;
  };
  for (const auto& c : std::vector<Case>{{120, nullptr},
                                         {121, "2 minutes"},
                                         {3599, "59 minutes"},
                                         {3600, "1 hour"},
                                         {7200, "2 hours"},
                                         {86399, "23 hours"},
                                         {90000, "1 day"},
                                         {172800, "2 days"}}) {
    SCOPED_TRACE(c.back);
    Rig rig;
    rig.root.write("limits.d/kid.json", "{}");
    rig.root.write("state/kid.json", R"({"at":)" + std::to_string(rig.wall.now - c.back) +
                                         R"(,"localAdjustMinutes":-10,"timeLeft":{"budget_seconds":600,
                                         "locked":true,"reason":"bedtime","next_open":5,
                                         "buckets":[{"id":"g"}]}})");
    auto live = snap(rig)["children"][0]["live"];
    EXPECT_EQ(live["__stale"], c.stale);
    EXPECT_EQ(live["effectiveSeconds"], 0);
    EXPECT_EQ(live["scheduleSeconds"], -1);
    EXPECT_EQ(live["budgetSeconds"], 600);
    EXPECT_EQ(live["extensionSeconds"], 0);
    EXPECT_EQ(live["locked"], true);
    EXPECT_EQ(live["reason"], "bedtime");
    EXPECT_EQ(live["nextOpen"], 5);
    EXPECT_EQ(live["usedTodaySeconds"], nullptr);
    EXPECT_EQ(live["buckets"], json::Value::parse(R"([{"id":"g"}])"));
    EXPECT_EQ(live["askFirst"], json::Value::array());
    EXPECT_EQ(live["__adjust"], -10);
  }
}

TEST(Snapshot, LiveIsNullOrDefaultsForOddStateFiles) {
  Rig rig;
  rig.root.write("limits.d/a.json", "{}");
  rig.root.write("limits.d/b.json", "{}");
  rig.root.write("limits.d/c.json", "{}");
  rig.root.write("state/a.json", R"({"at":1})");
  rig.root.write("state/b.json", R"({"timeLeft":7})");
  rig.root.write("state/c.json", "\xff");
  auto s = snap(rig);
  EXPECT_EQ(s["children"][0]["live"], nullptr);
  EXPECT_EQ(s["children"][1]["live"]["budgetWeekSeconds"], -1);
  EXPECT_TRUE(s["children"][1]["live"]["__stale"].get<std::string>().ends_with(" days"));
  EXPECT_EQ(s["children"][2]["live"], nullptr);
}

TEST(Snapshot, DeviceCode) {
  struct Case {
    std::string file;
    json::Value code;
  };
  std::string d64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  for (const auto& c : std::vector<Case>{
           {d64 + "\n", "01234567 89abcdef ABCDEF01 23456789 abcdef01 23456789 abcdef01 23456789"},
           {d64.substr(0, 63) + "\n", nullptr},
           {"xx" + d64.substr(0, 10) + "-:" + d64.substr(10) + "ffff", "01234567 89abcdef ABCDEF01 23456789 abcdef01 23456789 abcdef01 23456789"}}) {
    Rig rig;
    rig.root.write("device.pub", c.file);
    auto s = snap(rig);
    EXPECT_EQ(s["deviceCode"], c.code);
    if (c.code.is_string()) {
      EXPECT_EQ(c.code.get<std::string>().size(), 71u);
    }
  }
  Rig rig;
  EXPECT_EQ(snap(rig)["deviceCode"], nullptr);
}

TEST(Snapshot, InviteExpiresAt600SecondsAndWithItsToken) {
  Rig rig;
  rig.root.write("pair-token.json", "{}");
  auto stored = rig.mono.t;
  rig.invite.store("tavrin://pair?x", stored);
  rig.runner.push_exit(0, "<?xml?>\n<svg \xff/>");
  rig.mono.t = stored + std::chrono::seconds(599);
  auto s = snap(rig);
  EXPECT_EQ(s["invited"], true);
  EXPECT_EQ(s["secsLeft"], 1);
  EXPECT_EQ(s["qr"], "<svg \xEF\xBF\xBD/>");
  EXPECT_EQ(s["inviteLink"], nullptr);  // the picture carries it
  EXPECT_EQ(rig.runner.argvs().at(0),
            (std::vector<std::string>{"qrencode", "-t", "SVG", "-m", "0", "-o", "-"}));
  EXPECT_EQ(rig.runner.calls().at(0).cmd.input, "tavrin://pair?x");

  rig.runner.push_exit(1);
  s = snap(rig);
  EXPECT_EQ(s["invited"], true);
  EXPECT_EQ(s["qr"], nullptr);
  EXPECT_EQ(s["inviteLink"], "tavrin://pair?x");  // no picture: the link itself

  rig.mono.t = stored + std::chrono::seconds(600);
  s = snap(rig);
  EXPECT_EQ(s["invited"], false);
  EXPECT_EQ(s["inviteLink"], nullptr);
  EXPECT_EQ(s["secsLeft"], nullptr);
  EXPECT_EQ(s["qr"], nullptr);

  // A consumed token ends the invite at once.
  rig.invite.store("tavrin://pair?y", rig.mono.t);
  std::filesystem::remove(rig.root.dir() / "pair-token.json");
  EXPECT_EQ(snap(rig)["invited"], false);
}

TEST(Snapshot, InvalidTextFromOutsideIsRepaired) {
  Rig rig;
  rig.root.write("passwd", "z\xff:x:1000:1000::/:/bin/bash\n");
  auto text = snapshot(rig.ctx());
  EXPECT_TRUE(json::parse_value(text)) << text;
  EXPECT_NE(text.find("z\xEF\xBF\xBD"), std::string::npos);
}

TEST(Snapshot, WardViewer) {
  Rig rig;
  rig.env.vars["USER"] = "kid";
  rig.root.write("limits.d/kid.json", "{}");
  EXPECT_EQ(snap(rig)["viewer"], (json::Value{{"user", "kid"}, {"isWard", true}}));
}

}  // namespace
}  // namespace tavrin::console
