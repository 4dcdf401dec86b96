/*
 * Tests tavrin-time's run function on a scratch root with its own passwd, group, limits and state
 * files, a fixed clock and a fixed number (4242) that shows up in entry ids. Each test calls run
 * with arguments and checks the exit status, the output and the error text. It also checks the
 * adjustment file at adjust_dir/1001.json (ada's uid). The statuses the tests show: 0 given, 1
 * refused or failed to save, 2 bad arguments, 4 account not set up or not found, 5 locked by an
 * unreadable limits file, 6 no limits to adjust. Failed runs leave the adjustment file untouched.
 */
#include "tavrind/helpers/time_tool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/process_fake.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/helpers/settings.hpp"

namespace {

namespace tt = tavrind::helpers::time_tool;
namespace fs = std::filesystem;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::TempDir;

// The fixed clock's time: every new entry's "at" and the first part of its id.
constexpr std::int64_t kNow = 1'800'000'000;

class FixedClock final : public tavrin::sys::Clock {
 public:
  std::uint64_t now_utc() const override { return kNow; }
  std::uint64_t suspended_secs() const override { return 0; }
};

// Printed when an option or its value is missing; two lines, the second explaining the sign.
constexpr std::string_view kUsage =
    "tavrin-time: usage: tavrin-time --user <name> --minutes <+N|-N>\n(positive gives time, negative takes it "
    "back)\n";

// A daemon state file for ada. Both seconds at -1 means no schedule and no budget, which gives
// status 6; any other value in either lets the change through. The keys keep this order, so tests
// can cut pieces out by their offsets.
std::string state_json(std::int64_t schedule, std::int64_t budget) {
  return fmt::format(
      R"({{"v":1,"user":"ada","at":1,"timeLeft":{{"effective_seconds":0,"schedule_seconds":{},"budget_seconds":{},)"
      R"("extension_seconds":0,"locked":false,"offline":true,"budget_day_seconds":-1,"budget_week_seconds":-1}},)"
      R"("localAdjustMinutes":0,"paired":false}})",
      schedule, budget);
}

class TimeToolTest : public ::testing::Test {
 protected:
  // umask 0 lets the mode checks see exactly the modes the tool asks for; the destructor sets 022
  // afterward.
  TimeToolTest() : paths(tt::Paths::under(root.path())) {
    ::umask(0);
    fs::create_directories(paths.limits_dir);
    fs::create_directories(paths.state_dir);
    write(paths.limits_dir / "ada.json", "{}");
    // ada has uid 1001, which names the adjustment file. The second "ada" line has a non-numeric
    // uid, and the tests still find 1001. admin is uid 1000, which PKEXEC_UID 1000 resolves to.
    write(paths.passwd,
          "root:x:0:0::/root:/bin/sh\nada:x:1001:1001::/home/ada:/bin/bash\nada:x:oops:1::/h:/bin/sh\n"
          "admin:x:1000:1000::/home/admin:/bin/bash\nkid2:x:1002:1002::/home/kid2:/bin/bash\n"
          "sam:x:1003:1003::/home/sam:/bin/bash\n");
    // sam is in both groups, so membership in tavrin-managed does not outweigh sudo.
    write(paths.group, "tavrin-managed:x:900:ada,sam\nsudo:x:27:admin,sam\n");
  }
  ~TimeToolTest() override { ::umask(022); }

  // Any write failure fails the test at once.
  static void write(const fs::path& p, std::string_view body) {
    ASSERT_TRUE(tavrin::sys::fsutil::replace_file(p, body));
  }
  // env stands in for the process environment. 4242 is the number that shows up in entry ids as
  // "<time>-4242-<n>".
  tt::Outcome run(std::vector<std::string> args) {
    auto lookup = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return tt::run(args, paths, lookup, clock, 4242);
  }
  fs::path adjust() const { return paths.adjust_dir / "1001.json"; }

  TempDir root;
  tt::Paths paths;
  std::map<std::string, std::string> env;
  FixedClock clock;
};

TEST_F(TimeToolTest, OutcomesTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string whole = "tavrin-time: --minutes must be a whole number, positive or negative\n";
  const std::string zero = "tavrin-time: --minutes must not be zero\n";
  const std::string range = "tavrin-time: --minutes must be between -1440 and 1440\n";
  const std::string not_set_up_x = "tavrin-time: '../x' isn't set up with Tavrin on this computer\n";
  // A stray "x" is ignored, and with --user given twice the first wins. The range is ±1440
  // inclusive. -2147483648 still reads as a number and gets the range message, while 2147483648
  // and longer get the whole-number one. A leading blank or "+-" is refused.
  const std::vector<Case> cases = {
      {{"--user", "ada", "--minutes", "+30"}, 0, "Gave ada 30 more minutes today.\n", ""},
      {{"--minutes", "-30", "x", "--user", "ada"}, 0, "Took 30 minutes off ada's day.\n", ""},
      {{"--user", "ada", "--minutes", "1440", "--user", "bob"}, 0, "Gave ada 1440 more minutes today.\n", ""},
      {{"--user", "ada", "--minutes", "-1440"}, 0, "Took 1440 minutes off ada's day.\n", ""},
      {{"--user", "ada", "--minutes", "1"}, 0, "Gave ada 1 more minute today.\n", ""},
      {{"--user", "ada", "--minutes", "-1"}, 0, "Took 1 minute off ada's day.\n", ""},
      {{"--user", "ada", "--minutes", "1441"}, 2, "", range},
      {{"--user", "ada", "--minutes", "-1441"}, 2, "", range},
      {{"--user", "ada", "--minutes", "-2147483648"}, 2, "", range},
      {{"--user", "ada", "--minutes", "2147483648"}, 2, "", whole},
      {{"--user", "ada", "--minutes", "99999999999999999999"}, 2, "", whole},
      {{"--user", "ada", "--minutes", "0"}, 2, "", zero},
      {{"--user", "ada", "--minutes", "+0"}, 2, "", zero},
      {{"--user", "ada", "--minutes", "-0"}, 2, "", zero},
      {{"--user", "ada", "--minutes", "000"}, 2, "", zero},
      {{"--user", "ada", "--minutes", "-"}, 2, "", whole},
      {{"--user", "ada", "--minutes", ""}, 2, "", whole},
      {{"--user", "ada", "--minutes", "1.5"}, 2, "", whole},
      {{"--user", "ada", "--minutes", " 5"}, 2, "", whole},
      {{"--user", "ada", "--minutes", "+-5"}, 2, "", whole},
      {{"--user", "ada", "--minutes"}, 2, "", std::string(kUsage)},
      {{"--user", "ada"}, 2, "", std::string(kUsage)},
      {{"--minutes", "5", "--user"}, 2, "", std::string(kUsage)},
      {{}, 2, "", std::string(kUsage)},
      // The argument errors come before the user checks.
      {{"--user", "../x", "--minutes", "x"}, 2, "", whole},
      {{"--user", "../x", "--minutes", "5"}, 4, "", not_set_up_x},
      {{"--user", "Ada", "--minutes", "5"}, 4, "", "tavrin-time: 'Ada' isn't set up with Tavrin on this computer\n"},
      {{"--user", "admin", "--minutes", "5"}, 4, "", "tavrin-time: 'admin' isn't set up with Tavrin on this computer\n"},
      {{"--user", "bob", "--minutes", "5"}, 4, "", "tavrin-time: no local account called 'bob'\n"},
      // A name that is no login name reaches the terminal escaped, on one line.
      {{"--user", "\x1b[2J\nX", "--minutes", "5"}, 4, "",
       "tavrin-time: '\\u{1b}[2J\\nX' isn't set up with Tavrin on this computer\n"},
  };
  // bob has a limits file but no passwd entry, so he gets "no local account" rather than "isn't
  // set up". That shows the limits file is checked before the account; "Ada" and admin have no
  // limits file.
  write(paths.limits_dir / "bob.json", "{}");
  // The file exists, yet "../x" is still reported as not set up.
  write(root / "etc/tavrin/x.json", "{}");  // what "../x" would reach
  for (const auto& c : cases) {
    // A snapshot before each run, since successful cases keep adding entries to the same file.
    auto before = fs::exists(adjust()) ? slurp(adjust()) : std::string("(none)");
    auto o = run(c.args);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(fs::exists(adjust()) ? slurp(adjust()) : std::string("(none)"), before);
    }
  }
}

// The daemon gives nothing to an account outside the managed roster, so the
// tool refuses rather than report time as given.
TEST_F(TimeToolTest, AnAccountThatIsNotManagedIsGivenNothing) {
  // Accounts no group makes a child, outside tavrin-managed: the system's
  // nobody, and one whose primary group is sudo.
  write(paths.passwd, slurp(paths.passwd) + "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                                            "ops:x:1004:27::/home/ops:/bin/bash\n");
  // Each of these accounts gets a limits file, so the refusal comes from the roster checks alone.
  for (const char* user : {"kid2", "sam", "nobody", "ops"}) write(paths.limits_dir / (std::string(user) + ".json"), "{}");
  struct Case {
    std::string user;
    std::string err;
  };
  // kid2 only lacks tavrin-managed and is told how to add it. sam is in sudo. nobody's uid 65534
  // is above 59999. ops has the sudo group (27) as its primary group. All four end with status 1.
  const std::vector<Case> cases = {
      {"kid2",
       "tavrin-time: 'kid2' isn't in the tavrin-managed group, so nothing was given. Add it with: sudo usermod -aG "
       "tavrin-managed kid2 (or sudo adduser kid2 tavrin-managed).\n"},
      {"sam",
       "tavrin-time: 'sam' is an administrator account or outside the uids 1000–59999, which Tavrin never limits, "
       "so nothing was given\n"},
      {"nobody",
       "tavrin-time: 'nobody' is an administrator account or outside the uids 1000–59999, which Tavrin never limits, "
       "so nothing was given\n"},
      {"ops",
       "tavrin-time: 'ops' is an administrator account or outside the uids 1000–59999, which Tavrin never limits, "
       "so nothing was given\n"},
  };
  for (const auto& c : cases) {
    auto o = run({"--user", c.user, "--minutes", "10"});
    EXPECT_EQ(o.status, 1) << c.user;
    EXPECT_EQ(o.out, "") << c.user;
    EXPECT_EQ(o.err, c.err) << c.user;
  }
  // Without the group file the managed roster cannot be read: status 1, and not even the
  // adjustment directory is made.
  fs::remove(paths.group);
  auto o = run({"--user", "ada", "--minutes", "10"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tavrin-time: couldn't read " + paths.group.string() + ", so nothing was given\n");
  EXPECT_FALSE(fs::exists(paths.adjust_dir));
}

// The daemon locks a child whose limits file it cannot read, whatever time
// is given: nothing is given, and the message names the file's fault and a
// command that gives the child limits again.
TEST_F(TimeToolTest, AChildLockedByAnUnreadableLimitsFileIsGivenNothingAndToldTheFix) {
  struct Case {
    std::string body;  // "/" for a directory
    std::string why;
    std::string command;
  };
  const std::string zone = R"({"limits":{"tz":"Europe/Londn","wake":"08:00","bedtime":"19:30","dailyMinutes":45}})";
  // The state below reads -1 and -1, which would otherwise give status 6; status 5 shows the
  // unreadable limits file is checked first.
  const std::vector<Case> cases = {
      // The times still read: the command keeps them.
      {zone, R"(time zone "Europe/Londn" isn't one this computer knows)",
       "sudo tavrin-settings --set ada --wake 08:00 --bedtime 19:30 --daily 45"},
      {R"({"limits":{"tz":"UTC","wake":"25:00","bedtime":"20:00","dailyMinutes":60}})", "HH:MM",
       "sudo tavrin-settings --set ada --wake 07:00 --bedtime 20:00 --daily 120"},
      // Cut short: said in plain words, never in the reader's.
      {zone.substr(0, 30), "(it ends partway through, as if cut off)",
       "sudo tavrin-settings --set ada --wake 07:00 --bedtime 20:00 --daily 120"},
      {R"({"limits":{"tz":"UTC","wake":"08:00","bedtime":"19:30","dailyMinutes":"sixty"}})",
       "(\"sixty\" is text where a number belongs)",
       "sudo tavrin-settings --set ada --wake 07:00 --bedtime 20:00 --daily 120"},
      // A window --set would refuse makes no command that works.
      {R"({"limits":{"tz":"Mars/Base","wake":"20:00","bedtime":"07:00","dailyMinutes":60}})", "Mars/Base",
       "sudo tavrin-settings --set ada --wake 07:00 --bedtime 20:00 --daily 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // What a daemon that locked the child for its file publishes.
    write(paths.state_dir / "ada.json", state_json(-1, -1));
    // remove_all clears whatever the previous case left at the path, whether file or directory.
    fs::remove_all(paths.limits_dir / "ada.json");
    write(paths.limits_dir / "ada.json", c.body);
    auto o = run({"--user", "ada", "--minutes", "30"});
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("tavrin-time: 'ada' is locked until their limits file can be read (")) << o.err;
    EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
    // The reason is given in plain words; none of the parser's own phrasings may appear.
    for (const char* reader : {"syntax error", "parse error", "invalid type", "expected"})
      EXPECT_EQ(o.err.find(reader), std::string::npos) << o.err;
    // The fix command keeps wake, bedtime and daily minutes only when all three still read and
    // make a window --set accepts. Otherwise it falls back to 07:00, 20:00 and 120.
    EXPECT_TRUE(o.err.ends_with("), so nothing was given. New limits fix it: " + c.command + "\n")) << o.err;
    EXPECT_FALSE(fs::exists(adjust()));

    // The command works.
    std::vector<std::string> args;
    // Splits the command at single spaces: "sudo tavrin-settings --set ada --wake X --bedtime Y
    // --daily N" is 10 words.
    for (std::size_t at = 0; at != std::string::npos;) {
      const auto blank = c.command.find(' ', at);
      args.push_back(c.command.substr(at, blank == std::string::npos ? blank : blank - at));
      at = blank == std::string::npos ? blank : blank + 1;
    }
    ASSERT_EQ(args.size(), 10u);
    ASSERT_EQ(args[0], "sudo");
    ASSERT_EQ(args[1], "tavrin-settings");
    // The settings tool runs on the words after "sudo tavrin-settings", with no dialog user and a
    // recording runner. The limits file must then read again.
    tavrin::sys::process::RecordingProcessRunner no_dialogs;
    const tavrind::helpers::helper_io::Dialogs dialogs(no_dialogs, std::nullopt, [](std::string_view) { return std::nullopt; });
    const auto set = tavrind::helpers::settings::run(std::vector<std::string>(args.begin() + 2, args.end()),
                                            tavrind::helpers::settings::Paths::under(root.path()), dialogs,
                                            [] { return std::nullopt; });
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(tavrind::policy::device_limits::unreadable_reason(paths.limits_dir / "ada.json"), std::nullopt);
    // A state with time left, so the follow-up run is not refused with status 6.
    write(paths.state_dir / "ada.json", state_json(3600, 600));
    EXPECT_EQ(run({"--user", "ada", "--minutes", "30"}).status, 0);
    // Cleared so the next case's check that no file exists holds.
    fs::remove(adjust());
  }
}

TEST_F(TimeToolTest, StateFileDecidesWhetherThereIsTimeToAdjust) {
  const std::string none =
      "tavrin-time: ada has no daily limit or bedtime set, so there's no time to give or take. Set their limits "
      "first.\n";
  struct Case {
    std::string state;
    int status;
  };
  // An unreadable or strictly invalid state file gives status 0 rather than 6. "v" repeated,
  // inserted just after the opening brace, or ,"paired":false (15 characters) cut out, both skip
  // the check. Cutting "localAdjustMinutes":0, (23 characters) still gives 6.
  const std::vector<Case> cases = {
      {state_json(-1, -1), 6},
      {state_json(3600, -1), 0},
      {state_json(-1, 60), 0},
      {"{not json", 0},
      // Strict reading: a key twice, or a required key missing, skips the check.
      {state_json(-1, -1).replace(1, 0, R"("v":1,)"), 0},
      {std::string(state_json(-1, -1)).replace(state_json(-1, -1).find(R"(,"paired":false)"), 15, ""), 0},
      // localAdjustMinutes may be absent.
      {std::string(state_json(-1, -1)).replace(state_json(-1, -1).find(R"("localAdjustMinutes":0,)"), 23, ""), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    write(paths.state_dir / "ada.json", c.state);
    fs::remove(adjust());
    auto o = run({"--user", "ada", "--minutes", "5"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.status == 6 ? none : "");
    // The adjustment file exists exactly when the run succeeded.
    EXPECT_EQ(fs::exists(adjust()), c.status == 0);
  }
}

TEST_F(TimeToolTest, FirstRunCreatesCompactFileWithMode0644) {
  // Uid 1000 resolves through passwd to "admin", which is recorded as "by".
  env["PKEXEC_UID"] = "1000";
  auto o = run({"--user", "ada", "--minutes", "15"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(adjust()),
            fmt::format(R"({{"v":1,"entries":[{{"id":"{0}-4242-0","minutes":15,"at":{0},"by":"admin"}}]}})", kNow));
  struct stat st {};
  ASSERT_EQ(::stat(adjust().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
  ASSERT_EQ(::stat(paths.adjust_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  // The temporary file used for the save is not left behind.
  EXPECT_FALSE(fs::exists(adjust().string() + ".tmp"));
}

// An entry exactly 172800 seconds (48 hours) old is dropped, one a second younger is kept, and one
// dated at the largest int64 is kept too. The new id ends in 2 because two entries remain before
// it.
TEST_F(TimeToolTest, PrunesAtFortyEightHoursAndNumbersIdsByKeptEntries) {
  write(adjust(), fmt::format(R"({{"v":1,"entries":[)"
                              R"({{"id":"old","minutes":5,"at":{}}},)"
                              R"({{"id":"kept","minutes":-5,"at":{},"by":"x"}},)"
                              R"({{"id":"future","minutes":7,"at":{}}}]}})",
                              kNow - 172800, kNow - 172799, std::numeric_limits<std::int64_t>::max()));
  auto o = run({"--user", "ada", "--minutes", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto rec = tavrind::policy::local_adjust::AdjustRecord::load_file(adjust());
  ASSERT_EQ(rec.entries.size(), 3u);
  EXPECT_EQ(rec.entries[0].id, "kept");
  EXPECT_EQ(rec.entries[1].id, "future");
  EXPECT_EQ(rec.entries[2].id, fmt::format("{}-4242-2", kNow));
  // No PKEXEC_UID or SUDO_USER, so no author is recorded.
  EXPECT_EQ(rec.entries[2].by, std::nullopt);

  // An entry dated far in the past does not overflow into "future".
  tavrind::policy::local_adjust::AdjustRecord r;
  // With the least int64 as its time, now minus that time would overflow; pruned must still drop
  // it.
  r.entries.push_back({"min", 1, std::numeric_limits<std::int64_t>::min(), {}});
  EXPECT_TRUE(r.pruned(kNow, 172800).entries.empty());
}

TEST_F(TimeToolTest, WhoMadeTheChange) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> by;
  };
  // "+1000" resolves to admin, and SUDO_USER is then ignored. 4000 matches no account, so
  // SUDO_USER is used when set, else nothing. " 1000" does not resolve, so the empty SUDO_USER is
  // recorded as an empty name.
  const std::vector<Case> cases = {
      {{{"PKEXEC_UID", "+1000"}, {"SUDO_USER", "s"}}, "admin"},
      {{{"PKEXEC_UID", "4000"}}, std::nullopt},
      {{{"PKEXEC_UID", "4000"}, {"SUDO_USER", "s"}}, "s"},
      {{{"PKEXEC_UID", " 1000"}, {"SUDO_USER", ""}}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    env = c.env;
    fs::remove(adjust());
    ASSERT_EQ(run({"--user", "ada", "--minutes", "1"}).status, 0);
    EXPECT_EQ(tavrind::policy::local_adjust::AdjustRecord::load_file(adjust()).entries.at(0).by, c.by);
  }
}

TEST_F(TimeToolTest, UnreadableAdjustFileStartsOverAndFailedSaveKeepsIt) {
  // An unreadable adjustment file is treated as empty, so it ends with just the new entry.
  write(adjust(), "garbage");
  ASSERT_EQ(run({"--user", "ada", "--minutes", "3"}).status, 0);
  EXPECT_EQ(tavrind::policy::local_adjust::AdjustRecord::load_file(adjust()).entries.size(), 1u);

  // A directory where the temporary file goes makes the save fail.
  auto before = slurp(adjust());
  fs::create_directories(adjust().string() + ".tmp");
  auto o = run({"--user", "ada", "--minutes", "3"});
  // The save failure is status 1, and the earlier file stays exactly as it was.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("tavrin-time: couldn't save the change: ")) << o.err;
  // In words, without the operating system's number.
  EXPECT_TRUE(o.err.ends_with(": is a directory\n")) << o.err;
  EXPECT_EQ(o.err.find("os error"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slurp(adjust()), before);
}

}  // namespace
