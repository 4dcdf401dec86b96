// tavrin-pair-invite over a scratch root.

#include <gtest/gtest.h>

#include <regex>

#include "sys_temp_dir.hpp"
#include "tavrind/pairing/pair_token.hpp"
#include "tavrind/helpers/tavrin_pair_invite.hpp"

namespace tavrind::helpers::tavrin_pair_invite {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// Tests the tavrin-pair-invite `main` on a scratch root. Each run reads the device public key
// file, takes random bytes from `paths.urandom`, writes the token file and prints a pairing link.
// `Fixture` puts every path under a temp directory, points `urandom` at the real /dev/urandom, and
// calls `main` with 5000 as the current time while capturing stdout and stderr. `kUpper` is
// `kCode` in capitals; the device key is written in capitals and the link must carry it in
// lowercase.
const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

struct Fixture {
  TempDir tmp;
  Paths paths = Paths::under(tmp.path());
  // The real random device is the default; failure cases swap in a missing or short file after
  // construction.
  Fixture() { paths.urandom = "/dev/urandom"; }
  std::pair<int, std::string> run(std::ostringstream& err) {
    std::ostringstream out;
    // 5000 is the mint time, which is why the success test expects `"minted_at":5000` in the token
    // file.
    const int status = main(paths, 5000, out, err);
    return {status, out.str()};
  }
};

TEST(PairInviteTest, PrintsTheLinkAndKeepsOnlyTheNewestToken) {
  Fixture f;
  spit(f.paths.device_pub, kUpper + "\n");
  std::ostringstream err;
  // Both runs write to the same `err`, so the empty check at the end covers both runs.
  const auto [s1, first] = f.run(err);
  const auto [s2, second] = f.run(err);
  ASSERT_EQ(s1, 0);
  ASSERT_EQ(s2, 0);
  // `regex_match` must match the whole of stdout, so the link, a 32-hex-digit token and one
  // newline are all that may be printed.
  const std::regex link("tavrin://pair\\?m=" + kCode + "&t=([0-9a-f]{32})\n");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, link)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, link)) << second;
  // Each run draws fresh bytes, so two runs give different tokens.
  EXPECT_NE(m1[1].str(), m2[1].str());
  // The file holds only the second token, as compact JSON with no spaces, so the first run's token
  // is gone.
  EXPECT_EQ(slurp(f.paths.token), R"({"token":")" + m2[1].str() + R"(","minted_at":5000})");
  EXPECT_EQ(mode_of(f.paths.token), 0600u);
  // `current` at the mint time itself returns the new token, so the listener side can read what
  // the invite wrote.
  EXPECT_EQ(pairing::pair_token::current(f.paths.token, 5000), m2[1].str());
  EXPECT_TRUE(err.str().empty());
}

TEST(PairInviteTest, FailuresPrintOneLineNothingOnStdoutAndKeepTheOldToken) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string line;
  };
  // A missing key and a 62-digit key (`kCode` without its first two characters) get the same
  // message; a missing random path and a 10-byte random file each get an entropy message.
  const std::vector<Case> cases{
      {"no device key", [](Fixture&) {}, "tavrin-pair-invite: this computer has no device key yet; tavrind writes it "
          "the first time it starts: start tavrind as root, then try again.\n"},
      {"damaged device key", [](Fixture& f) { spit(f.paths.device_pub, kCode.substr(2)); },
       "tavrin-pair-invite: this computer has no device key yet; tavrind writes it the first time it starts: start "
           "tavrind as root, then try again.\n"},
      {"no random device",
       [](Fixture& f) {
         spit(f.paths.device_pub, kCode);
         f.paths.urandom = f.tmp / "no-such-device";
       },
       "tavrin-pair-invite: no entropy available: it does not exist\n"},
      {"short random device",
       [](Fixture& f) {
         spit(f.paths.device_pub, kCode);
         // A 32-hex-digit token needs 16 bytes, and this file holds only 10.
         spit(f.tmp / "short", "0123456789");
         f.paths.urandom = f.tmp / "short";
       },
       "tavrin-pair-invite: no entropy available: the disk could not be read or written\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Written before `setup` runs, so each case can check that a failure leaves the existing token
    // file as it was.
    spit(f.paths.token, "old");
    c.setup(f);
    std::ostringstream err;
    const auto [status, out] = f.run(err);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(err.str(), c.line) << c.name;
    EXPECT_EQ(slurp(f.paths.token), "old") << c.name;
  }
}

TEST(PairInviteTest, AnUnwritableTokenPlaceIsTheCouldNotMintLine) {
  Fixture f;
  spit(f.paths.device_pub, kCode);
  // A file where the token's directory should be: the one failure that
  // holds for root as well as for an ordinary user.
  spit(f.tmp / "blocker", "");
  // The token's parent path is a regular file, so the token can be neither placed nor written.
  f.paths.token = f.tmp / "blocker/pair-token.json";
  std::ostringstream err;
  const auto [status, out] = f.run(err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  // Only the prefix is checked, because the rest of the line carries the system's reason.
  EXPECT_TRUE(err.str().starts_with("tavrin-pair-invite: could not mint a pairing token: ")) << err.str();
}

}  // namespace
}  // namespace tavrind::helpers::tavrin_pair_invite
