// The pair-token file on a scratch root.

#include <gtest/gtest.h>

#include <array>

#include "sys_temp_dir.hpp"
#include "tavrind/pairing/pair_token.hpp"

namespace tavrind::pairing::pair_token {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// Tests `pair_token`'s `mint`, `current` and `consume` on a scratch root. `mint` writes compact
// JSON holding the hex token and `minted_at`, with mode 0600, and leaves no `.tmp` file behind.
// `current` gives the token only while `now` is less than 600 s past `minted_at`. `consume`
// removes the file, and it also succeeds when the file is already gone. `kToken` is each byte of
// `kBytes` as two lowercase hex digits: 0x00 gives "00", 0xab gives "ab" and 10 gives "0a".
constexpr std::array<std::uint8_t, 16> kBytes{0x00, 0x01, 0xab, 0xff, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string kToken = "0001abff0405060708090a0b0c0d0e0f";

TEST(PairTokenTest, MintWritesAPrivateCompactRecordAndReplacesTheOldOne) {
  TempDir tmp;
  // The var/lib/tavrin directories do not exist yet, and `mint` still succeeds.
  const auto path = tmp / "var/lib/tavrin/pair-token.json";
  std::array<std::uint8_t, 16> other{};
  // All-zero bytes give 32 '0' digits; the second mint then replaces that record.
  ASSERT_EQ(mint(path, 1000, other), std::string(32, '0'));
  ASSERT_EQ(mint(path, 2000, kBytes), kToken);
  EXPECT_EQ(slurp(path), R"({"token":")" + kToken + R"(","minted_at":2000})");
  EXPECT_EQ(mode_of(path), 0600u);
  // No leftover `.tmp` file, so the record is not written in place.
  EXPECT_FALSE(fs::exists(tmp / "var/lib/tavrin/pair-token.json.tmp"));
  EXPECT_EQ(current(path, 2000), kToken);
}

TEST(PairTokenTest, CurrentForSixHundredSeconds) {
  TempDir tmp;
  const auto path = tmp / "t.json";
  ASSERT_TRUE(mint(path, 10'000, kBytes));
  struct Case {
    std::uint64_t now;
    bool current;
  } cases[] = {{10'000, true}, {10'599, true}, {10'600, false}, {99'999, false}, {5, true}};
  for (const auto& c : cases) EXPECT_EQ(current(path, c.now).has_value(), c.current) << c.now;
}

TEST(PairTokenTest, WhatTheFileMayHold) {
  TempDir tmp;
  const auto path = tmp / "t.json";
  // The token member alone, without braces, so each case can place it differently.
  const std::string tok = R"("token":")" + kToken + R"(")";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"{" + tok + R"(,"minted_at":100,"extra":[1]})", true},
      {R"({"minted_at":100,)" + tok + "}", true},
      {"{\n  " + tok + ",\n  \"minted_at\": 100\n}\n", true},
      {"{" + tok + "}", false},
      {"{" + tok + R"(,"minted_at":-1})", false},
      {"{" + tok + R"(,"minted_at":1.5})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    EXPECT_EQ(current(path, 200).has_value(), c.reads) << c.text;
  }
  fs::remove(path);
  // A missing file reads as no token.
  EXPECT_FALSE(current(path, 200));
}

TEST(PairTokenTest, ConsumeTwiceSucceeds) {
  TempDir tmp;
  const auto path = tmp / "t.json";
  ASSERT_TRUE(mint(path, 1, kBytes));
  EXPECT_TRUE(consume(path));
  EXPECT_FALSE(fs::exists(path));
  // A second `consume` on a missing file still succeeds.
  EXPECT_TRUE(consume(path));
}

}  // namespace
}  // namespace tavrind::pairing::pair_token
