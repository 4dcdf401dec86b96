/*
 * Tests the tavrin-settings helper by calling st::run directly with three inputs: a temporary root
 * laid out by st::Paths::under, a RecordingProcessRunner that records each zenity argument vector
 * and answers with results queued by push_exit, and a stdin callback that counts its reads.
 * Command-line modes (--set, --set-learning, --clear-learning) are checked for the per-user JSON
 * file they write, the single line they print on standard error and their exit status. Dialog mode
 * (empty arguments) is checked through the recorded zenity calls. Every result is read back
 * through parse_child_config, so a write counts only if that parser accepts it. Every refusal must
 * leave the file byte-for-byte unchanged and must not read stdin.
 */
#include "tavrind/helpers/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/process_fake.hpp"
#include "tavrind/policy/device_limits.hpp"

namespace {

namespace st = tavrind::helpers::settings;
namespace fs = std::filesystem;
using tavrin::sys::process::RecordingProcessRunner;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::TempDir;

// The upper-case letters at the front let LearningDispatchAndDocuments see that the subject reads
// back lower-cased after a save.
constexpr std::string_view kSubject = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// A valid version-1 GrantLearning document with one app. It serves both as the learning block
// seeded into ada's file and as good stdin for --set-learning.
const std::string kLearning =
    R"({"v":1,"apps":[{"id":"maths-1","label":"Maths","kind":"site","domains":["m.example"],"url":"https://m.example/"}],"issuedAt":10})";

// Each test gets a fresh temporary root holding its own passwd, group, timezone file and limits
// directory, so tests share no files.
class SettingsTest : public ::testing::Test {
 protected:
  // umask(0) makes the modes checked later (0644 files, 0755 directory) come only from the modes
  // the helper asks for. This initializer can use root because root is declared before paths.
  SettingsTest() : paths(st::Paths::under(root.path())) {
    ::umask(0);
    fs::create_directories(paths.limits_dir);
    // ada, bo and sam are in tavrin-managed and cy is not. sam is also in sudo. The not-managed
    // test relies on exactly this split.
    write(paths.passwd, "root:x:0:0::/root:/bin/sh\nada:x:1000:1000::/home/ada:/bin/sh\nbo:x:1001:1001::/home/bo:/bin/sh\n"
                        "cy:x:1002:1002::/home/cy:/bin/sh\nsam:x:1003:1003::/home/sam:/bin/sh\n");
    write(paths.group, "tavrin-managed:x:900:ada,bo,sam\nsudo:x:27:sam\n");
  }
  // Puts back a fixed 022 rather than the mask that was in force before the constructor ran.
  ~SettingsTest() override { ::umask(022); }

  // A failed ASSERT in this helper ends only the helper, so the calling test carries on with a
  // missing file.
  void write(const fs::path& p, std::string_view body) { ASSERT_TRUE(tavrin::sys::fsutil::replace_file(p, body)); }
  // The helper keeps one file per account, named <user>.json in limits_dir.
  fs::path file(std::string_view user) const { return paths.limits_dir / (std::string(user) + ".json"); }
  // Ada: subject, Europe/Oslo limits with a weekend window, learning.
  void seed_ada() {
    // Built by string concatenation so that kLearning appears verbatim under "learning". This
    // makes the seeded learning block comparable after later saves.
    write(file("ada"), std::string(R"({"subject":")") + std::string(kSubject) +
                           R"(","limits":{"tz":"Europe/Oslo","wake":"08:00","bedtime":"19:00","dailyMinutes":60,)"
                           R"("weekend":{"wake":"09:00","bedtime":"21:00"}},"learning":)" +
                           kLearning + "}");
  }
  // Resets stdin_reads on every call, so each test can check how many times this particular run
  // asked for stdin. Passing nullopt as input stands for stdin that could not be read.
  st::Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    stdin_reads = 0;
    return st::run(args, paths, dialogs(runner), [&] {
      ++stdin_reads;
      return input;
    });
  }
  // Every dialog goes through r, so queued exits on r decide what zenity "answers". The last
  // callback returns nullopt for any string it is given.
  static tavrind::helpers::helper_io::Dialogs dialogs(const tavrin::sys::process::ProcessRunner& r) {
    return tavrind::helpers::helper_io::Dialogs(r, tavrind::helpers::helper_io::DialogUser{1001, 1001, "/a"},
                                       [](std::string_view) { return std::nullopt; });
  }
  // value() throws if the parser refuses the file, so any test that calls this also fails when the
  // helper left an unparseable file behind.
  tavrin::spine::ChildConfig config(std::string_view user) {
    return tavrin::spine::local_limits::parse_child_config(slurp(file(user))).value();
  }

  TempDir root;
  st::Paths paths;
  // No exits are queued on this runner. Tests of the command-line modes check its calls() to show
  // that no subprocess was started.
  RecordingProcessRunner runner;
  int stdin_reads = 0;
};

// --set must replace only the weekday window and the daily minutes. The subject, learning, zone
// and weekend window must come through untouched.
TEST_F(SettingsTest, SetKeepsSubjectLearningTzAndWeekend) {
  seed_ada();
  auto before = config("ada");
  // A leading plus sign is accepted, so "+90" is saved as 90.
  auto o = run({"--set", "ada", "--wake", "07:30", "--bedtime", "20:15", "--daily", "+90"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto after = config("ada");
  EXPECT_EQ(after.subject, before.subject);
  EXPECT_EQ(after.learning, before.learning);
  ASSERT_TRUE(after.limits);
  EXPECT_EQ(after.limits->tz, "Europe/Oslo");
  EXPECT_EQ(after.limits->weekend, before.limits->weekend);
  EXPECT_EQ(after.limits->wake, "07:30");
  EXPECT_EQ(after.limits->bedtime, "20:15");
  EXPECT_EQ(after.limits->daily_minutes, 90u);
  struct stat s {};
  ASSERT_EQ(::stat(file("ada").c_str(), &s), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits along with the permission bits, so
  // 0644 here means no extra bits were set.
  EXPECT_EQ(s.st_mode & 07777, 0644);
  // A command-line save must not start zenity or any other process.
  EXPECT_TRUE(runner.calls().empty());
}

// When no file exists yet, the zone comes from the timezone file with the surrounding whitespace
// trimmed. The limits directory is recreated with mode 0755.
TEST_F(SettingsTest, SetForNewChildUsesTimezoneFileAndCreatesDirectory) {
  fs::remove_all(paths.limits_dir);
  write(paths.timezone, "  America/Denver \n");
  ASSERT_EQ(run({"--set", "bo", "--wake", "07:00", "--bedtime", "20:00", "--daily", "30"}).status, 0);
  auto c = config("bo");
  EXPECT_EQ(c.limits->tz, "America/Denver");
  // A child seen for the first time gets no weekend window.
  EXPECT_EQ(c.limits->weekend, std::nullopt);
  struct stat s {};
  ASSERT_EQ(::stat(paths.limits_dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755);
  fs::remove(paths.timezone);
  // With the timezone file gone, detect_tz falls back to "UTC".
  EXPECT_EQ(tavrind::policy::device_limits::detect_tz(paths.timezone), "UTC");
}

// Every case below fails with status 2 before anything is written. Refused user names must also
// leave no file behind.
TEST_F(SettingsTest, CommandLineRefusalsLeaveFilesAlone) {
  seed_ada();
  const auto before = slurp(file("ada"));
  // The trailing newline is cut off by substr wherever the usage text is embedded inside
  // parentheses in another message.
  const std::string usage = "usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM --daily N\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The cases cover a daily value that is signed or not numeric, a daily value outside 1..1440,
  // times that are not exactly HH:MM (such as 7:00 or 24:00), and bedtimes at or before wake.
  // 15:00 to 03:00 is refused rather than read as crossing midnight. They also cover unknown
  // accounts for all three modes, missing values, and user names that are not valid POSIX login
  // names.
  const std::vector<Case> cases = {
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "-5"}, 2,
       "tavrin-settings: --daily must be a number of minutes\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "ten"}, 2,
       "tavrin-settings: --daily must be a number of minutes\n"},
      // Bad values are bad input (status 2), named as the options are.
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "0"}, 2,
       "tavrin-settings: --daily must be between 1 and 1440.\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "1441"}, 2,
       "tavrin-settings: --daily must be between 1 and 1440.\n"},
      {{"--set", "ada", "--wake", "7:00", "--bedtime", "20:00", "--daily", "60"}, 2,
       "tavrin-settings: --wake must be a time of day such as 07:30 (HH:MM).\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "24:00", "--daily", "60"}, 2,
       "tavrin-settings: --bedtime must be a time of day such as 07:30 (HH:MM).\n"},
      // A window that ends at or before its start is never open.
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "00:00", "--daily", "600"}, 2,
       "tavrin-settings: --bedtime must be later than --wake.\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "00:29", "--daily", "600"}, 2,
       "tavrin-settings: --bedtime must be later than --wake.\n"},
      {{"--set", "ada", "--wake", "15:00", "--bedtime", "03:00", "--daily", "60"}, 2,
       "tavrin-settings: --bedtime must be later than --wake.\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "07:00", "--daily", "60"}, 2,
       "tavrin-settings: --bedtime must be later than --wake.\n"},
      // An account that is not in the user database gets no file.
      {{"--set", "tavrin-dmeo", "--wake", "07:00", "--bedtime", "20:00", "--daily", "60"}, 2,
       "tavrin-settings: no such user: tavrin-dmeo\n"},
      {{"--clear-learning", "tavrin-dmeo"}, 2, "tavrin-settings: no such user: tavrin-dmeo\n"},
      {{"--set-learning", "tavrin-dmeo"}, 2, "tavrin-settings: no such user: tavrin-dmeo\n"},
      // A value left out is named, with the whole command's form.
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00"}, 2,
       "tavrin-settings: --set needs --daily N too (" + usage.substr(0, usage.size() - 1) + ")\n"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily"}, 2,
       "tavrin-settings: --set needs --daily N too (" + usage.substr(0, usage.size() - 1) + ")\n"},
      {{"--set", "ada", "--daily", "60"}, 2,
       "tavrin-settings: --set needs --wake HH:MM and --bedtime HH:MM too (" + usage.substr(0, usage.size() - 1) +
           ")\n"},
      {{"--set"}, 2, usage},
      {{"--set", "Ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "5"}, 2,
       "tavrin-settings: invalid username: \"Ada\" (expected a POSIX login name)\n"},
      {{"--set", std::string(33, 'a'), "--wake", "07:00", "--bedtime", "20:00", "--daily", "5"}, 2,
       "tavrin-settings: invalid username: \"" + std::string(33, 'a') + "\" (expected a POSIX login name)\n"},
      {{"--set-learning"}, 2, "usage: tavrin-settings --set-learning <user>  (GrantLearning JSON on stdin)\n"},
  };
  // SCOPED_TRACE labels each failure with the case's arguments joined by spaces.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(slurp(file("ada")), before);
    // Even --set-learning refusals must fail before stdin is touched.
    EXPECT_EQ(stdin_reads, 0);
  }
  // Refusing "Ada" must not create a file under the upper-case name.
  EXPECT_FALSE(fs::exists(file("Ada")));
  // Only ada.json may remain in the directory, so no temporary file or refused user's file is left
  // over.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.limits_dir), fs::directory_iterator()), 1);
}

// Limits for an account the daemon does not manage are saved, and the line
// says they do not apply yet, and how the account becomes a child.
TEST_F(SettingsTest, LimitsForAnAccountThatIsNotManagedSayWhenTheyApply) {
  // Pairs each account with the exact line the helper should print after saving its limits.
  struct Case {
    std::string user;
    std::string err;
  };
  // ada is managed and gets silence. cy is a regular uid outside tavrin-managed and is told how to
  // add it. sam is in sudo, nobody (uid 65534) is past 59999, and ops has gid 27, the sudo group,
  // as its primary group. These last three are told their limits never apply.
  const std::vector<Case> cases = {
      {"ada", ""},
      {"cy",
       "tavrin-settings: saved cy's limits; they will apply once cy is in the tavrin-managed group. Add it with: sudo "
       "usermod -aG tavrin-managed cy (or sudo adduser cy tavrin-managed).\n"},
      {"sam",
       "tavrin-settings: saved sam's limits; they will never apply: sam is an administrator account or outside the "
       "uids 1000–59999.\n"},
      // Outside tavrin-managed, and no group would make them children.
      {"nobody",
       "tavrin-settings: saved nobody's limits; they will never apply: nobody is an administrator account or outside "
       "the uids 1000–59999.\n"},
      {"ops",
       "tavrin-settings: saved ops's limits; they will never apply: ops is an administrator account or outside the "
       "uids 1000–59999.\n"},
  };
  // Adds nobody and ops, so both the uid-range reason and the primary-group reason are exercised.
  write(paths.passwd, slurp(paths.passwd) + "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                                            "ops:x:1004:27::/home/ops:/bin/sh\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto o = run({"--set", c.user, "--wake", "07:00", "--bedtime", "20:00", "--daily", "30"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, c.err);
    // Every account's limits are saved with status 0, whatever the warning says.
    EXPECT_EQ(config(c.user).limits->daily_minutes, 30u);
  }

  // The form says so in its notice, and on standard error.
  for (const char* user : {"ada", "sam", "nobody", "ops"}) fs::remove(file(user));
  // After the removals only cy's file is left, so dialog mode skips the list and opens the form
  // directly. The all-blank answer keeps cy's values.
  RecordingProcessRunner form;
  form.push_exit(0, "||||\n");
  auto o = st::run({}, paths, dialogs(form), [] { return std::nullopt; });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, cases[1].err);
  // Two calls are expected: the form, then a --warning notice in place of the --info shown for
  // managed children.
  ASSERT_EQ(form.argvs().size(), 2u);
  EXPECT_EQ(form.argvs()[1][1], "--warning");
  EXPECT_EQ(form.argvs()[1][2], "--title=Tavrin — Screen Time");
  // The notice reuses the console line from "they" onward, minus its trailing newline, after
  // "Saved cy's limits; ".
  EXPECT_EQ(form.argvs()[1][3], "--text=Saved cy's limits; " + cases[1].err.substr(cases[1].err.find("they")).substr(0, cases[1].err.size() - cases[1].err.find("they") - 1));
}

// A file the daemon cannot read locks the child: a learning change refuses
// to build on it, and new limits replace it and say so.
TEST_F(SettingsTest, UnreadableFileIsRepairedOnlyByNewLimits) {
  // Each case plants a file the daemon cannot use, then checks two things: --clear-learning
  // refuses to build on it, and --set replaces it.
  const std::string subject = std::string(R"("subject":")") + std::string(kSubject) + "\"";
  struct Case {
    const char* name;
    std::string body;  // none: a directory
    bool keeps_subject;
  };
  // Only "wake 25:00" is well-formed JSON carrying a subject, and it is the only case whose
  // repaired file keeps the subject.
  const std::vector<Case> cases = {
      {"truncated", "{\"limits\": ", false},
      {"empty", "", false},
      {"bad UTF-8", "\xff\xfe", false},
      {"wake 25:00", "{" + subject + R"(,"limits":{"tz":"UTC","wake":"25:00","bedtime":"20:00","dailyMinutes":60}})",
       true},
      {"minutes in words", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":"sixty"}})", false},
      {"a directory", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the directory left by the previous iteration's last case.
    fs::remove_all(file("ada"));
    if (std::string_view(c.name) == "a directory")
      fs::create_directory(file("ada"));
    else
      write(file("ada"), c.body);
    // A learning change needs a readable file to edit, so it fails with status 1 and names the
    // path as unreadable.
    auto refused = run({"--clear-learning", "ada"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("tavrin-settings: could not save: io error: " + file("ada").string() +
                                        " is not a readable limits file ("))
        << refused.err;
    // The directory case has no contents to compare. The other cases must keep their bytes exactly
    // as planted.
    if (!fs::is_directory(file("ada"))) {
      EXPECT_EQ(slurp(file("ada")), c.body);
    }

    // New limits overwrite the unreadable file with status 0 and report what they replaced.
    auto o = run({"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "5"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.err.starts_with("tavrin-settings: replaced " + file("ada").string() + ", which couldn't be read ("))
        << o.err;
    // The report is exactly one line, with the reason inside its parentheses.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    auto repaired = config("ada");
    EXPECT_EQ(repaired.limits->daily_minutes, 5u);
    EXPECT_EQ(repaired.subject.has_value(), c.keeps_subject);
    // Once repaired, nothing more is said.
    EXPECT_EQ(run({"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "6"}).err, "");
  }

  // The form offers such a child and says what it replaced.
  fs::remove(file("ada"));
  // With ada's file gone, the broken bo.json is the only child, so the form opens for bo straight
  // away.
  write(file("bo"), "{");
  RecordingProcessRunner form;
  form.push_exit(0, "||||\n");
  auto o = st::run({}, paths, dialogs(form), [] { return std::nullopt; });
  EXPECT_EQ(o.status, 0);
  const auto argvs = form.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  // The first recorded call must be the form: an unreadable file still gets one.
  EXPECT_EQ(argvs[0][1], "--forms");
  const auto& notice = argvs[1];
  EXPECT_NE(std::find(notice.begin(), notice.end(),
                      "--text=Saved bo's limits, replacing " + file("bo").string() +
                          ", which couldn't be read. Tavrin applies them within a few seconds."),
            notice.end())
      << fmt::format("{}", fmt::join(notice, " "));
  // All fields were left blank, so bo gets the starting daily value of 120.
  EXPECT_EQ(config("bo").limits->daily_minutes, 120u);
}

// A zone the computer does not know locks the child all day: new limits put
// the computer's own in its place, keep the rest of the file, and say so in
// the one line the console shows.
TEST_F(SettingsTest, AnUnknownZoneGivesWayToTheComputersOwnAndIsSaid) {
  // Each case gives a timezone file and the zone expected to be written in place of the misspelt
  // one.
  struct Case {
    std::string timezone_file;  // its content
    std::string own;            // the zone put in place
  };
  // A known zone in the timezone file is used as it stands. "Europe/Olso" is unknown, so the
  // computer's own zone falls back to UTC.
  for (const Case& c : {Case{"Europe/Oslo\n", "Europe/Oslo"}, Case{"Europe/Olso\n", "UTC"}}) {
    SCOPED_TRACE(c.timezone_file);
    write(paths.timezone, c.timezone_file);
    seed_ada();
    auto misspelt = slurp(file("ada"));
    // "Europe/Oslo" is 11 characters long, so the first occurrence (the limits' tz) becomes
    // "Europe/Oslp".
    misspelt.replace(misspelt.find("Europe/Oslo"), 11, "Europe/Oslp");
    write(file("ada"), misspelt);
    const auto before = config("ada");
    auto o = run({"--set", "ada", "--wake", "07:30", "--bedtime", "20:15", "--daily", "90"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "tavrin-settings: saved ada's limits with this computer's time zone, \"" + c.own +
                         "\", in place of \"Europe/Oslp\", which isn't one it knows.\n");
    const auto after = config("ada");
    EXPECT_EQ(after.limits->tz, c.own);
    EXPECT_EQ(after.limits->weekend, before.limits->weekend);
    EXPECT_EQ(after.subject, before.subject);
    EXPECT_EQ(after.learning, before.learning);
    // After the save the daemon's own check finds nothing wrong with the file.
    EXPECT_EQ(tavrind::policy::device_limits::unreadable_reason(file("ada")), std::nullopt);
    EXPECT_EQ(run({"--set", "ada", "--wake", "07:30", "--bedtime", "20:15", "--daily", "90"}).err, "") << "repaired";
  }

  // An account that is not managed hears both in one line; the form's
  // notice says the same.
  write(paths.timezone, "Europe/Oslo\n");
  // cy is both unmanaged and has an unknown zone, so the zone sentence and the group advice are
  // joined by a semicolon into one line.
  const std::string cy_zone = R"({"limits":{"tz":"Mars/Base","wake":"08:00","bedtime":"19:00","dailyMinutes":60}})";
  write(file("cy"), cy_zone);
  auto o = run({"--set", "cy", "--wake", "08:00", "--bedtime", "19:00", "--daily", "60"});
  EXPECT_EQ(o.err,
            "tavrin-settings: saved cy's limits with this computer's time zone, \"Europe/Oslo\", in place of "
            "\"Mars/Base\", which isn't one it knows; they will apply once cy is in the tavrin-managed group. Add it "
            "with: sudo usermod -aG tavrin-managed cy (or sudo adduser cy tavrin-managed).\n");
  // The earlier --set repaired cy's zone, so the bad zone is planted again. Removing ada leaves cy
  // as the only child for the form.
  fs::remove(file("ada"));
  write(file("cy"), cy_zone);
  RecordingProcessRunner form;
  form.push_exit(0, "||||\n");
  o = st::run({}, paths, dialogs(form), [] { return std::nullopt; });
  EXPECT_EQ(o.status, 0);
  const auto argvs = form.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  // An unknown zone does not make the file unreadable for the form: its values still show as
  // current.
  EXPECT_NE(argvs[0][3].find("allowed 08:00–19:00, 60 minutes/day"), std::string::npos) << argvs[0][3];
  EXPECT_EQ(argvs[1][1], "--warning");
  EXPECT_EQ(argvs[1][3], "--text=Saved cy's limits with this computer's time zone, \"Europe/Oslo\", in place of "
                         "\"Mars/Base\", which isn't one it knows; they will apply once cy is in the tavrin-managed "
                         "group. Add it with: sudo usermod -aG tavrin-managed cy (or sudo adduser cy "
                         "tavrin-managed).");
  EXPECT_EQ(config("cy").limits->tz, "Europe/Oslo");
}

// Covers refusals of combined modes, clearing and setting learning, and refusals of bad
// GrantLearning input on stdin.
TEST_F(SettingsTest, LearningDispatchAndDocuments) {
  seed_ada();
  // Two changes on one line are refused whole, with a status that says so:
  // neither is made, and stdin is not read.
  const auto seeded = slurp(file("ada"));
  // Conflicting modes are named in a fixed order (--set, --set-learning, --clear-learning),
  // whatever order they were typed in. The unknown tavrin-dmeo still draws the conflict message,
  // so the conflict is reported before the account lookup.
  const std::vector<std::pair<std::vector<std::string>, std::string>> two = {
      {{"--set", "ada", "--set-learning", "ada", "--clear-learning", "ada"},
       "--set and --set-learning and --clear-learning"},
      {{"--set", "ada", "--wake", "01:00", "--bedtime", "02:00", "--daily", "5", "--set-learning", "ada"},
       "--set and --set-learning"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "61", "--clear-learning", "ada"},
       "--set and --clear-learning"},
      {{"--set", "ada", "--wake", "07:00", "--bedtime", "20:00", "--daily", "61", "--clear-learning", "tavrin-dmeo"},
       "--set and --clear-learning"},
      {{"--clear-learning", "ada", "--set-learning", "ada"}, "--set-learning and --clear-learning"},
  };
  for (const auto& [args, named] : two) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto o = run(args, kLearning);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "tavrin-settings: " + named + " are separate changes: run each on its own (nothing was changed)\n");
    // kLearning is offered as stdin, but a refusal must come before any read.
    EXPECT_EQ(stdin_reads, 0);
    EXPECT_EQ(slurp(file("ada")), seeded);
  }
  auto o = run({"--clear-learning", "ada"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(config("ada").learning, std::nullopt);
  // --set-learning of ada again, for the refusals below.
  o = run({"--set-learning", "ada"}, kLearning);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // After --clear-learning and --set-learning, the subject reads back as kSubject lower-cased.
  EXPECT_EQ(config("ada").subject, tavrin::primitives::text::ascii_lower(kSubject));

  const auto before = slurp(file("ada"));
  struct Case {
    std::optional<std::string> input;
    std::string err_prefix;
  };
  // Blank and unreadable stdin share one message. Bad JSON gives its line and column. Well-formed
  // JSON of the wrong shape names what is wrong. Only prefixes are compared.
  const std::vector<Case> cases = {
      {" \n\t\n", "tavrin-settings: expected GrantLearning JSON on stdin\n"},
      {std::nullopt, "tavrin-settings: expected GrantLearning JSON on stdin\n"},
      {"{nope", "tavrin-settings: the learning settings on standard input can't be read: it isn't valid JSON (line 1, "
          "column 3)\n"},
      {R"({"v":2,"apps":[],"issuedAt":1})", "tavrin-settings: the learning settings on standard input can't be used: their \"v\" is 2, and only 1 is read\n"},
      {R"({"v":1,"apps":"x","issuedAt":1})",
       "tavrin-settings: the learning settings on standard input can't be used: \"x\" is text where a list belongs\n"},
      {R"({"v":1,"issuedAt":1})", "tavrin-settings: the learning settings on standard input can't be used: \"apps\" is missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(unreadable)"));
    o = run({"--set-learning", "ada"}, c.input);
    // Every bad stdin document is bad input (status 2), and the file stays as it was before the
    // loop.
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    EXPECT_EQ(slurp(file("ada")), before);
  }
}

TEST_F(SettingsTest, FormArgumentsExactly) {
  // Fields are in order: zone, wake, bedtime, daily minutes, and optional weekend window.
  tavrin::spine::DeviceLimits l{"UTC", "07:00", "20:00", 120, tavrin::spine::DayWindow{"09:00", "21:30"}};
  const std::vector<std::string> expected = {
      "--forms",
      "--title=Tavrin \u2014 ada",
      "--text=Screen-time limits for ada.\n\nCurrent: allowed 07:00\u201320:00, 120 minutes/day; weekend "
      "09:00\u201321:30\n\nEdit only what you want to change \u2014 leave a field blank to keep it.",
      "--add-entry=Allowed from \u2014 now 07:00 (blank = keep)",
      "--add-entry=Allowed until \u2014 now 20:00 (blank = keep)",
      "--add-entry=Daily minutes \u2014 now 120 (blank = keep)",
      "--add-entry=Weekend from (optional)",
      "--add-entry=Weekend until (optional)",
      "--separator=|"};
  EXPECT_EQ(st::form_args("ada", l), expected);
  l.weekend.reset();
  // With no weekend, the text goes straight from "minutes/day" to the editing hint.
  EXPECT_TRUE(st::form_args("ada", l)[2].find("minutes/day\n\nEdit") != std::string::npos);
  // A daily value of 1 makes the unit singular: "1 minute/day".
  l.daily_minutes = 1;
  EXPECT_TRUE(st::form_args("ada", l)[2].find("07:00\u201320:00, 1 minute/day\n\nEdit") != std::string::npos)
      << st::form_args("ada", l)[2];
}

// A form for a file that cannot be read, or that holds no limits yet, never
// shows the starting values as the current ones, nor says a blank keeps a
// value the file did not give.
TEST_F(SettingsTest, AFormOverAFileThatCannotBeReadOffersStartingValues) {
  // These held values (09:00, 18:00, 45) must never reach the form or the saved file once the file
  // is unreadable.
  const std::string held = R"({"limits":{"tz":"UTC","wake":"09:00","bedtime":"18:00","dailyMinutes":45}})";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  // A file with its last 9 characters cut off, and a FIFO at the path, are both treated as
  // unreadable.
  const std::vector<Case> cases = {
      {"cut short", [&] { write(file("bo"), held.substr(0, held.size() - 9)); },
       "Tavrin can't read bo's limits file, so nothing here comes from it: these are starting values, not what was "
       "set."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file("bo").c_str(), 0644), 0); },
       "Tavrin can't read bo's limits file, so nothing here comes from it: these are starting values, not what was "
       "set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file("bo"));
    c.make();
    RecordingProcessRunner form;
    // The answer "||30||" fills only the third field, daily minutes, leaving the rest blank.
    form.push_exit(0, "||30||\n");  // the parent changes only the minutes
    auto o = st::run({}, paths, dialogs(form), [] { return std::nullopt; });
    EXPECT_EQ(o.status, 0) << o.err;
    const auto argvs = form.argvs();
    ASSERT_EQ(argvs.size(), 2u);
    // The recorded argv starts with "zenity", so the indices are one higher than in form_args: [3]
    // is the text and [4] the first entry.
    ASSERT_EQ(argvs[0].size(), 10u);
    EXPECT_EQ(argvs[0][3], "--text=Screen-time limits for bo.\n\n" + c.why +
                               " Starting values: allowed 07:00\u201320:00, 120 minutes/day.\n\nSaving replaces the "
                               "file \u2014 a field left blank takes its starting value.");
    EXPECT_EQ(argvs[0][4], "--add-entry=Allowed from \u2014 starting value 07:00 (blank = use it)");
    EXPECT_EQ(argvs[0][6], "--add-entry=Daily minutes \u2014 starting value 120 (blank = use it)");
    // No argument may say "keep" or "Current", since nothing came from the file.
    for (const auto& a : argvs[0]) {
      EXPECT_EQ(a.find("keep"), std::string::npos) << a;
      EXPECT_EQ(a.find("Current"), std::string::npos) << a;
    }
    // Blank fields take the starting values 07:00 and 20:00, and the one answer gives 30 minutes.
    const auto saved = config("bo").limits.value();
    EXPECT_EQ(saved.wake, "07:00");
    EXPECT_EQ(saved.bedtime, "20:00");
    EXPECT_EQ(saved.daily_minutes, 30u);
  }
  // Readable, with no limits in it yet.
  tavrin::spine::DeviceLimits l{"UTC", "07:00", "20:00", 120, std::nullopt};
  // The third argument of form_args picks the wording for a readable file that holds no limits
  // yet.
  EXPECT_EQ(st::form_args("bo", l, st::FormStart::NoLimitsYet)[2],
            "--text=Screen-time limits for bo.\n\nbo has no limits yet: these are starting values. Starting values: "
            "allowed 07:00\u201320:00, 120 minutes/day.\n\nSaving replaces the file \u2014 a field left blank takes "
            "its starting value.");
}

TEST_F(SettingsTest, FormFieldsOverCurrent) {
  // These labels are the ones every refusal message below quotes.
  const tavrin::spine::local_limits::FieldNames names{"From", "Until", "Daily", "Weekend from", "Weekend until"};
  auto parse_form_fields_over = [&](const std::vector<std::string>& answers, const tavrin::spine::DeviceLimits& c) {
    return tavrin::spine::local_limits::parse_form_fields_over(answers, c, names);
  };
  const tavrin::spine::DeviceLimits cur{"Europe/Oslo", "08:00", "19:00", 60, tavrin::spine::DayWindow{"09:00", "21:00"}};
  // No answers, or only blank ones, leave every current value as it was. Surrounding spaces count
  // as blank.
  EXPECT_EQ(parse_form_fields_over({}, cur), cur);
  EXPECT_EQ(parse_form_fields_over({" ", "", "", "", ""}, cur), cur);
  // Answers are trimmed, "+45" reads as 45, and a list shorter than five fields treats the missing
  // ones as blank.
  auto next = parse_form_fields_over({" 07:15 ", "", "+45"}, cur);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->wake, "07:15");
  EXPECT_EQ(next->daily_minutes, 45u);
  EXPECT_EQ(next->weekend, cur.weekend);
  // Each refusal names the field as the form labels it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"", "", "ten"}, "Daily must be a whole number of minutes."},
      {{"", "", "0"}, "Daily must be between 1 and 1440."},
      {{"", "", "1441"}, "Daily must be between 1 and 1440."},
      {{"7:00"}, "From must be a time of day such as 07:30 (HH:MM)."},
      {{"", "19:60"}, "Until must be a time of day such as 07:30 (HH:MM)."},
      {{"", "00:00"}, "Until must be later than From."},
      {{"19:00"}, "Until must be later than From."},
      {{"", "", "", "10:00", ""}, "Fill in both Weekend from and Weekend until, or neither."},
      {{"", "", "", "", "12:00"}, "Fill in both Weekend from and Weekend until, or neither."},
      {{"", "", "", "10:00", "09:30"}, "Weekend until must be later than Weekend from."},
      {{"", "", "", "15:00", "03:00"}, "Weekend until must be later than Weekend from."},
      {{"", "", "", "10:00", "2pm"}, "Weekend until must be a time of day such as 07:30 (HH:MM)."},
  };
  // Checks are made against the merged result: "19:00" in From alone fails because the current
  // Until is also 19:00, and "00:00" in Until fails against the current From of 08:00.
  for (const auto& [answers, message] : refused) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(answers, "|")));
    auto r = parse_form_fields_over(answers, cur);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  // A complete weekend pair replaces the current weekend window, and the zone is never taken from
  // the form.
  next = parse_form_fields_over({"", "", "", "10:00", "22:00"}, cur);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->weekend, (tavrin::spine::DayWindow{"10:00", "22:00"}));
  EXPECT_EQ(next->tz, "Europe/Oslo");
}

// Walks dialog mode through each case: no children, one child, several children, a bad answer, and
// zenity missing.
TEST_F(SettingsTest, DialogMode) {
  // No child: the error notice, status 1.
  auto o = run({});
  // With no limits files, the only call is an error notice telling the administrator how to start,
  // with status 1.
  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(runner.argvs().size(), 1u);
  EXPECT_EQ(runner.argvs()[0], (std::vector<std::string>{
                                   "zenity", "--error", "--title=Tavrin \u2014 Screen Time",
                                   "--text=No child has limits on this computer yet. Give your child's account limits "
                                       "first, as root: tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 — or use The rules in Tavrin's console."}));

  // One child: no list; all blank saves unchanged and shows Saved.
  seed_ada();
  const auto ada_config = config("ada");
  RecordingProcessRunner one;
  // "||||" is five blank fields, which saves ada's limits unchanged and is followed by the --info
  // notice.
  one.push_exit(0, "||||\n");
  o = st::run({}, paths, dialogs(one), [] { return std::nullopt; });
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(one.argvs().size(), 2u);
  EXPECT_EQ(one.argvs()[0][1], "--forms");
  EXPECT_EQ(one.argvs()[1], (std::vector<std::string>{
                                "zenity", "--info", "--title=Tavrin \u2014 Screen Time",
                                "--text=Saved ada's limits. Tavrin applies them within a few seconds."}));
  // Only the parsed limits are compared, so a rewrite of the same values also passes.
  EXPECT_EQ(config("ada"), ada_config);

  // Several children: a closed list ends quietly; a chosen one gets the form;
  // a bad answer shows the message with status 2 and writes nothing.
  write(file("bo"), R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":30}})");
  RecordingProcessRunner closed;
  // Exit status 1 from the list (closed or cancelled) ends with status 0 and opens no form.
  closed.push_exit(1);
  EXPECT_EQ(st::run({}, paths, dialogs(closed), [] { return std::nullopt; }).status, 0);
  ASSERT_EQ(closed.argvs().size(), 1u);
  // The list offers the children in the order ada, bo.
  EXPECT_EQ(closed.argvs()[0],
            (std::vector<std::string>{"zenity", "--list", "--title=Tavrin \u2014 Screen Time",
                                      "--text=Whose screen-time limits do you want to set?", "--column=Child", "ada",
                                      "bo"}));
  const auto bo_before = slurp(file("bo"));
  RecordingProcessRunner bad;
  // The chosen name is trimmed from " bo ". The form answer then fills only "Weekend from", which
  // is refused.
  bad.push_exit(0, " bo \n");
  bad.push_exit(0, "|||10:00|\n");
  EXPECT_EQ(st::run({}, paths, dialogs(bad), [] { return std::nullopt; }).status, 2);
  // The three calls are the list, the form and the error notice. The notice quotes the labels with
  // curly quotes, and bo.json stays unchanged.
  ASSERT_EQ(bad.argvs().size(), 3u);
  EXPECT_EQ(bad.argvs()[1][2], "--title=Tavrin \u2014 bo");
  EXPECT_EQ(bad.argvs()[2], (std::vector<std::string>{
                              "zenity", "--error", "--title=Tavrin \u2014 Screen Time",
                              "--text=Fill in both “Weekend from” and “Weekend until”, or neither."}));
  EXPECT_EQ(slurp(file("bo")), bo_before);

  // zenity missing for the form: status 1 with the message.
  RecordingProcessRunner missing;
  // "bo" answers the list. The spawn failure with ENOENT then hits the form, giving status 1 and a
  // message that zenity is required.
  missing.push_exit(0, "bo");
  missing.push_spawn_failure(ENOENT);
  o = st::run({}, paths, dialogs(missing), [] { return std::nullopt; });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("tavrin-settings: zenity is required for the dialog: ")) << o.err;
}

}  // namespace
