/*
 * Tests for the exec guard's checks of a file a child asks to run and the plan built for approving
 * it. Most tests feed validate_exec_candidate a TableProbe, whose tables answer the kind and
 * read-access questions and whose inspect reports a fixed digest and size, so the refusal order
 * and the rebuilt request can be checked exactly. The RealProbe fixture runs as root and builds a
 * home owned by kUid, then drives RealProbeExec against real files, links, a fifo and a link race.
 * Credentials are parsed from passwd and group text.
 */
#include "tavrind/policy/exec_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <thread>
#include <string>

#include "link_flipper.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/crypto/crypto.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/exec_allow.hpp"

namespace tavrind::policy::exec_guard {
namespace {

namespace fs = std::filesystem;
using tavrin::sys::testing::TempDir;
using tavrin::sys::testing::spit;

// Answers from a table; records what was asked.
class TableProbe final : public ProbeExec {
 public:
  // Paths absent from this table answer Unexaminable, which the guard reports as NotRegular, as
  // the "/home/kid/missing" case shows.
  std::map<std::string, FileKind> kinds;
  // A path absent here, such as "/home/kid/secret", counts as unreadable.
  std::map<std::string, bool> readable;
  // Each question is recorded as "kind <path>" or "read <path>", so the test can check the order
  // of the calls.
  std::vector<std::string> asked;
  bool can_read_as_uid(const std::string& p, std::uint32_t) override {
    asked.push_back("read " + p);
    auto it = readable.find(p);
    return it != readable.end() && it->second;
  }
  FileKind file_kind(const std::string& p) override {
    asked.push_back("kind " + p);
    auto it = kinds.find(p);
    return it == kinds.end() ? FileKind::Unexaminable : it->second;
  }
  // Every inspection reports the same 64-character digest and size 7; ExecAllowPlan expects
  // exactly these in the rebuilt params.
  tavrin::sys::SysResult<tavrin::sys::effects::Inspection> inspect(const std::string&) override {
    return tavrin::sys::effects::Inspection{std::string(64, 'a'), 7};
  }
};

// Each case lists the first refusal that applies: the '..' check comes before the home check,
// which comes before the file-kind and read-access checks.
TEST(ValidateExecCandidate, RefusesInOrder) {
  TableProbe probe;
  // "/home/kid/" is listed as a Directory so that a path with a trailing slash passes the home
  // check and then fails as NotRegular.
  probe.kinds = {{"/home/kid/run", FileKind::Regular}, {"/home/kid/a..b/run", FileKind::Regular},
                 {"/home/kid/", FileKind::Directory}, {"/home/kid/link", FileKind::Symlink},
                 {"/home/kid/secret", FileKind::Regular}, {"/home/kid/fifo", FileKind::Fifo}};
  probe.readable = {{"/home/kid/run", true}, {"/home/kid/a..b/run", true}, {"/home/kid/link", true},
                    {"/home/kid/fifo", true}};
  struct Case {
    const char* path;
    const char* home;
    std::optional<ExecRejection> want;
  } cases[] = {
      {"/home/kid/../etc/passwd", "/home/kid", ExecRejection::DotDot},
      {"/home/kid/..", "/home/kid", ExecRejection::DotDot},
      {"/home/kid/a..b/run", "/home/kid", std::nullopt},
      {"/home/kid/run", "/home/kid/", std::nullopt},
      {"/home/kid/run", "/home/kid", std::nullopt},
      {"/home/kidnapped/run", "/home/kid", ExecRejection::OutsideHome},
      {"/home/kid", "/home/kid", ExecRejection::OutsideHome},
      {"Downloads/run", "/home/kid", ExecRejection::OutsideHome},
      {"/HOME/kid/run", "/home/kid", ExecRejection::OutsideHome},
      {"/home/kid/", "/home/kid", ExecRejection::NotRegular},
      {"/home/kid/link", "/home/kid", ExecRejection::NotRegular},
      {"/home/kid/missing", "/home/kid", ExecRejection::NotRegular},
      {"/home/kid/fifo", "/home/kid", ExecRejection::NotRegular},
      {"/home/kid/secret", "/home/kid", ExecRejection::NoReadAccess},
  };
  // A rejection must match the expected one exactly; an accepted case only needs a truthy result.
  for (const auto& c : cases) {
    auto r = validate_exec_candidate(c.path, c.home, 1000, probe);
    if (c.want) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }
  // The kind is asked before the access.
  probe.asked.clear();
  (void)validate_exec_candidate("/home/kid/secret", "/home/kid", 1000, probe);
  EXPECT_EQ(probe.asked, (std::vector<std::string>{"kind /home/kid/secret", "read /home/kid/secret"}));
}

TEST(ValidateExecCandidate, Texts) {
  EXPECT_EQ(rejection_text(ExecRejection::DotDot), "the path contains '..'");
  EXPECT_EQ(rejection_text(ExecRejection::OutsideHome), "the file is outside your home folder");
  EXPECT_EQ(rejection_text(ExecRejection::NoReadAccess), "you don't have read access to that file");
  EXPECT_EQ(rejection_text(ExecRejection::NotRegular), "that isn't a regular file");
}

// The name is the last path component up to its first dot, with symbols dropped and spaces
// trimmed. It falls back to "app" when nothing is left, and it is cut to at most 128 bytes at a
// character boundary.
TEST(SanitizeName, Table) {
  const std::string a200(200, 'a');
  std::string e64;  // 64 two-byte letters: 128 bytes
  // With one more 'x' in front, 64 of these would make 129 bytes; the cut keeps "x" plus 63
  // letters, which is 127 bytes, since a 128th byte would split a letter.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/kid/Games/My Game!.x86_64", "My Game"},
      {"/home/kid/--run--.sh", "--run--"},
      {"/home/kid/ spaced .bin", "spaced"},
      {"/home/kid/.hidden", "app"},
      {"/home/kid/dir/", "app"},
      {"/home/kid/game.tar.gz", "game"},
      {"plain", "plain"},
      {"/home/kid/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.AppImage", "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9"},
      {"/home/kid/" + a200, std::string(128, 'a')},
      // 128 bytes at most, cut between characters
      {"/home/kid/" + e64 + "\xC3\xA9", e64},
      {"/home/kid/x" + e64, "x" + e64.substr(0, 126)},
      {"/home/kid/\xE6\xB8\xB8\xE6\x88\xB2", "\xE6\xB8\xB8\xE6\x88\xB2"},
      // numbers of every kind stay; signs and symbols go
      {"/home/kid/Level².x86_64", "Level²"},
      {"/home/kid/Part½ game.bin", "Part½ game"},
      {"/home/kid/Race①.AppImage", "Race①"},
      {"/home/kid/Ⅻ ٣ Kings", "Ⅻ ٣ Kings"},
      {"/home/kid/खेल.sh", "खेल"},  // a vowel sign is alphabetic, though no letter
      {"/home/kid/Cash€✓😀 Run", "Cash Run"},
      // letters of Unicode 15 that the C library's older tables do not know
      {"/home/kid/\U0001123F\U00011F04 \U00031350.bin", "\U0001123F\U00011F04 \U00031350"},
      {"/home/kid/d\U0001DF25 \U0001E030\u0C95\u0CF3", "d\U0001DF25 \U0001E030\u0C95\u0CF3"},
      {"/home/kid/Quest\U00010EFD\U00011B00", "Quest"},  // a mark and a sign of Unicode 15
  };
  for (const auto& c : cases) {
    const auto got = policy::exec_allow::sanitize_name_from_path(c.path);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_LE(got.size(), 128u);
    // Every result, the "app" fallback included, must also pass the display-name check that is
    // applied elsewhere.
    EXPECT_TRUE(tavrin::sys::effects::validate_display_name(got)) << got;
  }
}

TEST(ExecAllowPlan, RebuildsParamsFromTheFile) {
  TableProbe probe;
  probe.kinds = {{"/home/kid/Game.bin", FileKind::Regular}};
  probe.readable = {{"/home/kid/Game.bin", true}};
  // The request's name, sha256, size and origin are all ignored: the plan keeps only the path and
  // derives the rest from the file.
  auto params = tavrin::primitives::json::parse_value(
                    R"({"path":"/home/kid/Game.bin","name":"evil","sha256":"00","size":1,"origin":"x"})")
                    .value();
  auto r = policy::exec_allow::plan_exec_allow(params, "/home/kid", 1000, probe);
  ASSERT_TRUE(r) << r.error();
  // The name comes from the path ("Game") rather than from "evil", and the digest and size come
  // from the probe's inspect. The origin is dropped.
  EXPECT_EQ(tavrin::primitives::json::dump(r->params),
            R"({"name":"Game","sha256":")" + std::string(64, 'a') + R"(","size":7})");
  EXPECT_EQ(r->source_path, "/home/kid/Game.bin");

  // An empty object, a path that is not a string, an array and a bare string all fail with the
  // same message.
  for (const char* bad : {R"({})", R"({"path":5})", R"([1])", R"("x")"}) {
    auto b = policy::exec_allow::plan_exec_allow(tavrin::primitives::json::parse_value(bad).value(), "/home/kid", 1000, probe);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), "no file path in the exec.allow request");
  }
  auto out = policy::exec_allow::plan_exec_allow(tavrin::primitives::json::parse_value(R"({"path":"/etc/shadow"})").value(),
                                         "/home/kid", 1000, probe);
  ASSERT_FALSE(out);
  // A rejection from validation is reported with its rejection_text after a fixed prefix.
  EXPECT_EQ(out.error(), "can't approve this file: the file is outside your home folder");
}

// The real probe opens as another user: needs root.
class RealProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real probe opens files with another user's rights, which only root can take on.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir.path().c_str(), 0755);
    home = dir.path() / "home";
    fs::create_directories(home / "sub");
    ASSERT_EQ(::chown(home.c_str(), kUid, kUid), 0);
    ::chmod(home.c_str(), 0755);
  }
  // Writes the file, then sets its owner and mode, so each case controls who may read it.
  std::string file(const std::string& name, const std::string& body, mode_t mode, uid_t owner) {
    const fs::path p = home / name;
    spit(p, body);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  static constexpr std::uint32_t kUid = 54321;
  TempDir dir;
  fs::path home;
  Credentials who{kUid, kUid, {}};
};

TEST_F(RealProbe, AnswersFromOneOpenAsTheCaller) {
  const auto mine = file("game", "hello", 0644, kUid);
  const auto secret = file("secret", "root only", 0600, 0);
  const auto group_file = file("shared", "group", 0640, 0);
  // The group file can be read only through group 4242, so access depends on the supplementary
  // groups in Credentials.
  ASSERT_EQ(::chown(group_file.c_str(), 0, 4242), 0);
  ::symlink(mine.c_str(), (home / "link").c_str());
  ::symlink((home / "sub").c_str(), (home / "sublink").c_str());
  file("sub/inner", "x", 0644, kUid);
  ::mkfifo((home / "fifo").c_str(), 0666);

  struct Case {
    std::string path;
    Credentials who;
    // Symlinks, whether to a file or through a linked directory, are refused as NotRegular even
    // when their target is readable. Doubled slashes inside home are accepted.
    std::optional<ExecRejection> want;
  } cases[] = {
      {mine, who, std::nullopt},
      {secret, who, ExecRejection::NoReadAccess},
      {group_file, who, ExecRejection::NoReadAccess},
      {group_file, Credentials{kUid, kUid, {4242}}, std::nullopt},
      {(home / "link").string(), who, ExecRejection::NotRegular},
      {(home / "sublink/inner").string(), who, ExecRejection::NotRegular},
      {(home / "sub").string(), who, ExecRejection::NotRegular},
      {(home / "fifo").string(), who, ExecRejection::NotRegular},
      {(home / "missing").string(), who, ExecRejection::NotRegular},
      {home.string() + "/", who, ExecRejection::NotRegular},
      {home.string() + "//sub//inner", who, std::nullopt},
  };
  for (const auto& c : cases) {
    RealProbeExec probe(home.string(), c.who);
    auto r = validate_exec_candidate(c.path, home.string(), kUid, probe);
    if (c.want) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }

  RealProbeExec probe(home.string(), who);
  ASSERT_TRUE(validate_exec_candidate(mine, home.string(), kUid, probe));
  // The digest must be the SHA-256 of "hello" and the size 5.
  auto seen = probe.inspect(mine);
  ASSERT_TRUE(seen);
  const auto digest = tavrin::crypto::sha256(std::string_view("hello"));
  EXPECT_EQ(seen->hash, tavrin::sys::fsutil::hex_bytes(std::span<const std::uint8_t>(digest.data(), digest.size())));
  EXPECT_EQ(seen->size, 5u);
  // The answer stays with the descriptor: replacing the path afterwards
  // changes nothing.
  fs::remove(mine);
  ::symlink(secret.c_str(), mine.c_str());
  // After the path is swapped for a link to the root-only file, the size is still 5: inspect
  // answers from what validation opened, not from the path again.
  auto again = probe.inspect(mine);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, 5u);
  // This thread's rights were never touched.
  EXPECT_EQ(::access(secret.c_str(), R_OK), 0);
}

TEST_F(RealProbe, LinkRaceNeverYieldsTheRootOnlyFile) {
  const std::string mine = "child bytes", theirs = "root secret";
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault / "d");
  spit(vault / "d" / "run", theirs);
  spit(vault / "f", theirs);
  ::chmod((vault / "d" / "run").c_str(), 0600);
  ::chmod((vault / "f").c_str(), 0600);
  file("d/run", mine, 0644, kUid);
  file("f", mine, 0644, kUid);
  const fs::path d = home / "d", f = home / "f";
  // The flipper is held in an optional so reset() can stop it before the count is checked, while
  // the temporary directory still exists.
  std::optional<testing::LinkFlipper> flipper;
  flipper.emplace(home, vault, "d", "f");
  const auto digest = tavrin::crypto::sha256(std::string_view(mine));
  const std::string want = tavrin::sys::fsutil::hex_bytes(std::span<const std::uint8_t>(digest.data(), digest.size()));
  int accepted = 0;
  // Odd rounds try a file under a directory and even rounds try a file directly in home, so both a
  // swapped directory and a swapped file are raced. Any accepted path must hash to the child's
  // bytes, never to the vault's.
  for (int i = 0; i < 400; ++i) {
    const std::string path = (i % 2 ? d / "run" : f).string();
    RealProbeExec probe(home.string(), who);
    if (!validate_exec_candidate(path, home.string(), kUid, probe)) continue;
    auto seen = probe.inspect(path);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->hash, want);
    ++accepted;
  }
  flipper.reset();
  // At least one acceptance shows that the race did not simply make every check fail.
  EXPECT_GT(accepted, 0);
}

TEST(Credentials, FromPasswdAndGroup) {
  const std::string passwd = "root:x:0:0::/root:/bin/sh\nkid:x:1000:1000::/home/kid:/bin/sh\n";
  // Supplementary groups are those whose member list names the user: video (44) and play (77),
  // where the spaces around " kid " are ignored. The user's own group has no members listed and
  // audio names only another user, so neither is included.
  const std::string group = "kid:x:1000:\nvideo:x:44:kid,other\naudio:x:29:other\nplay:x:77: kid \n";
  // The gid comes from the passwd line; uid 1001 has no passwd entry, so no credentials are
  // returned.
  auto c = credentials_for(passwd, group, 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gid, 1000u);
  EXPECT_EQ(c->groups, (std::vector<std::uint32_t>{44, 77}));
  EXPECT_FALSE(credentials_for(passwd, group, 1001));
}

}  // namespace
}  // namespace tavrind::policy::exec_guard
