/*
 * Tests for the routines that read and write the per-child files in a limits directory: loading
 * each readable `<name>.json`, a cache that must match a fresh load, whole-file saves, setting a
 * named child's subject, limits or learning, and listing the files that cannot be read along with
 * the reason. Every test works in its own TempDir, writes inputs with spit and reads results with
 * slurp. Results are compared with exact text, or with load_child_configs and
 * unreadable_child_files as the reference. Some tests fork writers or plant FIFOs and links to
 * check that saves replace a file whole, that an odd file type never blocks a reader, and that no
 * temporary file is left behind.
 */
#include "tavrind/policy/device_limits.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::device_limits {
namespace {

using tavrin::spine::ChildConfig;
using tavrin::spine::DeviceLimits;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
namespace fs = std::filesystem;

// kLimits is the bare form, with the limits at top level rather than under "limits", which loading
// still accepts. kLearning is a learning grant with one native app.
const std::string kLimits = R"({"tz":"Europe/Berlin","wake":"07:00","bedtime":"20:00","dailyMinutes":90})";
const std::string kLearning =
    R"({"v":1,"apps":[{"id":"math","label":"Math","kind":"native","exec":"/usr/bin/gcompris"}],"issuedAt":5})";

// Keeps just the names, in order, so that tests can compare which files loaded and how they
// sorted.
std::vector<std::string> names(const std::vector<std::pair<std::string, ChildConfig>>& list) {
  std::vector<std::string> out;
  for (const auto& [n, _] : list) out.push_back(n);
  return out;
}

// Sorted file names in dir, used to see that no temporary file was left next to the real one.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only names ending in lower-case ".json", with a non-empty stem, that are regular files and parse
// and validate, are kept. The sort is by bytes, so "Bob" (0x42) comes before "alice" (0x61).
// carol.JSON, .json, a cut-short file, wake "7:00", a 0xff byte and a directory named dir.json are
// all dropped.
TEST(LoadChildConfigsTest, KeepsReadableJsonFilesSortedByteWise) {
  TempDir t;
  for (const char* n : {"bob.json", "alice.json", "Bob.json", ".json"}) spit(t / n, kLimits);
  spit(t / "notes.txt", kLimits);
  spit(t / "carol.JSON", kLimits);
  spit(t / "broken.json", "{\"tz\":");
  spit(t / "invalid.json", R"({"tz":"UTC","wake":"7:00","bedtime":"20:00","dailyMinutes":90})");
  spit(t / "latin1.json", "\xff");
  fs::create_directory(t / "dir.json");
  auto list = load_child_configs(t.path());
  EXPECT_EQ(names(list), (std::vector<std::string>{"Bob", "alice", "bob"}));
  // The bare kLimits object reads as these limits, with the fifth field left empty.
  EXPECT_EQ(list[0].second.limits, (DeviceLimits{"Europe/Berlin", "07:00", "20:00", 90, std::nullopt}));
}

// A missing path and a path that is a plain file both give an empty list, not an error.
TEST(LoadChildConfigsTest, MissingOrNonDirectoryGivesEmptyList) {
  TempDir t;
  EXPECT_TRUE(load_child_configs(t / "missing").empty());
  spit(t / "file", "x");
  EXPECT_TRUE(load_child_configs(t / "file").empty());
}

// The cache gives what a fresh listing gives after every kind of change,
// above all to files it has already taken as settled and keeps.
TEST(ChildConfigCacheTest, EveryChangeShowsAtTheNextLoad) {
  TempDir t;
  const fs::path dir = t / "limits.d";
  fs::create_directory(dir);
  const std::string a90 = R"({"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":90})";
  const std::string a45 = R"({"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":45})";  // same size
  spit(dir / "alice.json", a90);
  spit(dir / "bob.json", kLimits);
  spit(dir / "notes.txt", kLimits);
  // Older than the settling time, so that the first load keeps both.
  ::sleep(static_cast<unsigned>(tavrin::sys::fsutil::kSettleSecs) + 1);
  ChildConfigCache cache;
  // The first load must equal a fresh listing. The second, served by the cache, still gives alice
  // and bob and ignores notes.txt.
  ASSERT_EQ(cache.load(dir), load_child_configs(dir));
  ASSERT_EQ(names(cache.load(dir)), (std::vector<std::string>{"alice", "bob"}));

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps run in order, and each builds on the state the last one left: carol is added and
  // then broken, bob is replaced and then made non-UTF-8, and finally the whole directory is
  // swapped and then removed.
  const std::vector<Step> steps = {
      {"edited in place, same size", [&] { spit(dir / "alice.json", a45); }},
      {"replaced by a rename", [&] {
         spit(t / "new.json", a90);
         fs::rename(t / "new.json", dir / "bob.json");
       }},
      {"a file added", [&] { spit(dir / "carol.json", kLimits); }},
      {"a file removed", [&] { fs::remove(dir / "alice.json"); }},
      {"a file made unusable", [&] { spit(dir / "carol.json", "{\"tz\":"); }},
      {"a file made unreadable as text", [&] { spit(dir / "bob.json", "\xff"); }},
      {"the directory replaced", [&] {
         fs::create_directory(t / "other");
         spit(t / "other" / "dave.json", kLimits);
         // After the two renames the path is the same but names another directory, so the next
         // load must show only dave.
         fs::rename(dir, t / "old");
         fs::rename(t / "other", dir);
       }},
      {"the directory gone", [&] { fs::rename(dir, t / "gone"); }},
  };
  // Each step is checked twice, right after the change and again from the cache. unreadable() must
  // also agree with a fresh unreadable_child_files after each load.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(cache.load(dir), load_child_configs(dir));
    EXPECT_EQ(cache.unreadable(), unreadable_child_files(dir));
    EXPECT_EQ(cache.load(dir), load_child_configs(dir)) << "asked again";
    EXPECT_EQ(cache.unreadable(), unreadable_child_files(dir)) << "asked again";
  }
}

// Saving writes two-space indented JSON with no final newline, creates the missing parents a/b,
// and leaves only kid.json behind.
TEST(SaveChildConfigTest, PrettyTextWithoutFinalNewlineAndDirectoriesCreated) {
  TempDir t;
  ChildConfig c;
  c.limits = DeviceLimits{"UTC", "07:00", "20:00", 60, std::nullopt};
  ASSERT_TRUE(save_child_config(t / "a/b/kid.json", c));
  EXPECT_EQ(slurp(t / "a/b/kid.json"),
            "{\n  \"limits\": {\n    \"tz\": \"UTC\",\n    \"wake\": \"07:00\",\n    \"bedtime\": \"20:00\",\n"
            "    \"dailyMinutes\": 60\n  }\n}");
  EXPECT_EQ(entries(t / "a/b"), std::vector<std::string>{"kid.json"});
}

// dailyMinutes 0 is outside 1 to 1440, so the save is refused with the validation text after "io
// error: ", and the existing file keeps its old bytes.
TEST(SaveChildConfigTest, InvalidLimitsAreNotWrittenAndCarryTheValidationMessage) {
  TempDir t;
  spit(t / "kid.json", kLimits);
  ChildConfig c;
  c.limits = DeviceLimits{"UTC", "07:00", "20:00", 0, std::nullopt};
  auto r = save_child_config(t / "kid.json", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: dailyMinutes must be between 1 and 1440");
  EXPECT_EQ(slurp(t / "kid.json"), kLimits);
}

TEST(SaveChildConfigTest, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir t;
  spit(t / "kid.json", kLimits);
  // A directory in the way of the rename: the write fails, nothing is left.
  fs::create_directories(t / "d" / "kid.json" / "x");
  ChildConfig c;
  // A subject makes the config non-empty, so the failure comes from the blocked rename and not
  // from there being nothing to write.
  c.subject = std::string(64, 'a');
  EXPECT_FALSE(save_child_config(t / "d" / "kid.json", c));
  EXPECT_EQ(entries(t / "d"), std::vector<std::string>{"kid.json"});
}

// Refused names: upper case, 33 characters (the limit is 32), a leading digit, a leading dash,
// empty, and a quote or newline, which the message shows escaped. The subject must be exactly 64
// hex digits. In the last case both are wrong, and only the username error is reported.
TEST(SetChildSubjectTest, RefusalMessagesAreExact) {
  TempDir t;
  struct Case {
    std::string user;
    std::optional<std::string> subject;
    std::string message;
  };
  const std::string good(64, 'a');
  const std::vector<Case> cases{
      {"Bob", good, R"(io error: invalid username: "Bob" (expected a POSIX login name))"},
      {std::string(33, 'a'), good,
       "io error: invalid username: \"" + std::string(33, 'a') + "\" (expected a POSIX login name)"},
      {"1kid", good, R"(io error: invalid username: "1kid" (expected a POSIX login name))"},
      {"-kid", good, R"(io error: invalid username: "-kid" (expected a POSIX login name))"},
      {"", good, R"(io error: invalid username: "" (expected a POSIX login name))"},
      {"a\"b\n", good, R"(io error: invalid username: "a\"b\n" (expected a POSIX login name))"},
      {"kid", std::string(63, 'a'), "io error: subject must be 64 hex chars"},
      {"kid", std::string(63, 'a') + "g", "io error: subject must be 64 hex chars"},
      {"Bob", std::string(3, 'a'), R"(io error: invalid username: "Bob" (expected a POSIX login name))"},
  };
  for (const auto& c : cases) {
    auto r = set_child_subject(t.path(), c.user, c.subject);
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // No refusal created any file.
  EXPECT_TRUE(entries(t.path()).empty());
  // Accepted names: a leading underscore, one letter, dashes and underscores after the first
  // character, and exactly 32 characters (26 letters plus 6 digits).
  for (const char* ok : {"_kid", "a", "kid-2_x", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(valid_username(ok)) << ok;
}

TEST(SetChildSubjectTest, UpperCaseSubjectWrittenLowerCaseAndRemovalKeepsTheRest) {
  TempDir t;
  spit(t / "kid.json", R"({"limits":)" + kLimits + R"(,"learning":)" + kLearning + R"(,"other":1})");
  // An upper-case subject is stored in lower case, and the existing limits and learning survive
  // the rewrite.
  ASSERT_TRUE(set_child_subject(t.path(), "kid", std::string(32, 'A') + std::string(32, 'f')));
  auto after = tavrin::spine::local_limits::parse_child_config(slurp(t / "kid.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->subject, std::string(32, 'a') + std::string(32, 'f'));
  EXPECT_TRUE(after->limits && after->learning);
  // rfind at position 0 is a starts-with check: the subject is written as the first key.
  EXPECT_EQ(slurp(t / "kid.json").rfind("{\n  \"subject\": \"aaaa", 0), 0u);

  // A subject of none removes the key and keeps limits and learning, still with no final newline.
  ASSERT_TRUE(set_child_subject(t.path(), "kid", std::nullopt));
  const std::string text = slurp(t / "kid.json");
  EXPECT_EQ(text.find("subject"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto removed = tavrin::spine::local_limits::parse_child_config(text);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->limits, after->limits);
  EXPECT_EQ(removed->learning, after->learning);

  // A child with no file gets a new one holding only the subject.
  ASSERT_TRUE(set_child_subject(t.path(), "newkid", std::string(64, 'b')));
  EXPECT_EQ(slurp(t / "newkid.json"), "{\n  \"subject\": \"" + std::string(64, 'b') + "\"\n}");
}

// Each refusal leaves the file byte for byte as it was. The cut-short file's error names its path
// and gives a reason in parentheses.
TEST(SetChildSubjectTest, UnreadableOrNonJsonFileIsLeftUnchanged) {
  TempDir t;
  const std::string subject(64, 'c');
  spit(t / "kid.json", R"({"limits":)" + kLimits + ",");  // cut short
  auto r = set_child_subject(t.path(), "kid", subject);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("io error: " + (t / "kid.json").string() + " is not a readable limits file (", 0),
            0u)
      << r.error().to_string();
  EXPECT_EQ(slurp(t / "kid.json"), R"({"limits":)" + kLimits + ",");

  spit(t / "bytes.json", "{\"x\":\"\xff\"}");
  EXPECT_FALSE(set_child_subject(t.path(), "bytes", subject));
  EXPECT_EQ(slurp(t / "bytes.json"), "{\"x\":\"\xff\"}");

  fs::create_directory(t / "dir.json");
  // set_child_subject leaves a directory at the file's name in place; set_child_limits, below,
  // replaces one.
  EXPECT_FALSE(set_child_subject(t.path(), "dir", subject));
  EXPECT_TRUE(fs::is_directory(t / "dir.json"));

  // JSON that is no child's limits is as unreadable; an empty object starts
  // empty, as a missing file does.
  spit(t / "odd.json", "[1,2]");
  EXPECT_FALSE(set_child_subject(t.path(), "odd", subject));
  EXPECT_EQ(slurp(t / "odd.json"), "[1,2]");
  spit(t / "empty.json", "{}");
  ASSERT_TRUE(set_child_subject(t.path(), "empty", subject));
  EXPECT_EQ(slurp(t / "empty.json"), "{\n  \"subject\": \"" + subject + "\"\n}");
}

// Every form of a file that cannot be read as a child's limits is named with
// the reader's message; a file with nothing in it, or with readable parts
// only, is not.
TEST(UnreadableChildFilesTest, EveryBrokenFormIsListedWithWhy) {
  TempDir t;
  // An opening subject with the object left unclosed; each case appends either ",\"limits\":…}" or
  // "}".
  const std::string subject = std::string(R"({"subject":")") + std::string(64, 'a') + "\"";
  struct Case {
    const char* stem;
    std::string body;  // "/" for a directory
    std::string why;   // a part of the message; empty: not listed
  };
  const std::vector<Case> cases = {
      // In the words of whoever wrote the file, not the reader's.
      {"truncated", R"({"limits":{"tz":"UTC","wake")", "it ends partway through, as if cut off"},
      {"empty", "", "it is empty"},
      {"wake", R"({"limits":{"tz":"UTC","wake":"25:00","bedtime":"20:00","dailyMinutes":60}})", "HH:MM"},
      {"sixty", R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":"sixty"}})",
       "\"sixty\" is text where a number belongs"},
      {"bare", R"({"tz":"UTC","wake":"7:00","bedtime":"20:00","dailyMinutes":60})", "HH:MM"},
      {"bytes", "{\"limits\":\"\xff\"}", "UTF-8"},
      {"dir", "/", "is a directory"},
      {"array", "[1,2]", "limits"},
      // A zone the system does not know: the schedule would never open.
      {"misspelt zone", R"({"limits":{"tz":"Europe/Londn","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})",
       "time zone \"Europe/Londn\" isn't one this computer knows"},
      {"bare zone", R"({"tz":"europe/london","wake":"07:00","bedtime":"20:00","dailyMinutes":60})",
       "\"europe/london\""},
      {"zone directory", subject + R"(,"limits":{"tz":"Europe","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})",
       "\"Europe\""},
      {"paired bad limits", subject + R"(,"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":0}})",
       "dailyMinutes"},
      {"good", R"({"limits":)" + kLimits + "}", ""},
      {"old good", kLimits, ""},
      {"paired", subject + "}", ""},
      {"nothing", "{}", ""},
      {"null limits", subject + R"(,"limits":null})", ""},
  };
  // Only stems with a reason are expected, sorted, because the listing comes back in stem order.
  // The zero-byte "empty" is listed, while "{}" is not.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.body == "/")
      fs::create_directory(t / (std::string(c.stem) + ".json"));
    else
      spit(t / (std::string(c.stem) + ".json"), c.body);
    if (!c.why.empty()) want.push_back(c.stem);
  }
  std::sort(want.begin(), want.end());
  const auto listed = unreadable_child_files(t.path());
  std::vector<std::string> got;
  for (const auto& f : listed) got.push_back(f.stem);
  EXPECT_EQ(got, want);
  // Each listed file must point at dir/stem.json and carry its reason somewhere in the message.
  for (const auto& c : cases) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& f) { return f.stem == c.stem; });
    if (it == listed.end()) continue;
    EXPECT_EQ(it->path, t / (std::string(c.stem) + ".json"));
    EXPECT_NE(it->message.find(c.why), std::string::npos) << c.stem << ": " << it->message;
    // The parent reads these (the settings form, the console, the log): no
    // error numbers.
    EXPECT_EQ(it->message.find("os error"), std::string::npos) << c.stem << ": " << it->message;
  }
  // The readable ones are still there to load.
  EXPECT_EQ(names(load_child_configs(t.path())), (std::vector<std::string>{"good", "null limits", "old good", "paired"}));
}

// A FIFO where a child's file belongs (only root can put one there) is
// unreadable at once, so that the daemon's pass and the helpers go on and
// the child is locked as for any broken file; a link to a file still reads.
TEST(UnreadableChildFilesTest, AFifoInAFilesPlaceIsRefusedAtOnce) {
  TempDir t;
  spit(t / "kept/good.json", R"({"limits":)" + kLimits + "}");
  // A link to a regular file reads as "linked". Its target sits in a subdirectory, so it is not
  // loaded on its own.
  fs::create_symlink(t / "kept/good.json", t / "linked.json");
  ASSERT_TRUE(tavrin::sys::testing::make_fifo(t / "kid.json"));
  const DeviceLimits limits{"UTC", "07:00", "20:00", 30, std::nullopt};
  std::vector<UnreadableFile> listed;
  std::optional<std::string> why;
  std::vector<std::pair<std::string, ChildConfig>> loaded;
  std::optional<tavrin::sys::SysResult<void>> learning;
  // No process ever opens the FIFO for writing. An open for reading would wait for a writer, so
  // every call must turn the FIFO away without reading it for this block to return.
  ASSERT_TRUE(tavrin::sys::testing::ends_without_a_writer(t / "kid.json", [&] {
    listed = unreadable_child_files(t.path());
    why = unreadable_reason(t / "kid.json");
    loaded = load_child_configs(t.path());
    learning = set_child_learning(t.path(), "kid", std::nullopt);
  }));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].stem, "kid");
  EXPECT_EQ(listed[0].message, "not a regular file");
  EXPECT_EQ(why, "not a regular file");
  EXPECT_EQ(names(loaded), std::vector<std::string>{"linked"});
  // The outer optional shows the call returned at all; the inner result is the error whose text is
  // checked next.
  ASSERT_TRUE(learning && !*learning);
  EXPECT_NE(learning->error().to_string().find("is not a readable limits file (not a regular file)"),
            std::string::npos)
      << learning->error().to_string();
  // New limits replace it, as they replace any unreadable file.
  std::optional<tavrin::sys::SysResult<std::optional<std::string>>> set;
  // set_child_limits replaces the FIFO and gives back its reason as the value. The file then reads
  // with the new limits.
  ASSERT_TRUE(tavrin::sys::testing::ends_without_a_writer(
      t / "kid.json", [&] { set = set_child_limits(t.path(), "kid", limits); }));
  ASSERT_TRUE(set && *set) << (set && !*set ? set->error().to_string() : "");
  EXPECT_EQ(**set, "not a regular file");
  EXPECT_EQ(tavrin::spine::local_limits::parse_child_config(slurp(t / "kid.json"))->limits, limits);
}

// New limits replace an unreadable file, keeping what still reads of it, and
// say what was wrong with it; nothing is said for a readable one.
TEST(SetChildLimitsTest, AnUnreadableFileIsReplacedAndNamed) {
  // The result is an error on failure; otherwise it holds the reason the old file was unreadable,
  // or none when it read cleanly.
  TempDir t;
  const DeviceLimits limits{"UTC", "07:00", "20:00", 30, std::nullopt};
  const std::string subject(64, 'b');
  spit(t / "kid.json", R"({"subject":")" + subject + R"(","limits":{"tz":"UTC","wake":"25:00","bedtime":"20:00","dailyMinutes":60}})");
  auto r = set_child_limits(t.path(), "kid", limits);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  // The old file failed on wake 25:00, so the reason mentions HH:MM, and the readable subject is
  // kept in the new file.
  EXPECT_NE(r->value().find("HH:MM"), std::string::npos) << r->value();
  auto saved = tavrin::spine::local_limits::parse_child_config(slurp(t / "kid.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->subject, subject);
  EXPECT_EQ(saved->limits, limits);

  // The same call again finds a readable file, so there is no reason to report.
  r = set_child_limits(t.path(), "kid", limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);

  // A directory at the child's name counts as unreadable and is replaced by a file holding the
  // limits.
  fs::create_directory(t / "dir.json");
  r = set_child_limits(t.path(), "dir", limits);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(tavrin::spine::local_limits::parse_child_config(slurp(t / "dir.json"))->limits, limits);
}

// Two processes replacing one child's file at once: every read sees one
// whole file or the other, and no temporary file is left behind.
TEST(SaveChildConfigTest, ConcurrentWritersInTwoProcessesNeverInterleave) {
  TempDir t;
  const fs::path file = t / "kid.json";
  // 200 apps with 100-character labels make the text over 20 kB, big enough that a write not done
  // in one piece could be caught half-written.
  auto config_for = [](char c) {
    ChildConfig cfg;
    cfg.subject = std::string(64, c);
    auto l = tavrin::proto::GrantLearning{};
    for (int i = 0; i < 200; ++i) {
      tavrin::proto::LearningApp app;
      app.id = std::string(1, c) + std::to_string(i);
      app.label = std::string(100, c);
      app.kind = tavrin::proto::LearningAppKind::Native;
      app.exec = "/usr/bin/x";
      l.apps.push_back(app);
    }
    cfg.learning = l;
    return cfg;
  };
  const ChildConfig a = config_for('a'), b = config_for('b');
  // One whole file exists before the writers start, so every read below finds a file.
  ASSERT_TRUE(save_child_config(file, a));
  std::vector<pid_t> pids;
  for (const ChildConfig* cfg : {&a, &b}) {
    // Each child saves 150 times and leaves with _exit, which skips atexit handlers and stdio
    // flushing; status 1 marks a failed save.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 150; ++i)
        if (!save_child_config(file, *cfg)) ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  int bad = 0;
  // While both children write, 300 reads must each equal one of the two whole texts exactly.
  for (int i = 0; i < 300; ++i) {
    const std::string text = slurp(file);
    if (text != a.serialize() && text != b.serialize()) ++bad;
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(bad, 0);
  // With both writers done, only kid.json remains: no temporary file from either process.
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"kid.json"});
}

// A link planted at kid.json.tmp pointing to victim is not written through: victim still says
// "keep", the link is still there, and kid.json holds the new text.
TEST(SaveChildConfigTest, PlantedLinksAtTemporaryNamesAreNeverWrittenThrough) {
  TempDir t;
  spit(t / "victim", "keep");
  fs::create_symlink(t / "victim", t / "kid.json.tmp");
  ChildConfig c;
  c.subject = std::string(64, 'd');
  ASSERT_TRUE(save_child_config(t / "kid.json", c));
  EXPECT_EQ(slurp(t / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(t / "kid.json.tmp"));
  EXPECT_EQ(slurp(t / "kid.json"), c.serialize());
}

}  // namespace
}  // namespace tavrind::policy::device_limits
