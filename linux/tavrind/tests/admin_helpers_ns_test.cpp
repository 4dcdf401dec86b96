// tavrin-time, tavrin-settings and tavrin-recovery as programs (and, for
// whom dialogs are shown to, tavrin-pair): the real binaries in a private
// mount namespace, with fake zenity, systemctl and pkill first on PATH. What the library tests cannot see is checked here:
// exit statuses, the exact lines on standard output and error, the files as
// the host would find them (modes under umask 0), and that a refusal
// leaves every file as it was.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <regex>

#include "helper_ns.hpp"
#include "root_helpers.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/learning.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace {

using tavrind::testing::help_fault;
using tavrind::testing::HelperNamespace;
using tavrind::testing::NsCommand;
using tavrind::testing::NsOutcome;
using Calls = std::vector<std::vector<std::string>>;

// root; kid (managed); zed (uid 0, in the managed group); adm1 (managed
// group and sudo: an administrator); other (no group).
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "kid:x:1000:1000::/home/kid:/bin/sh\n"
    "zed:x:0:5::/z:/bin/sh\n"
    "adm1:x:1001:1001::/home/adm1:/bin/sh\n"
    "other:x:1002:1002::/home/other:/bin/sh\n"
    "ada:x:1003:1003::/home/ada:/bin/sh\n";
constexpr std::string_view kGroup = "tavrin-managed:x:900:kid,zed,adm1,ada\nsudo:x:27:adm1\n";

class AdminHelpersNs : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_NAMESPACE();
    ns.put("/etc/passwd", kPasswd);
    ns.put("/etc/group", kGroup);
    // The display's authority file belongs to the administrator at it: a
    // helper started by hand shows its dialogs as adm1.
    ns.put(kAuthority, "");
    ASSERT_EQ(::chown(ns.host(kAuthority).c_str(), 1001, 1001), 0);
  }
  static constexpr std::string_view kAuthority = "/run/adm1.xauth";
  static NsCommand helper(std::vector<std::string> argv) {
    return std::move(NsCommand(std::move(argv)).with_env({"XAUTHORITY=" + std::string(kAuthority)}));
  }

  // Runs the command and checks that it changed no file at all.
  NsOutcome run_unchanged(const NsCommand& cmd) {
    const auto before = ns.snapshot();
    auto r = ns.run(cmd);
    EXPECT_EQ(ns.snapshot(), before) << "files changed by: " << fmt::format("{}", fmt::join(cmd.argv, " "));
    return r;
  }

  HelperNamespace ns;
};

// ---- --help ---------------------------------------------------------------

// Each program answers --help or -h with its usage lines on standard output
// and status 0, and does nothing else: no dialog, no file, no other program,
// as root or not, without a display.
TEST_F(AdminHelpersNs, HelpPrintsTheUsageLinesAndDoesNothingElse) {
  ns.put("/etc/tavrin/limits.d/kid.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  EXPECT_EQ(help_fault(ns, TAVRIN_SETTINGS_EXE, "usage: tavrin-settings --set <user>", 1002), std::nullopt);
  EXPECT_EQ(help_fault(ns, TAVRIN_TIME_EXE, "usage: tavrin-time --user <name>", 1002), std::nullopt);
  EXPECT_EQ(help_fault(ns, TAVRIN_RECOVERY_EXE, "usage: tavrin-recovery ", 1002), std::nullopt);
  // After other options too.
  auto r = run_unchanged(NsCommand({TAVRIN_SETTINGS_EXE, "--set", "kid", "--help"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM --daily N\n"
                   "usage: tavrin-settings --set-learning <user>  (GrantLearning JSON on stdin)\n"
                   "usage: tavrin-settings --clear-learning <user>\n"
                   "usage: tavrin-settings  (no options: the limits form, for an administrator at the screen)\n");
}

// ---- tavrin-time ----------------------------------------------------------

class TimeNs : public AdminHelpersNs {
 protected:
  void SetUp() override {
    AdminHelpersNs::SetUp();
    if (IsSkipped()) return;
    ns.put("/etc/tavrin/limits.d/kid.json", "{}");
    ns.put("/etc/tavrin/limits.d/ada.json", "{}");
    ns.put("/etc/tavrin/limits.d/ghost.json", "{}");
    // "../x" would name this file if the name reached a path.
    ns.put("/etc/tavrin/x.json", "{}");
    ns.put("/run/tavrin/state/ada.json",
           R"({"v":1,"user":"ada","at":5,"timeLeft":{"effective_seconds":-1,"schedule_seconds":-1,"budget_seconds":-1,)"
           R"("extension_seconds":0,"locked":false,"offline":false,"budget_day_seconds":-1,"budget_week_seconds":-1},)"
           R"("localAdjustMinutes":0,"paired":false})");
  }
  NsCommand time(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_TIME_EXE);
    return NsCommand(std::move(args));
  }
};

TEST_F(TimeNs, OutcomesTable) {
  const std::string usage =
      "tavrin-time: usage: tavrin-time --user <name> --minutes <+N|-N>\n"
      "(positive gives time, negative takes it back)\n";
  const std::string stray =
      "tavrin-time: unexpected argument x\n"
      "usage: tavrin-time --user <name> --minutes <+N|-N>\n"
      "(positive gives time, negative takes it back)\n";
  const auto twice = [](std::string_view option) {
    return "tavrin-time: option given twice: " + std::string(option) +
           "\nusage: tavrin-time --user <name> --minutes <+N|-N>\n(positive gives time, negative takes it back)\n";
  };
  const std::string whole = "tavrin-time: --minutes must be a whole number, positive or negative\n";
  const std::string zero = "tavrin-time: --minutes must not be zero\n";
  const std::string range = "tavrin-time: --minutes must be between -1440 and 1440\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"--user", "kid"}, 2, "", usage},
      {{"--user", "kid", "--minutes"}, 2, "", usage},
      {{"--minutes", "5", "--user"}, 2, "", usage},
      {{"--minutes", "30", "--user", "kid"}, 0, "Gave kid 30 more minutes today.\n", ""},
      // An option given twice could mean either value: refused, nothing given.
      {{"--user", "kid", "--minutes", "+30", "--user", "nobody"}, 2, "", twice("--user")},
      {{"--user", "kid", "--minutes", "5", "--minutes", "6"}, 2, "", twice("--minutes")},
      // A word the program does not take refuses the whole line.
      {{"x", "--user", "kid", "--minutes", "+30"}, 2, "", stray},
      {{"--user", "kid", "--minutes", "-30"}, 0, "Took 30 minutes off kid's day.\n", ""},
      {{"--user", "kid", "--minutes", "1440"}, 0, "Gave kid 1440 more minutes today.\n", ""},
      {{"--user", "kid", "--minutes", "-1440"}, 0, "Took 1440 minutes off kid's day.\n", ""},
      {{"--user", "kid", "--minutes", "1441"}, 2, "", range},
      {{"--user", "kid", "--minutes", "-1441"}, 2, "", range},
      {{"--user", "kid", "--minutes", "2147483648"}, 2, "", whole},
      {{"--user", "kid", "--minutes", "0"}, 2, "", zero},
      {{"--user", "kid", "--minutes", "+0"}, 2, "", zero},
      {{"--user", "kid", "--minutes", "-0"}, 2, "", zero},
      {{"--user", "kid", "--minutes", "000"}, 2, "", zero},
      {{"--user", "kid", "--minutes", "+"}, 2, "", whole},
      {{"--user", "kid", "--minutes", ""}, 2, "", whole},
      {{"--user", "kid", "--minutes", "1.5"}, 2, "", whole},
      {{"--user", "kid", "--minutes", " 5"}, 2, "", whole},
      // The minutes errors come before the user checks.
      {{"--user", "../x", "--minutes", "0"}, 2, "", zero},
      {{"--user", "../x", "--minutes", "5"}, 4, "", "tavrin-time: '../x' isn't set up with Tavrin on this computer\n"},
      {{"--user", "other", "--minutes", "5"}, 4, "", "tavrin-time: 'other' isn't set up with Tavrin on this computer\n"},
      {{"--user", "ghost", "--minutes", "5"}, 4, "", "tavrin-time: no local account called 'ghost'\n"},
      {{"--user", "ada", "--minutes", "5"},
       6,
       "",
       "tavrin-time: ada has no daily limit or bedtime set, so there's no time to give or take. Set their limits "
       "first.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, "] [")));
    auto r = c.status == 0 ? ns.run(time(c.args)) : run_unchanged(time(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(TimeNs, AdjustFileIsCompactPrunedAndReadableByAll) {
  // First run under umask 0: the directories and the file come out with
  // their fixed modes, one entry numbered 0, by the pkexec caller.
  auto r = ns.run(time({"--user", "kid", "--minutes", "15"}).with_env({"PKEXEC_UID=1001"}).with_umask(0));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ns.mode("/var/lib/tavrin"), 0755u);
  EXPECT_EQ(ns.mode("/var/lib/tavrin/adjust"), 0755u);
  EXPECT_EQ(ns.mode("/var/lib/tavrin/adjust/1000.json"), 0644u);
  const std::regex first(R"(\{"v":1,"entries":\[\{"id":"(\d+)-(\d+)-0","minutes":15,"at":(\d+),"by":"adm1"\}\]\})");
  std::smatch m;
  const std::string body = ns.read("/var/lib/tavrin/adjust/1000.json").value_or("");
  ASSERT_TRUE(std::regex_match(body, m, first)) << body;
  EXPECT_EQ(m[1], m[3]);
  EXPECT_NE(m[2], "0");

  // Entries 48 hours old go; younger ones and one dated ahead stay, and the
  // new id counts the kept entries.
  const std::int64_t now = std::time(nullptr);
  ns.put("/var/lib/tavrin/adjust/1000.json",
         fmt::format(R"({{"v":1,"entries":[{{"id":"old","minutes":5,"at":{}}},{{"id":"young","minutes":6,"at":{}}},)"
                     R"({{"id":"ahead","minutes":7,"at":{},"by":"x"}}]}})",
                     now - 172800, now - 172700, now + 1000));
  r = ns.run(time({"--user", "kid", "--minutes", "-20"}).with_env({"SUDO_USER=someone"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex pruned(fmt::format(
      R"(\{{"v":1,"entries":\[\{{"id":"young","minutes":6,"at":{}\}},\{{"id":"ahead","minutes":7,"at":{},"by":"x"\}},)"
      R"(\{{"id":"(\d+)-\d+-2","minutes":-20,"at":(\d+),"by":"someone"\}}\]\}})",
      now - 172700, now + 1000));
  const std::string second = ns.read("/var/lib/tavrin/adjust/1000.json").value_or("");
  ASSERT_TRUE(std::regex_match(second, m, pruned)) << second;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(ns.read("/var/lib/tavrin/adjust/1000.json.tmp"), std::nullopt);
}

TEST_F(TimeNs, WithoutRightsToTheAdjustFilesNothingIsWritten) {
  // A user who is not root cannot create the directory; once root has
  // created it, that user cannot replace the file either.
  auto r = run_unchanged(time({"--user", "kid", "--minutes", "5"}).as_uid(1000));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrin-time: couldn't create Tavrin's state directory\n");

  ASSERT_EQ(ns.run(time({"--user", "kid", "--minutes", "5"})).status, 0);
  r = run_unchanged(time({"--user", "kid", "--minutes", "5"}).as_uid(1000));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tavrin-time: couldn't save the change: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": permission was refused\n")) << r.err;
}

// An account outside the managed group is given nothing, and says how to
// add it; a full disk is named as such, as tavrin-settings names it.
TEST_F(TimeNs, AnUnmanagedAccountOrAFullDiskSaysWhyNothingWasGiven) {
  ns.put("/etc/tavrin/limits.d/other.json", "{}");
  auto r = run_unchanged(time({"--user", "other", "--minutes", "10"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrin-time: 'other' isn't in the tavrin-managed group, so nothing was given. Add it with: sudo usermod "
            "-aG tavrin-managed other (or sudo adduser other tavrin-managed).\n");

  const std::string full =
      "mkdir -p /var/lib/tavrin/adjust && mount -t tmpfs -o size=4k tmpfs /var/lib/tavrin/adjust && "
      "{ dd if=/dev/zero of=/var/lib/tavrin/adjust/fill bs=1k count=64 2>/dev/null; true; }";
  r = ns.run(time({"--user", "kid", "--minutes", "5"}).with_setup(full));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tavrin-time: couldn't save the change: ")) << r.err;
  // In plain words, without the operating system's number.
  EXPECT_TRUE(r.err.ends_with(": the disk is full\n")) << r.err;
  EXPECT_EQ(r.err.find("os error"), std::string::npos) << r.err;
}

// ---- tavrin-settings ------------------------------------------------------

constexpr std::string_view kSubject = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string kLearning =
    R"({"v":1,"apps":[{"id":"maths-1","label":"Maths","kind":"site","domains":["m.example"],"url":"https://m.example/"}],"issuedAt":10})";
// What the console sends for "Learning apps": a site and a native app.
const std::string kConsoleLearning =
    R"({"v":1,"apps":[{"id":"words","label":"Words","kind":"site","domains":["words.example","cdn.words.example"],)"
    R"("url":"https://words.example/play"},{"id":"gcompris","label":"GCompris","kind":"native","exec":"gcompris-qt",)"
    R"("trusted":true}],"capMinutes":45,"issuedAt":1765000000})";

class SettingsNs : public AdminHelpersNs {
 protected:
  void SetUp() override {
    AdminHelpersNs::SetUp();
    if (IsSkipped()) return;
    ns.put("/etc/timezone", "America/Sao_Paulo\n");
    ns.put("/etc/passwd", std::string(kPasswd) +
                              "bo:x:1004:1004::/home/bo:/bin/sh\nbad:x:1005:1005::/:/bin/sh\ndir:x:1006:1006::/:/bin/sh\n");
    ns.put("/etc/group", "tavrin-managed:x:900:kid,zed,adm1,ada,bo,bad,dir\nsudo:x:27:adm1\n");
  }
  void seed_ada() {
    ns.put("/etc/tavrin/limits.d/ada.json",
           std::string(R"({"subject":")") + std::string(kSubject) +
               R"(","limits":{"tz":"Europe/Oslo","wake":"08:00","bedtime":"19:00","dailyMinutes":60,)"
               R"("weekend":{"wake":"09:00","bedtime":"21:00"}},"learning":)" +
               kLearning + "}");
  }
  NsCommand settings(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_SETTINGS_EXE);
    return helper(std::move(args));
  }
  tavrin::spine::ChildConfig config(std::string_view user) {
    auto body = ns.read(fmt::format("/etc/tavrin/limits.d/{}.json", user));
    EXPECT_TRUE(body) << user;
    auto c = tavrin::spine::local_limits::parse_child_config(body.value_or(""));
    EXPECT_TRUE(c) << *body;
    return c.value_or(tavrin::spine::ChildConfig{});
  }
  static std::optional<tavrin::proto::GrantLearning> grant(std::string_view text) {
    return tavrin::proto::GrantLearning::from_value(tavrin::primitives::json::parse_value(text).value()).value();
  }
};

// Saved for an account outside the managed group, with one line on standard
// error saying when the limits apply.
TEST_F(SettingsNs, LimitsForAnUnmanagedAccountAreSavedWithWhenTheyApply) {
  auto r = ns.run(settings({"--set", "other", "--wake", "07:30", "--bedtime", "20:30", "--daily", "90"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrin-settings: saved other's limits; they will apply once other is in the tavrin-managed group. Add it "
            "with: sudo usermod -aG tavrin-managed other (or sudo adduser other tavrin-managed).\n");
  EXPECT_EQ(config("other").limits->daily_minutes, 90u);
}

TEST_F(SettingsNs, SetCreatesAndKeepsWhatItDoesNotSet) {
  // A first child: the directories and the file with their fixed modes
  // under umask 0, the zone from /etc/timezone, no weekend window.
  auto r = ns.run(settings({"--set", "bo", "--wake", "07:30", "--bedtime", "20:30", "--daily", "+90"}).with_umask(0));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ns.mode("/etc/tavrin"), 0755u);
  EXPECT_EQ(ns.mode("/etc/tavrin/limits.d"), 0755u);
  EXPECT_EQ(ns.mode("/etc/tavrin/limits.d/bo.json"), 0644u);
  auto bo = config("bo");
  ASSERT_TRUE(bo.limits);
  EXPECT_EQ(bo.limits->tz, "America/Sao_Paulo");
  EXPECT_EQ(bo.limits->wake, "07:30");
  EXPECT_EQ(bo.limits->bedtime, "20:30");
  EXPECT_EQ(bo.limits->daily_minutes, 90u);
  EXPECT_FALSE(bo.limits->weekend);

  // An existing child keeps subject, learning, zone and weekend window.
  seed_ada();
  r = ns.run(settings({"--set", "ada", "--wake", "06:45", "--bedtime", "21:15", "--daily", "200"}).with_umask(0));
  ASSERT_EQ(r.status, 0) << r.err;
  auto ada = config("ada");
  EXPECT_EQ(ada.subject, std::string(kSubject));
  EXPECT_EQ(ada.learning, grant(kLearning));
  ASSERT_TRUE(ada.limits);
  EXPECT_EQ(ada.limits->tz, "Europe/Oslo");
  EXPECT_EQ(ada.limits->wake, "06:45");
  EXPECT_EQ(ada.limits->daily_minutes, 200u);
  ASSERT_TRUE(ada.limits->weekend);
  EXPECT_EQ(ada.limits->weekend->bedtime, "21:00");
  EXPECT_EQ(ns.mode("/etc/tavrin/limits.d/ada.json"), 0644u);
}

// The program replaces a limits file it cannot read, the way the console
// sends new limits, with one line naming it; the child is the next pass's.
TEST_F(SettingsNs, SetReplacesAnUnreadableFileAndSaysSo) {
  ns.put("/etc/tavrin/limits.d/bad.json", "{\"limits\":");
  std::filesystem::create_directories(ns.host("/etc/tavrin/limits.d/dir.json"));
  for (std::string user : {"bad", "dir"}) {
    SCOPED_TRACE(user);
    auto r = ns.run(settings({"--set", user, "--wake", "07:00", "--bedtime", "20:00", "--daily", "30"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tavrin-settings: replaced /etc/tavrin/limits.d/" + user +
                                  ".json, which couldn't be read ("))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(config(user).limits->daily_minutes, 30u);
  }
}

TEST_F(SettingsNs, RefusalsLeaveEveryFileAsItWas) {
  seed_ada();
  ns.put("/etc/tavrin/limits.d/bad.json", "{\"limits\":");
  ns.host("/etc/tavrin/limits.d/dir.json");
  std::filesystem::create_directories(ns.host("/etc/tavrin/limits.d/dir.json"));
  const std::string set_usage = "usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM --daily N\n";
  const std::string no_daily =
      "tavrin-settings: --set needs --daily N too (usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM "
      "--daily N)\n";
  const std::string daily = "tavrin-settings: --daily must be a number of minutes\n";
  const std::string range = "tavrin-settings: --daily must be between 1 and 1440.\n";
  const std::string order = "tavrin-settings: --bedtime must be later than --wake.\n";
  const std::string learning_usage =
      "usage: tavrin-settings --set-learning <user>  (GrantLearning JSON on stdin)\n";
  const std::string expected_json = "tavrin-settings: expected GrantLearning JSON on stdin\n";
  auto set = [](std::string user, std::string wake, std::string bed, std::string minutes) {
    return std::vector<std::string>{"--set", user, "--wake", wake, "--bedtime", bed, "--daily", minutes};
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string err;
  };
  const std::string long_name(33, 'a');
  const std::vector<Case> cases = {
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00"}, {}, 2, no_daily},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily"}, {}, 2, no_daily},
      {set("ada", "07:00", "20:00", "-5"), {}, 2, daily},
      {set("ada", "07:00", "20:00", "ten"), {}, 2, daily},
      {set("ada", "07:00", "20:00", " 5"), {}, 2, daily},
      {set("ada", "07:00", "20:00", "0"), {}, 2, range},
      {set("ada", "07:00", "20:00", "1441"), {}, 2, range},
      {set("ada", "7:00", "20:00", "30"), {}, 2, "tavrin-settings: --wake must be a time of day such as 07:30 (HH:MM).\n"},
      {set("ada", "07:00", "00:00", "600"), {}, 2, order},
      {set("ada", "07:00", "00:29", "600"), {}, 2, order},
      {set("ada", "15:00", "03:00", "600"), {}, 2, order},
      {set("ada", "07:00", "07:00", "600"), {}, 2, order},
      {set("tavrin-dmeo", "07:00", "20:00", "600"), {}, 2, "tavrin-settings: no such user: tavrin-dmeo\n"},
      {{"--clear-learning", "tavrin-dmeo"}, {}, 2, "tavrin-settings: no such user: tavrin-dmeo\n"},
      {set("Ada", "07:00", "20:00", "30"),
       {},
       2,
       "tavrin-settings: invalid username: \"Ada\" (expected a POSIX login name)\n"},
      {set(long_name, "07:00", "20:00", "30"),
       {},
       2,
       "tavrin-settings: invalid username: \"" + long_name + "\" (expected a POSIX login name)\n"},
      {{"--set-learning"}, kLearning, 2, learning_usage},
      {{"--set-learning", "ada"}, " \n\t\n", 2, expected_json},
      {{"--set-learning", "ada"}, std::nullopt, 2, expected_json},
      {{"--set-learning", "ada"}, "{\"v\":1,", 2, "tavrin-settings: the learning settings on standard input can't be "
          "read: it ends partway through, as if cut off\n"},
      {{"--set-learning", "ada"}, R"({"v":1,"issuedAt":1})", 2, "tavrin-settings: the learning settings on standard input can't be used: \"apps\" is missing\n"},
      {{"--set-learning", "ada"},
       R"({"v":2,"apps":[],"issuedAt":1})",
       2,
       "tavrin-settings: the learning settings on standard input can't be used: their \"v\" is 2, and only 1 is "
           "read\n"},
      {{"--set-learning", "ada"},
       R"({"v":1,"apps":[{"id":"Bad Id","label":"x","kind":"site","domains":["a.example"],"url":"https://a.example/"}],"issuedAt":1})",
       2,
       "tavrin-settings: the learning settings on standard input can't be used: "},
      {{"--set-learning", "Ada"},
       kLearning,
       2,
       "tavrin-settings: invalid username: \"Ada\" (expected a POSIX login name)\n"},
      {{"--set-learning", "bad"},
       kLearning,
       1,
       "tavrin-settings: could not save: io error: /etc/tavrin/limits.d/bad.json is not a readable limits file ("},
      {{"--clear-learning", "bad"},
       {},
       1,
       "tavrin-settings: could not save: io error: /etc/tavrin/limits.d/bad.json is not a readable limits file ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, "] [")));
    auto cmd = settings(c.args);
    if (c.input) cmd.with_input(*c.input);
    auto r = run_unchanged(cmd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Texts ending in "(" or ": " are prefixes: the rest is the reader's or
    // the system's detail, on the same single line.
    if (c.err.ends_with('\n')) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
  }
  // The reader's own words never reach the administrator.
  auto r = run_unchanged(settings({"--set-learning", "ada"})
                             .with_input(R"({"v":1,"apps":[{"id":"Bad Id","label":"x","kind":"site","domains":)"
                                         R"(["a.example"],"url":"https://a.example/"}],"issuedAt":1})"));
  EXPECT_EQ(r.err.find("BadParams"), std::string::npos) << r.err;
}

// Root, by its own name or any other account with uid 0 (zed), never gets
// a limits file: not from the command line the console also uses, not from
// the learning options, not from the form when a file was left for it.
TEST_F(SettingsNs, RootIsNeverAChild) {
  seed_ada();
  const std::string refused = "tavrin-settings: root cannot be a managed child\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Case> cases{
      {{"--set", "root", "--wake", "06:30", "--bedtime", "21:00", "--daily", "90"}, {}},
      {{"--set", "zed", "--wake", "06:30", "--bedtime", "21:00", "--daily", "90"}, {}},
      {{"--set-learning", "root"}, kLearning},
      {{"--clear-learning", "zed"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, "] [")));
    auto cmd = settings(c.args);
    if (c.input) cmd.with_input(*c.input);
    const auto r = run_unchanged(cmd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
  EXPECT_TRUE(ns.calls("zenity").empty());

  // The form: files left for root and zed are never offered, so ada, the
  // one child left, gets the form without a list; with only those files
  // there is no child to offer.
  ns.put("/etc/tavrin/limits.d/zed.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  ns.put("/etc/tavrin/limits.d/root.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  ns.answer("zenity", 1, "");
  auto r = run_unchanged(settings({}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = ns.calls("zenity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "--forms");
  EXPECT_EQ(calls[0][2], "--title=Tavrin \u2014 ada");
  std::filesystem::remove(ns.host("/etc/tavrin/limits.d/ada.json"));
  r = run_unchanged(settings({}));
  EXPECT_EQ(r.status, 1);
  calls = ns.calls("zenity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"zenity", "--error", "--title=Tavrin \u2014 Screen Time",
                                                "--text=No child has limits on this computer yet. Give your child's "
                                                    "account limits first, as root: tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 — or use The rules in Tavrin's console."}));
}

TEST_F(SettingsNs, LearningFromStandardInputAndDispatch) {
  seed_ada();
  // "--set" beside a learning change is refused whole: neither is made.
  const auto before = ns.read("/etc/tavrin/limits.d/ada.json");
  auto r = ns.run(settings({"--set", "ada", "--wake", "06:00", "--bedtime", "22:00", "--daily", "300",
                            "--clear-learning", "ada"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + r.err, "tavrin-settings: --set and --clear-learning are separate changes: run each on its own "
                           "(nothing was changed)\n");
  EXPECT_EQ(ns.read("/etc/tavrin/limits.d/ada.json"), before);

  // The console's document is taken as it is.
  r = ns.run(settings({"--set-learning", "ada"}).with_input("\n" + kConsoleLearning + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto ada = config("ada");
  EXPECT_EQ(ada.learning, grant(kConsoleLearning));
  ASSERT_TRUE(ada.limits);
  EXPECT_EQ(ada.limits->daily_minutes, 60u);
  EXPECT_EQ(ada.subject, std::string(kSubject));

  r = ns.run(settings({"--clear-learning", "ada"}).with_input("not json"));
  ASSERT_EQ(r.status, 0) << r.err;
  ada = config("ada");
  EXPECT_EQ(ada.learning, std::nullopt);
  EXPECT_EQ(ada.limits->daily_minutes, 60u);
  EXPECT_EQ(ada.subject, std::string(kSubject));
}

TEST_F(SettingsNs, DialogModeArgumentsAndOutcomes) {
  // No child listed: the error dialog, status 1.
  ns.put("/etc/tavrin/limits.d/nolimits.json", "{}");
  auto r = run_unchanged(settings({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ns.calls("zenity"),
            (Calls{{"zenity", "--error", "--title=Tavrin \u2014 Screen Time",
                    "--text=No child has limits on this computer yet. Give your child's account limits first, as "
                        "root: tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 — or use The rules in Tavrin's console."}}));

  // One child: no list, the nine form arguments exactly; all fields blank
  // saves the same values and says so.
  seed_ada();
  const auto before = ns.read("/etc/tavrin/limits.d/ada.json");
  ns.answer("zenity", 0, "||||\n");
  r = ns.run(settings({}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> form = {
      "zenity",
      "--forms",
      "--title=Tavrin \u2014 ada",
      "--text=Screen-time limits for ada.\n\nCurrent: allowed 08:00\u201319:00, 60 minutes/day; weekend "
      "09:00\u201321:00\n\nEdit only what you want to change \u2014 leave a field blank to keep it.",
      "--add-entry=Allowed from \u2014 now 08:00 (blank = keep)",
      "--add-entry=Allowed until \u2014 now 19:00 (blank = keep)",
      "--add-entry=Daily minutes \u2014 now 60 (blank = keep)",
      "--add-entry=Weekend from (optional)",
      "--add-entry=Weekend until (optional)",
      "--separator=|"};
  auto calls = ns.calls("zenity");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], form);
  EXPECT_EQ(calls[2], (std::vector<std::string>{
                          "zenity", "--info", "--title=Tavrin \u2014 Screen Time",
                          "--text=Saved ada's limits. Tavrin applies them within a few seconds."}));
  auto ada = config("ada");
  EXPECT_EQ(ada.subject, std::string(kSubject));
  EXPECT_EQ(ada.learning, grant(kLearning));
  ASSERT_TRUE(ada.limits && ada.limits->weekend);
  EXPECT_EQ(ada.limits->wake, "08:00");
  EXPECT_EQ(ada.limits->weekend->wake, "09:00");

  // A field given replaces its value; only the weekend's start gives the
  // weekend message, status 2, nothing saved. (Each dialog takes an answer.)
  ns.answer("zenity", 0, "07:00||||\n");
  ns.answer("zenity", 0);
  ns.answer("zenity", 0, "|||10:00|\n");
  ns.put("/etc/tavrin/limits.d/ada.json", before.value());
  r = ns.run(settings({}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(config("ada").limits->wake, "07:00");
  ns.put("/etc/tavrin/limits.d/ada.json", before.value());
  r = run_unchanged(settings({}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ns.calls("zenity").back(),
            (std::vector<std::string>{"zenity", "--error", "--title=Tavrin \u2014 Screen Time",
                                      "--text=Fill in both “Weekend from” and “Weekend until”, or neither."}));

  // Windows typed into the form that end at or before their start are
  // refused the same way, named by the form's labels.
  for (const auto& [answer, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"|00:00|||\n", "“Allowed until” must be later than “Allowed from”."},
           {"15:00|03:00|||\n", "“Allowed until” must be later than “Allowed from”."},
           {"|||10:00|10:00\n", "“Weekend until” must be later than “Weekend from”."},
           {"||0||\n", "“Daily minutes” must be between 1 and 1440."},
           {"7:00||||\n", "“Allowed from” must be a time of day such as 07:30 (HH:MM)."}}) {
    SCOPED_TRACE(answer);
    ns.answer("zenity", 0, answer);
    ns.answer("zenity", 0);
    r = run_unchanged(settings({}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ns.calls("zenity").back(), (std::vector<std::string>{"zenity", "--error",
                                                                   "--title=Tavrin \u2014 Screen Time", "--text=" + message}));
  }

  // Two children: the list first; closing it ends quietly.
  ns.put("/etc/tavrin/limits.d/bo.json",
         R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":120}})");
  ns.answer("zenity", 1);
  r = run_unchanged(settings({}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ns.calls("zenity").back(),
            (std::vector<std::string>{"zenity", "--list", "--title=Tavrin \u2014 Screen Time",
                                      "--text=Whose screen-time limits do you want to set?", "--column=Child", "ada",
                                      "bo"}));
}

// ---- tavrin-recovery ------------------------------------------------------

const std::string kTitle = "--title=Tavrin \u2014 Recovery";
const std::vector<std::string> kMenu = {
    "zenity",
    "--list",
    kTitle,
    "--text=Tavrin isn't running on this computer, so no limits are enforced now. What would you like to do?",
    "--column=Action",
    "--hide-header",
    "Pause \u2014 unfreeze now, keep the settings",
    "Resume \u2014 start enforcing limits again",
    "Turn Tavrin off completely"};

class RecoveryNs : public AdminHelpersNs {
 protected:
  void SetUp() override {
    AdminHelpersNs::SetUp();
    if (IsSkipped()) return;
    for (auto uid : {0u, 1000u, 1001u, 1002u, 1003u}) ns.add_slice(uid);
  }
  std::string freeze(std::uint32_t uid) {
    return ns.read(fmt::format("/sys/fs/cgroup/user.slice/user-{}.slice/cgroup.freeze", uid)).value_or("missing");
  }
  // Managed children thawed, everyone else as before.
  void expect_thawed() {
    EXPECT_EQ(freeze(1000), "0");
    EXPECT_EQ(freeze(1003), "0");
    for (auto uid : {0u, 1001u, 1002u}) EXPECT_EQ(freeze(uid), "1\n") << uid;
  }
  NsCommand recovery(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TAVRIN_RECOVERY_EXE);
    return helper(std::move(args));
  }
  static std::vector<std::string> info(const std::string& text) { return {"zenity", "--info", kTitle, "--text=" + text}; }
};

TEST_F(RecoveryNs, RefusedForNonRootAndForManagedCallers) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--thaw-all"}}) {
    auto r = run_unchanged(recovery(args).as_uid(1002));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin-recovery: must run as root: sudo tavrin-recovery, or Recovery in Tavrin's console.\n");
  }
  EXPECT_TRUE(ns.order().empty());

  for (auto caller : {"1000", "+1000"}) {
    auto r = run_unchanged(recovery().with_env({std::string("PKEXEC_UID=") + caller}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin-recovery: refused \u2014 caller is a managed child (uid Some(1000))\n");
  }
  EXPECT_EQ(ns.calls("zenity"), (Calls(2, {"zenity", "--error", kTitle,
                                           "--text=Recovery is for the computer's administrator only."})));
  EXPECT_EQ(ns.order(), (std::vector<std::string>{"zenity", "zenity"}));
}

TEST_F(RecoveryNs, MenuForEveryOtherCallerAndCancelChangesNothing) {
  // " 1000" is no uid at all; 1001 is an administrator; no PKEXEC_UID is sudo.
  for (auto env : {std::vector<std::string>{"PKEXEC_UID= 1000"}, std::vector<std::string>{"PKEXEC_UID=1001"},
                   std::vector<std::string>{"SUDO_USER=adm1"}}) {
    ns.answer("zenity", 1);
    auto r = run_unchanged(recovery().with_env(env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // An answer matching no row ends the same way.
  ns.answer("zenity", 0, "Something else\n");
  EXPECT_EQ(run_unchanged(recovery()).status, 0);
  EXPECT_EQ(ns.calls("zenity"), (Calls(4, kMenu)));
}

TEST_F(RecoveryNs, PauseThenResume) {
  ns.answer("zenity", 0, "Pause \u2014 unfreeze now, keep the settings\n");
  auto r = ns.run(recovery().with_env({"PKEXEC_UID=1001"}).with_umask(0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ns.read("/run/tavrin/paused"), "paused\n");
  EXPECT_EQ(ns.mode("/run/tavrin"), 0755u);
  EXPECT_EQ(ns.mode("/run/tavrin/paused"), 0644u);
  expect_thawed();
  EXPECT_EQ(ns.order(), (std::vector<std::string>{"zenity", "pkill", "zenity"}));
  EXPECT_EQ(ns.calls("pkill"), (Calls{{"pkill", "-x", "tavrin-lock"}}));
  EXPECT_EQ(ns.calls("zenity").back(),
            info("Tavrin is paused \u2014 the computer is usable now. Open Recovery again to resume."));

  // Resume removes the flag and freezes nothing; with no flag it says that
  // nothing was paused; with no daemon running, that nothing is enforced
  // until one runs.
  for (const char* lead : {"The pause is lifted", "Tavrin wasn't paused"}) {
    ns.answer("zenity", 0, "Resume");
    r = ns.run(recovery());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ns.read("/run/tavrin/paused"), std::nullopt);
    expect_thawed();
    EXPECT_EQ(ns.calls("zenity").back(), info(std::string(lead) + ", but Tavrin isn't running, so no limits are "
                                                                  "enforced now. They apply once tavrind runs."));
  }
  EXPECT_EQ(ns.calls("pkill").size(), 1u);

  // A flag path of the caller's choosing, in a directory not there yet.
  ns.answer("zenity", 0, "Pause");
  r = ns.run(recovery().with_env({"TAVRIN_PAUSE_FLAG=/run/elsewhere/deep/flag"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ns.read("/run/elsewhere/deep/flag"), "paused\n");
}

TEST_F(RecoveryNs, PauseFlagBehindASymbolicLinkIsNotWritten) {
  ns.answer("zenity", 0, "Pause");
  std::filesystem::create_directories(ns.host("/run/tavrin"));
  std::filesystem::create_symlink("/etc/tavrin-pwned", ns.host("/run/tavrin/paused"));
  auto r = run_unchanged(recovery());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ns.read("/etc/tavrin-pwned"), std::nullopt);
  EXPECT_EQ(ns.order(), (std::vector<std::string>{"zenity", "zenity"}));
  const auto last = ns.calls("zenity").back();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[1], "--error");
  EXPECT_TRUE(last[3].starts_with("--text=Could not pause: ")) << last[3];
}

TEST_F(RecoveryNs, TurnOffAsksFirstAndThawAllOnlyThaws) {
  ns.answer("zenity", 0, "Turn Tavrin off completely");
  ns.answer("zenity", 1);
  auto r = run_unchanged(recovery());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ns.order(), (std::vector<std::string>{"zenity", "zenity"}));
  EXPECT_EQ(ns.calls("zenity").back(),
            (std::vector<std::string>{
                "zenity", "--question", kTitle,
                "--text=Turn Tavrin off completely? Its service stops, and no limits are kept until it is started "
                "again."}));

  ns.answer("zenity", 0, "Turn Tavrin off completely");
  ns.answer("zenity", 0);
  r = ns.run(recovery());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ns.calls("systemctl"), (Calls{{"systemctl", "disable", "--now", "tavrind"}}));
  expect_thawed();
  EXPECT_EQ(ns.order(),
            (std::vector<std::string>{"zenity", "zenity", "zenity", "zenity", "systemctl", "pkill", "zenity"}));
  EXPECT_EQ(ns.calls("zenity").back(),
            info("Tavrin is turned off: tavrind has stopped and won't start with the computer, so no limits are kept. "
                 "To turn it on again, as root: systemctl enable --now tavrind"));
  EXPECT_EQ(ns.read("/run/tavrin/paused"), std::nullopt);

  // --thaw-all beside a word it does not take: refused, nothing thawed.
  for (auto uid : {1000u, 1003u}) ns.add_slice(uid);
  const auto calls_before = ns.order().size();
  r = run_unchanged(recovery({"x", "--thaw-all"}).with_env({"PKEXEC_UID=1000"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tavrin-recovery: unexpected argument x\nusage: tavrin-recovery ")) << r.err;
  EXPECT_EQ(ns.order().size(), calls_before);

  // --thaw-all alone: no dialog, no caller check.
  r = ns.run(recovery({"--thaw-all"}).with_env({"PKEXEC_UID=1000"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  expect_thawed();
  EXPECT_EQ(ns.order().back(), "pkill");
  EXPECT_EQ(ns.calls("zenity").size(), 5u);
}


// ---- every root helper's dialogs -----------------------------------------

TEST_F(AdminHelpersNs, DialogsRunAsTheAccountAtTheDisplayOrNotAtAll) {
  // Each dialog records who it runs as, then is cancelled.
  const auto uids = ns.fake_dir() / "zenity.uids";
  ns.fake_script("zenity", "id -u >> '" + uids.string() + "'\nexit 1");
  ns.log_env("zenity", {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "LANG", "PKEXEC_UID", "GTK_MODULES", "TAVRIN_PAUSE_FLAG"});
  ns.put("/var/lib/tavrin/device.pub", std::string(64, 'a') + "\n");
  ns.put("/etc/tavrin/limits.d/ada.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  ns.put("/run/root.xauth", "");  // root's own display

  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool shown;  // as adm1, else not at all
  };
  const std::vector<Case> cases{
      {"through pkexec", {"PKEXEC_UID=1001", "XAUTHORITY=/run/root.xauth"}, true},
      {"by hand at adm1's display", {}, true},
      {"pkexec for root at adm1's display", {"PKEXEC_UID=0"}, true},
      {"by hand at root's display", {"XAUTHORITY=/run/root.xauth"}, false},
      {"pkexec for root at root's display", {"PKEXEC_UID=0", "XAUTHORITY=/run/root.xauth"}, false},
      {"a caller without an account", {"PKEXEC_UID=4242", "XAUTHORITY=/run/root.xauth"}, false},
      {"no authority file", {"XAUTHORITY="}, false},
  };
  std::size_t dialogs = 0;
  for (const auto& h : tavrind::testing::kRootHelpers) {
    for (const auto& c : cases) {
      const std::string what = std::string(h.name) + ", " + c.name;
      auto env = c.env;
      env.insert(env.end(), {"DISPLAY=:9", "GTK_MODULES=/nonexistent/evil.so", "TAVRIN_PAUSE_FLAG=/run/p"});
      auto cmd = helper({h.exe});
      const auto r = ns.run(cmd.with_env(env));
      const auto calls = ns.env_calls("zenity");
      if (!c.shown) {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, tavrind::helpers::helper_io::no_dialog_line(h.name)) << what;
        EXPECT_EQ(calls.size(), dialogs) << what;
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      ASSERT_EQ(calls.size(), dialogs + 1) << what;
      const std::string authority = c.env.size() == 2 ? "/run/root.xauth" : std::string(kAuthority);
      EXPECT_EQ(calls.back(), (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/adm1",
                                                        "DISPLAY=:9", "XAUTHORITY=" + authority, "LANG=C.UTF-8"}))
          << what;
      ++dialogs;
    }
  }
  auto ran_as = tavrin::sys::testing::slurp(uids);
  EXPECT_EQ(ran_as, fmt::format("{}", fmt::join(std::vector<std::string>(dialogs, "1001\n"), ""))) << ran_as;
}

// An administrator runs a helper by hand on a terminal. The dialog runs as
// the account at the display, whose own code can load into it (a GTK
// module); from there it must not reach root's terminal, or it could push
// a command line into it (TIOCSTI) for root's shell to run. Each dialog
// reports whether it can open /dev/tty and which of its descriptors are a
// terminal, then is cancelled.
TEST_F(AdminHelpersNs, ADialogOfAHelperRunOnATerminalCannotReachThatTerminal) {
  const auto report = ns.fake_dir() / "zenity.terminal";
  ns.fake_script("zenity", fmt::format(R"sh({{
  printf '%s' "$(id -u)"
  if ( exec 3< /dev/tty ) 2> /dev/null; then printf ' opened /dev/tty'; else printf ' no /dev/tty'; fi
  for f in /proc/$$/fd/*; do
    case "$(readlink "$f")" in /dev/pts/* | /dev/tty* | /dev/ptmx) printf ' fd %s is a terminal' "${{f##*/}}" ;; esac
  done
  echo
}} >> '{}'
exit 1)sh",
                                       report.string()));
  ns.put("/var/lib/tavrin/device.pub", std::string(64, 'a') + "\n");
  ns.put("/etc/tavrin/limits.d/ada.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");

  // The terminal is the controlling one of what runs on it.
  const auto control = ns.run_on_terminal(NsCommand({"/bin/sh", "-c", "( exec 3< /dev/tty ) && echo opened"}));
  ASSERT_EQ(control.out, "opened\r\n") << "status " << control.status;

  for (const auto& h : tavrind::testing::kRootHelpers) {
    std::error_code ec;
    std::filesystem::remove(report, ec);
    const auto r = ns.run_on_terminal(helper({h.exe}).with_env({"DISPLAY=:9"}));
    EXPECT_FALSE(r.timed_out) << h.name;
    EXPECT_EQ(r.status, 0) << h.name << ": " << r.out;
    EXPECT_EQ(tavrin::sys::testing::slurp(report), "1001 no /dev/tty\n") << h.name;
  }
}


// zenity ends without an answer and without a cancel: the helper does
// nothing further, as for a cancel, but says why on standard error and
// ends with status 1. A cancel stays silent with status 0.
TEST_F(AdminHelpersNs, ADialogThatCannotBeShownIsAFailureNotACancel) {
  ns.put("/var/lib/tavrin/device.pub", std::string(64, 'a') + "\n");
  ns.put("/etc/tavrin/limits.d/ada.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  struct Case {
    const char* name;
    const char* zenity;  // the fake's shell text
    int status;
    std::string why;  // empty: nothing on standard error
  };
  const std::vector<Case> cases{
      {"refused arguments",
       "echo 'This option is not available. Please see --help for all possible usages.' >&2; exit 255", 1,
       "This option is not available. Please see --help for all possible usages."},
      // The fake's wrapper is the dialog's process.
      {"killed", "kill -9 $PPID", 1, "zenity ended with signal: 9 (SIGKILL)"},
      {"cancelled", "echo 'Gtk-Message: GtkDialog mapped without a transient parent.' >&2; exit 1", 0, ""},
  };
  for (const auto& h : tavrind::testing::kRootHelpers) {
    for (const auto& c : cases) {
      const std::string what = std::string(h.name) + ", " + c.name;
      ns.fake_script("zenity", c.zenity);
      const auto r = run_unchanged(helper({h.exe}).with_env({"DISPLAY=:9"}));
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, c.why.empty() ? "" : tavrind::helpers::helper_io::failed_dialog_line(h.name, c.why)) << what;
    }
  }
}

// Whatever the caller's locale, each dialog gets a UTF-8 one (zenity
// refuses the titles' dash without): the caller's own when it is an
// installed UTF-8 locale (LC_ALL first, then LC_CTYPE, then LANG), else
// C.UTF-8. The base environment of every run has LANG=C.UTF-8.
TEST_F(AdminHelpersNs, EveryDialogGetsAUtf8Locale) {
  ns.put("/var/lib/tavrin/device.pub", std::string(64, 'a') + "\n");
  ns.put("/etc/tavrin/limits.d/ada.json", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  ns.fake_script("zenity", "exit 1");
  ns.log_env("zenity", {"LANG", "LC_ALL", "LC_CTYPE"});
  struct Case {
    std::vector<std::string> env;
    std::string lang;
  };
  const std::vector<Case> cases{
      {{"LANG="}, "LANG=C.UTF-8"},
      {{"LANG=C"}, "LANG=C.UTF-8"},
      {{"LANG=POSIX"}, "LANG=C.UTF-8"},
      {{"LANG=xx_NOWHERE.UTF-8"}, "LANG=C.UTF-8"},
      {{"LANG=C.utf8"}, "LANG=C.utf8"},
      {{"LC_ALL=C"}, "LANG=C.UTF-8"},
      {{"LANG=C", "LC_CTYPE=C.utf8"}, "LANG=C.utf8"},
      {{"LANG=C", "LC_CTYPE=C.utf8", "LC_ALL=POSIX"}, "LANG=C.UTF-8"},
  };
  std::size_t dialogs = 0;
  for (const auto& h : tavrind::testing::kRootHelpers) {
    for (const auto& c : cases) {
      const std::string what = fmt::format("{}, {}", h.name, fmt::join(c.env, " "));
      auto env = c.env;
      env.push_back("DISPLAY=:9");
      const auto r = ns.run(helper({h.exe}).with_env(env));
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      const auto calls = ns.env_calls("zenity");
      ASSERT_EQ(calls.size(), dialogs + 1) << what;
      EXPECT_EQ(calls.back(), std::vector<std::string>{c.lang}) << what;
      ++dialogs;
    }
  }
}

}  // namespace
