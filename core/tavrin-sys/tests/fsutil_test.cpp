/*
 * Tests for the fsutil file routines and the stores built on them: how temporary file names are
 * derived, how whole-file writes (atomic_write, atomic_write_from, replace_file, write_in_place)
 * leave the target and its mode, how bounded reads (read_opt, read_file, read_fd) refuse or cut
 * oversized input, how JSON records are written and parsed, and how FileStamp and StampedText
 * notice changes. Each test works in its own TempDir, prepares files with spit, reads them back
 * with slurp and mode_of, and compares results and exact error texts. The concurrency tests run
 * several threads against one target to show that writes land whole.
 */
#include "tavrin/sys/fsutil.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/persistence.hpp"
#include "tavrin/sys/signer.hpp"

namespace tavrin::sys {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

::testing::AssertionResult starts_with(const std::string& s, const std::string& prefix) {
  // rfind with position 0 can only match at the start, so this is a prefix check. Returning an
  // AssertionResult lets a failure print both strings.
  if (s.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << s << "\" does not start with \"" << prefix << '"';
}

// Each target maps to three names. tmp_path swaps only the last extension for .tmp, or appends
// .tmp if there is none. side_tmp_path always appends .tmp. key_tmp_path swaps the last extension
// for .key.tmp.
TEST(FsutilNames, TemporaryNames) {
  struct Row {
    const char* target;
    const char* replaced;  // atomic_write
    const char* side;      // replace_file
    const char* key;       // machine key writer
  };
  // For example "archive.tar.gz" loses only ".gz" and becomes "archive.tar.tmp". ".hidden" counts
  // as having no extension, and "machine.key" gives the same side and key names.
  const Row rows[] = {
      {"consumed.json", "consumed.tmp", "consumed.json.tmp", "consumed.key.tmp"},
      {"clauses/3.json", "clauses/3.tmp", "clauses/3.json.tmp", "clauses/3.key.tmp"},
      {"/etc/firefox/policies/policies.json", "/etc/firefox/policies/policies.tmp",
       "/etc/firefox/policies/policies.json.tmp", "/etc/firefox/policies/policies.key.tmp"},
      {"dns/plan", "dns/plan.tmp", "dns/plan.tmp", "dns/plan.key.tmp"},
      {"archive.tar.gz", "archive.tar.tmp", "archive.tar.gz.tmp", "archive.tar.key.tmp"},
      {"/var/lib/tavrin/machine.key", "/var/lib/tavrin/machine.tmp", "/var/lib/tavrin/machine.key.tmp",
       "/var/lib/tavrin/machine.key.tmp"},
      {".hidden", ".hidden.tmp", ".hidden.tmp", ".hidden.key.tmp"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fsutil::tmp_path(r.target), fs::path(r.replaced)) << r.target;
    EXPECT_EQ(fsutil::side_tmp_path(r.target), fs::path(r.side)) << r.target;
    EXPECT_EQ(signer::key_tmp_path(r.target), fs::path(r.key)) << r.target;
  }
}

TEST(FsutilNames, HexBytesAndErrorTexts) {
  // Each byte becomes two lowercase hex digits. A string_view is taken as its raw bytes, so "ab"
  // gives 61 and 62, and an empty view gives "".
  const std::uint8_t three[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(fsutil::hex_bytes(std::span<const std::uint8_t>(three)), "00ab7f");
  EXPECT_EQ(fsutil::hex_bytes(std::string_view("ab")), "6162");
  EXPECT_EQ(fsutil::hex_bytes(std::string_view()), "");
  // io_err builds "io error: <step>: <system message> (os error N)" from either a raw errno or a
  // std::error_code.
  EXPECT_EQ(fsutil::io_err("rename", ENOENT).to_string(), "io error: rename: No such file or directory (os error 2)");
  EXPECT_EQ(fsutil::io_err("read", std::make_error_code(std::errc::permission_denied)).to_string(),
            "io error: read: Permission denied (os error 13)");
}

// Missing parents a/b/c are created. The second, longer write replaces the first whole and leaves
// no temporary file in the directory.
TEST(AtomicWrite, CreatesMissingDirectoriesAndLeavesOnlyTheTarget) {
  TempDir t;
  const fs::path target = t / "a/b/c/consumed.json";
  ASSERT_TRUE(fsutil::atomic_write(target, "first"));
  ASSERT_TRUE(fsutil::atomic_write(target, "second, longer"));
  EXPECT_EQ(slurp(target), "second, longer");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"consumed.json"});
  // With no mode given, atomic_write produces 0644.
  EXPECT_EQ(mode_of(target), 0644u);
}

// Content written in pieces lands whole; a fill that fails leaves the old
// target and no temporary file, and its error is the result.
TEST(AtomicWrite, PiecesLandWholeAndAFailedFillLeavesTheOldFile) {
  TempDir t;
  const fs::path target = t / "d/prog";
  // The empty piece checks that a zero-length chunk adds nothing and does not end the fill.
  ASSERT_TRUE(fsutil::atomic_write_from(target, [](const fsutil::ChunkSink& put) -> SysResult<void> {
    for (const char* piece : {"one ", "", "two ", "three"}) put(piece);
    return {};
  }));
  EXPECT_EQ(slurp(target), "one two three");
  // The fill writes part of a content and then fails. atomic_write_from must return that same
  // error, keep the old target and remove its temporary file.
  auto r = fsutil::atomic_write_from(target, [](const fsutil::ChunkSink& put) -> SysResult<void> {
    put("half of something else");
    return std::unexpected(SysError::conflict("hash mismatch"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SysError::conflict("hash mismatch"));
  EXPECT_EQ(slurp(target), "one two three");
  EXPECT_FALSE(fs::exists(fsutil::tmp_path(target)));
}

// Whatever the umask, every directory a writer creates is 0755 and every
// file has its own mode; a directory that exists keeps its mode.
TEST(FileModes, IndependentOfTheUmask) {
  // A zero umask would leave 0777/0666 modes unmasked, so the expected 0755 and 0644 modes can
  // only come from the writers setting them.
  testing::UmaskScope open_umask(0);
  TempDir t;
  struct Row {
    const char* name;
    std::function<SysResult<void>(const fs::path&)> write;
    unsigned file_mode;
  };
  const std::vector<Row> rows = {
      {"atomic_write", [](const fs::path& f) { return fsutil::atomic_write(f, "x"); }, 0644},
      {"atomic_write private", [](const fs::path& f) { return fsutil::atomic_write(f, "x", {.mode = 0600}); }, 0600},
      {"replace_file", [](const fs::path& f) { return fsutil::replace_file(f, "x"); }, 0644},
      {"replace_file private", [](const fs::path& f) { return fsutil::replace_file(f, "x", {.mode = 0600}); }, 0600},
      {"write_in_place",
       [](const fs::path& f) {
         // write_in_place does not create parent directories (see the missing/dir case below), so
         // this row makes them first.
         if (auto r = fsutil::create_dirs(f.parent_path()); !r) return r;
         return fsutil::write_in_place(f, "x");
       },
       0644},
  };
  for (const auto& row : rows) {
    const fs::path root = t / row.name;
    const fs::path target = root / "clauses/3.json";
    ASSERT_TRUE(row.write(target)) << row.name;
    EXPECT_EQ(mode_of(root), 0755u) << row.name;
    EXPECT_EQ(mode_of(root / "clauses"), 0755u) << row.name;
    EXPECT_EQ(mode_of(target), row.file_mode) << row.name;
    // A second write through a stale, wider temporary file narrows it.
    spit(fsutil::tmp_path(target), "stale");
    spit(fsutil::side_tmp_path(target), "stale");
    ::chmod(fsutil::tmp_path(target).c_str(), 0666);
    ::chmod(fsutil::side_tmp_path(target).c_str(), 0666);
    ASSERT_TRUE(row.write(target)) << row.name;
    EXPECT_EQ(mode_of(target), row.file_mode) << row.name;
  }
  // An existing directory is not touched; an existing file written in place
  // keeps its mode unless one is given.
  fs::create_directories(t / "mine");
  ::chmod((t / "mine").c_str(), 0700);
  // Only the directory created here gets 0755; the existing parent keeps 0700.
  ASSERT_TRUE(fsutil::atomic_write(t / "mine/new/f.json", "x"));
  EXPECT_EQ(mode_of(t / "mine"), 0700u);
  EXPECT_EQ(mode_of(t / "mine/new"), 0755u);
  ::chmod((t / "mine/new/f.json").c_str(), 0640);
  // With no mode argument, write_in_place keeps the file's current 0640.
  ASSERT_TRUE(fsutil::write_in_place(t / "mine/new/f.json", "y"));
  EXPECT_EQ(mode_of(t / "mine/new/f.json"), 0640u);

  // The stores write through these routines.
  RealClauseStore store(t / "state");
  // The outer result is unwrapped with value() and its inner value is asserted true. The clause is
  // then expected at state/clauses/3.json.
  ASSERT_TRUE(store.put_clause(3, 10, R"({"v":1})").value());
  EXPECT_EQ(mode_of(t / "state"), 0755u);
  EXPECT_EQ(mode_of(t / "state/clauses"), 0755u);
  EXPECT_EQ(mode_of(t / "state/clauses/3.json"), 0644u);
}

TEST(ReadOpt, AFileOverTheLimitIsRefusedBeforeItIsRead) {
  TempDir t;
  spit(t / "huge.json", "");
  // truncate makes a sparse file of 8 << 40 bytes without writing data, so only a size check made
  // before reading can refuse it at once. read_opt's default limit is 1073741824 bytes.
  ASSERT_EQ(::truncate((t / "huge.json").c_str(), static_cast<off_t>(std::uint64_t{8} << 40)), 0);
  auto r = fsutil::read_opt(t / "huge.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: read: file is larger than 1073741824 bytes");
  // read_file reports its ReadError without the "io error: read: " wrapper that read_opt adds.
  auto small = fsutil::read_file(t / "huge.json", {.max_bytes = 3});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), "file is larger than 3 bytes");
  // Growing past the limit while read (a /proc-like file of size 0 reads
  // the same way) is refused too.
  spit(t / "four", "abcd");
  // A file of exactly max_bytes is accepted; a limit one byte smaller refuses it.
  EXPECT_EQ(fsutil::read_file(t / "four", {.max_bytes = 4}).value(), "abcd");
  EXPECT_FALSE(fsutil::read_file(t / "four", {.max_bytes = 3}));
}

TEST(ReadFd, APrefixTakesTheFirstBytesAndAsksForNoMore) {
  TempDir t;
  spit(t / "ten", "0123456789");
  // With prefix set, an oversized file is cut to max_bytes instead of refused. A file shorter than
  // the limit comes back whole.
  EXPECT_EQ(fsutil::read_file(t / "ten", {.max_bytes = 4, .prefix = true}).value(), "0123");
  EXPECT_EQ(fsutil::read_file(t / "ten", {.max_bytes = 40, .prefix = true}).value(), "0123456789");
  spit(t / "huge", "");
  ASSERT_EQ(::truncate((t / "huge").c_str(), static_cast<off_t>(std::uint64_t{8} << 40)), 0);
  // The sparse file's first three bytes are holes, which read back as zero bytes.
  EXPECT_EQ(fsutil::read_file(t / "huge", {.max_bytes = 3, .prefix = true}).value(), std::string(3, '\0'));
  // What was not taken is still unread: the reader never drains a stream
  // (a process's command line) past the prefix.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data(40000, 'c');
  // The whole 40000 bytes must fit the pipe's buffer for this write to return while no reader
  // runs.
  ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(fsutil::read_fd(p[0], {.max_bytes = 100, .prefix = true}).value(), std::string(100, 'c'));
  int left = 0;
  // FIONREAD gives the bytes still queued: 40000 - 100 = 39900, so read_fd took no more than the
  // prefix.
  ASSERT_EQ(::ioctl(p[0], FIONREAD, &left), 0);
  EXPECT_EQ(left, 39900);
  ::close(p[0]);
  ::close(p[1]);
}

// A file's place taken by something else: a FIFO is refused at once, never
// waited on, and a link to a regular file still reads.
TEST(ReadFile, ARegularFileIsReadThroughALinkAndAnythingElseIsRefusedAtOnce) {
  TempDir t;
  spit(t / "file", "text");
  fs::create_symlink(t / "file", t / "link");
  ASSERT_TRUE(testing::make_fifo(t / "fifo"));
  fs::create_symlink(t / "fifo", t / "fifo-link");
  fs::create_directory(t / "dir");
  // regular_file asks read_file to refuse anything that is not, after following links, a regular
  // file.
  const fsutil::ReadOptions options{.regular_file = true};
  EXPECT_EQ(fsutil::read_file(t / "file", options).value(), "text");
  EXPECT_EQ(fsutil::read_file(t / "link", options).value(), "text");
  for (const char* name : {"fifo", "fifo-link"}) {
    SCOPED_TRACE(name);
    std::optional<std::expected<std::string, fsutil::ReadError>> got;
    // The read runs through ends_without_a_writer with the FIFO's path. Its result is kept in got
    // so it can be checked afterwards.
    ASSERT_TRUE(testing::ends_without_a_writer(t / "fifo", [&] { got = fsutil::read_file(t / name, options); }));
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().to_string(), "not a regular file");
  }
  auto dir = fsutil::read_file(t / "dir", options);
  ASSERT_FALSE(dir);
  // A directory fails with the system's error text, not the "not a regular file" text the FIFO
  // gets.
  EXPECT_EQ(dir.error().to_string(), "Is a directory (os error 21)");
  // missing() lets a caller tell an absent file apart from other failures.
  EXPECT_EQ(fsutil::read_file(t / "none", options).error().missing(), true);
}

TEST(AtomicWrite, PathsWithoutParent) {
  // Neither "/" nor "" has a parent directory to hold a temporary file.
  for (const char* p : {"/", ""}) {
    auto r = fsutil::atomic_write(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string(), "io error: path has no parent") << p;
  }
  // A bare file name lives in the current directory.
  TempDir t;
  fs::path old = fs::current_path();
  // The working directory is process-wide, so it is restored before any assertion can end the test
  // early.
  fs::current_path(t.path());
  auto r = fsutil::atomic_write("plain.json", "here");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(slurp(t / "plain.json"), "here");
}

// Each failing step names itself in the error text, and nothing it leaves
// behind is a half-written target.
TEST(AtomicWrite, EachFailingStepIsLabelled) {
  struct Row {
    const char* name;
    // setup returns the target to write. check inspects what the failed write left behind.
    std::function<fs::path(const TempDir&)> setup;  // returns the target
    const char* expected_prefix;
    std::function<void(const TempDir&)> check;
  };
  const std::vector<Row> rows = {
      {"parent is a file",
       [](const TempDir& t) {
         spit(t / "file", "x");
         // Creating directories under a regular file fails at the create_dir_all step, and the
         // file is left as it was.
         return t / "file/sub/x.json";
       },
       "io error: create_dir_all: ", [](const TempDir& t) { EXPECT_EQ(slurp(t / "file"), "x"); }},
      {"tmp is a directory",
       [](const TempDir& t) {
         // d/x.tmp is tmp_path of d/x.json, so the temporary file cannot be created.
         fs::create_directories(t / "d/x.tmp");
         spit(t / "d/x.json", "old");
         return t / "d/x.json";
       },
       "io error: create tmp: Is a directory (os error 21)",
       [](const TempDir& t) { EXPECT_EQ(slurp(t / "d/x.json"), "old"); }},
      {"tmp is a symbolic link",
       [](const TempDir& t) {
         spit(t / "victim", "untouched");
         // A link stands at the temporary name. The expected "Too many levels of symbolic links"
         // error shows it is refused, not followed, so victim stays unchanged.
         fs::create_symlink(t / "victim", t / "x.tmp");
         return t / "x.json";
       },
       "io error: create tmp: Too many levels of symbolic links (os error 40)",
       [](const TempDir& t) {
         EXPECT_EQ(slurp(t / "victim"), "untouched");
         EXPECT_FALSE(fs::exists(t / "x.json"));
       }},
      {"target is a non-empty directory",
       [](const TempDir& t) {
         // Renaming a file over a non-empty directory fails. The expected check shows the
         // temporary file is left in place with the new content.
         spit(t / "x.json/inside", "keep");
         return t / "x.json";
       },
       "io error: rename: ",
       [](const TempDir& t) {
         EXPECT_EQ(slurp(t / "x.json/inside"), "keep");
         EXPECT_EQ(slurp(t / "x.tmp"), "new content");  // left in place
       }},
  };
  for (const auto& row : rows) {
    TempDir t;
    fs::path target = row.setup(t);
    auto r = fsutil::atomic_write(target, "new content");
    ASSERT_FALSE(r) << row.name;
    EXPECT_TRUE(starts_with(r.error().to_string(), row.expected_prefix)) << row.name;
    // Every row must carry the os error number as well as its step label.
    EXPECT_NE(r.error().to_string().find("(os error "), std::string::npos) << row.name;
    row.check(t);
  }
}

TEST(AtomicWrite, WriteFailureIsLabelledAndKeepsTheOldTarget) {
  TempDir t;
  const fs::path target = t / "big.json";
  spit(target, "old");
  // A file-size limit makes the write fail with EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 16 bytes is too few for the 4096-byte content but does not affect the 3-byte old target.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fsutil::atomic_write(target, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The limit and handler were restored before asserting, so a failure cannot leave them in place
  // for later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: write tmp: File too large (os error 27)");
  EXPECT_EQ(slurp(target), "old");
}

TEST(ReadOpt, MissingDamagedAndVerbatim) {
  TempDir t;
  // An absent file is a success holding an empty optional, not an error.
  auto missing = fsutil::read_opt(t / "nope.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // 0xff and 0xfe are not valid UTF-8, and read_opt reports that as a read error.
  spit(t / "bad", std::string("ok\xff\xfe", 4));
  auto bad = fsutil::read_opt(t / "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error().to_string(), "io error: read: "));

  fs::create_directories(t / "dir");
  auto dir = fsutil::read_opt(t / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "io error: read: Is a directory (os error 21)");

  // Surrounding spaces and the newline are kept; read_opt returns the text unchanged.
  spit(t / "text", "  kept as is \n");
  auto text = fsutil::read_opt(t / "text");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "  kept as is \n");
}

TEST(Json, WriteIsCompactInDeclarationOrderWithoutNewline) {
  TempDir t;
  // Fields appear in declaration order with no spaces and no trailing newline. The json member is
  // stored as an escaped string.
  ASSERT_TRUE(fsutil::write_json(t / "r.json", CuratorRec{"k", 7, "{\"a\": 1}"}));
  EXPECT_EQ(slurp(t / "r.json"), R"({"key":"k","created_at":7,"json":"{\"a\": 1}"})");

  // A lone "\xc3" is a cut-off UTF-8 sequence. Serialising fails before any file is opened, so
  // neither the target nor s.tmp appears.
  auto bad = fsutil::write_json(t / "s.json", ClauseRec{1, std::string("\xc3", 1)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error().to_string(), "io error: serialize: "));
  EXPECT_FALSE(fs::exists(t / "s.json"));
  EXPECT_FALSE(fs::exists(t / "s.tmp"));
}

TEST(Json, ReadAcceptsOnlyOneWellFormedRecord) {
  struct Row {
    const char* text;
    std::optional<ClauseRec> expected;  // none: a "parse" failure
  };
  // Accepted forms: an object with fields in any order and extra fields ignored, a two-element
  // array, and UINT64_MAX. Rejected with "parse" are trailing records, empty or blank text,
  // missing fields, negative or fractional numbers, a non-string json, duplicate keys and a
  // three-element array.
  const Row rows[] = {
      {R"({"issued_at":5,"json":"x"})", ClauseRec{5, "x"}},
      {R"( {"json":"x","extra":[1,2],"issued_at":5} )", ClauseRec{5, "x"}},
      {R"([5,"x"])", ClauseRec{5, "x"}},
      {R"({"issued_at":18446744073709551615,"json":""})", ClauseRec{UINT64_MAX, ""}},
      {R"({"issued_at":5,"json":"x"} {"issued_at":6,"json":"y"})", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"issued_at":5})", std::nullopt},
      {R"({"issued_at":-1,"json":"x"})", std::nullopt},
      {R"({"issued_at":1.5,"json":"x"})", std::nullopt},
      {R"({"issued_at":5,"json":{"a":1}})", std::nullopt},
      {R"({"issued_at":5,"issued_at":6,"json":"x"})", std::nullopt},
      {R"([5,"x",1])", std::nullopt},
  };
  TempDir t;
  for (const auto& row : rows) {
    spit(t / "r.json", row.text);
    auto r = fsutil::read_json<ClauseRec>(t / "r.json");
    if (row.expected) {
      ASSERT_TRUE(r) << row.text << ": " << r.error().to_string();
      ASSERT_TRUE(*r) << row.text;
      EXPECT_EQ(**r, *row.expected) << row.text;
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_TRUE(starts_with(r.error().to_string(), "io error: parse: ")) << row.text;
    }
  }
  // An absent file gives success with no record, unlike unparsable content.
  auto none = fsutil::read_json<ClauseRec>(t / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ReplaceFile, PrivateModeFromTheStartAndNoLinkFollowed) {
  TempDir t;
  const fs::path target = t / "state/pair-token.json";
  // A stale temporary file that anyone could read.
  spit(fsutil::side_tmp_path(target), "stale stale stale");
  fs::permissions(fsutil::side_tmp_path(target), fs::perms(0644));
  ASSERT_TRUE(fsutil::replace_file(target, "{\"token\":\"t\"}", {.mode = 0600}));
  EXPECT_EQ(slurp(target), "{\"token\":\"t\"}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(fsutil::side_tmp_path(target)));

  spit(t / "victim", "untouched");
  // With a link at the temporary name, replace_file fails at "create tmp". Neither victim nor the
  // earlier target changes.
  fs::create_symlink(t / "victim", fsutil::side_tmp_path(target));
  auto r = fsutil::replace_file(target, "evil", {.mode = 0600});
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error().to_string(), "io error: create tmp: "));
  EXPECT_EQ(slurp(t / "victim"), "untouched");
  EXPECT_EQ(slurp(target), "{\"token\":\"t\"}");
}

TEST(ReplaceFile, FailedRenameKeepsOrRemovesTheTemporaryFile) {
  for (bool remove : {false, true}) {
    TempDir t;
    spit(t / "x.json/inside", "keep");
    // The target is a non-empty directory so the rename fails. remove_tmp_on_failure alone decides
    // whether x.json.tmp remains.
    auto r = fsutil::replace_file(t / "x.json", "new", {.mode = std::nullopt, .remove_tmp_on_failure = remove});
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().to_string(), "io error: rename: "));
    EXPECT_EQ(fs::exists(t / "x.json.tmp"), !remove);
  }
}

TEST(WriteInPlace, ExactModeAndTruncation) {
  TempDir t;
  const fs::path f = t / "7.usage.json";
  // The third argument is an explicit mode.
  ASSERT_TRUE(fsutil::write_in_place(f, "a long first content", 0600));
  EXPECT_EQ(mode_of(f), 0600u);
  fs::permissions(f, fs::perms(0644));
  // The given mode is applied again after the file was widened to 0644. The shorter content fully
  // replaces the longer one, with no leftover bytes.
  ASSERT_TRUE(fsutil::write_in_place(f, "short", 0600));
  EXPECT_EQ(slurp(f), "short");
  EXPECT_EQ(mode_of(f), 0600u);
  // write_in_place creates no parent directories, so the open fails with ENOENT.
  auto r = fsutil::write_in_place(t / "missing/dir/f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: open: No such file or directory (os error 2)");
}

// Many writers of one target: every write succeeds (none loses its temporary
// file to another writer) and a reader only ever sees one whole content.
TEST(AtomicWriteConcurrency, WritersOfOneTargetNeverMix) {
  TempDir t;
  const fs::path target = t / "shared.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::vector<std::string> contents;
  // Each content has its own length (64 KiB + i * 97) and its own letter, so a torn or interleaved
  // file can never equal any allowed value.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(64 * 1024 + i * 97, char('a' + i)));
  ASSERT_TRUE(fsutil::atomic_write(target, contents[0]));
  const std::set<std::string> allowed(contents.begin(), contents.end());

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  // The target exists from the first write, so a failed or empty read also counts as mixed.
  std::thread reader([&] {
    while (!done) {
      auto r = fsutil::read_opt(target);
      if (!r || !*r || !allowed.contains(**r)) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int n = 0; n < kRounds; ++n)
        if (!fsutil::atomic_write(target, contents[i])) ++failures;
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0);
  // All writers derive the same shared.tmp name; none may fail, and none may leave it behind.
  EXPECT_FALSE(fs::exists(t / "shared.tmp"));
}

// Two targets that differ only in their extension share one temporary file;
// each must still end up with its own content only.
TEST(AtomicWriteConcurrency, TargetsSharingATemporaryFileKeepTheirOwnContent) {
  TempDir t;
  const fs::path a = t / "plan.json";
  // Both names give plan.tmp from tmp_path. Each thread reads back after its own write and counts
  // a mismatch as wrong.
  const fs::path b = t / "plan.txt";
  const std::string for_a(32 * 1024, 'A');
  const std::string for_b(48 * 1024, 'B');
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  auto writer = [&](const fs::path& p, const std::string& c) {
    for (int n = 0; n < 60; ++n) {
      if (!fsutil::atomic_write(p, c)) ++failures;
      auto r = fsutil::read_opt(p);
      if (!r || !*r || **r != c) ++wrong;
    }
  };
  std::thread ta(writer, a, for_a);
  std::thread tb(writer, b, for_b);
  ta.join();
  tb.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(slurp(a), for_a);
  EXPECT_EQ(slurp(b), for_b);
}

// A stamp keeps a file's times as the file system does, whatever the year
// (one count of nanoseconds overflows past 2262), and orders them.
TEST(FileStamp, TimesPastTwentyTwoSixtyTwoStayApartAndInOrder) {
  TempDir t;
  const fs::path f = t / "limits.json";
  spit(f, "{}");
  const struct {
    std::int64_t secs;
    long nanos;
  } times[] = {{4'102'444'800, 0}, {10'413'792'000, 0}, {10'413'792'000, 1}, {10'413'792'001, 0}};
  std::vector<fsutil::FileStamp> stamps;
  for (const auto& at : times) {
    const timespec both[2] = {{at.secs, at.nanos}, {at.secs, at.nanos}};
    // utimensat sets access and modification times together; the stamp must give back the same
    // seconds and nanoseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), both, 0), 0);
    const auto s = fsutil::file_stamp(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mtime_sec, at.secs);
    EXPECT_EQ(s->mtime_nsec, static_cast<std::uint32_t>(at.nanos));
    stamps.push_back(*s);
  }
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_FALSE(stamps[i - 1].same_as(stamps[i])) << i;
    // Each later time must compare greater and not be same_as, including the 1 ns step.
    EXPECT_LT(stamps[i - 1], stamps[i]) << i;
  }
  auto again = fsutil::file_stamp(f);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_as(stamps.back()));
  // Two stamps of unchanged times are same_as and also equal with ==.
  EXPECT_EQ(*again, stamps.back()) << "equal whatever `settled` says";
}

// A file kept under a settled stamp is read again after any change to it;
// a fresh stamp vouches for nothing.
TEST(StampedText, EveryChangeToAKeptFileIsSeen) {
  TempDir t;
  const fs::path f = t / "passwd";
  spit(f, "root:x:0:0::/root:/bin/sh\n");
  // A freshly written file's stamp is not settled.
  EXPECT_FALSE(fsutil::file_stamp(f)->settled) << "just written";
  ::sleep(static_cast<unsigned>(fsutil::kSettleSecs) + 1);
  ASSERT_TRUE(fsutil::file_stamp(f)->settled);
  fsutil::StampedText cache;
  ASSERT_EQ(cache.read(f), "root:x:0:0::/root:/bin/sh\n");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> then;
  };
  const std::vector<Step> steps = {
      {"edited in place, same size", [&] { spit(f, "toor:x:0:0::/root:/bin/sh\n"); }, "toor:x:0:0::/root:/bin/sh\n"},
      {"edited again at once", [&] { spit(f, "abcd:x:0:0::/root:/bin/sh\n"); }, "abcd:x:0:0::/root:/bin/sh\n"},
      {"replaced by a rename", [&] {
         spit(t / "new", "kid:x:4242:4242::/home/kid:/bin/sh\n");
         fs::rename(t / "new", f);
       }, "kid:x:4242:4242::/home/kid:/bin/sh\n"},
      {"removed", [&] { fs::remove(f); }, std::nullopt},
      {"made again", [&] { spit(f, "x\n"); }, "x\n"},
  };
  // Each change is followed by two reads, and both must give the new content or, after removal,
  // nothing.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(cache.read(f), step.then);
    EXPECT_EQ(cache.read(f), step.then) << "asked again";
  }
  // A path never read before is looked up on its own, and an absent one gives nullopt.
  EXPECT_EQ(cache.read(t / "other"), std::nullopt) << "another path is another file";
}

}  // namespace
}  // namespace tavrin::sys
