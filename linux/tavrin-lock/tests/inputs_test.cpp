/*
 * Tests the parsing of the panel's startup inputs: title and detail chosen from variables,
 * arguments and defaults; extra-line splitting; the unlock challenge and code; the managed uid;
 * on/off switches; and the UTF-8, quoting and error-text helpers. env_of builds an EnvLookup from
 * a fixed map, so most tests never touch the process environment.
 * ExpectedCodeLeavesTheEnvironmentOnceRead is the one test that sets real variables, and it leaves
 * none of them set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tavrin/lock/inputs.hpp"
#include "tavrin/lock/text.hpp"

namespace tavrin::lock {
namespace {

// The map is moved into the lambda so the lookup outlives the caller's map. A missing name gives
// nullopt while an empty value gives an empty string, which the ask_permission checks tell apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using Args = std::vector<std::optional<std::string>>;

TEST(StartupText, TitleAndDetailFallBackThroughVariableArgumentDefault) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Args args;
    std::string title, detail;
  };
  // A variable that is blank after trimming counts as unset yet still blocks its argument, while a
  // blank argument falls to the default. Unicode spaces such as U+00A0 and U+3000 count as blank.
  // A non-blank value is kept untrimmed.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, std::string(kDefaultTitle), std::string(kDefaultDetail)},
      {"blank variable hides the argument", {{"TAVRIN_LOCK_TITLE", "   "}}, {"Word"},
       std::string(kDefaultTitle), std::string(kDefaultDetail)},
      {"argument, blank second argument", {}, {"Word", "  "}, "Word", std::string(kDefaultDetail)},
      {"variables win over arguments", {{"TAVRIN_LOCK_TITLE", "T"}, {"TAVRIN_LOCK_DETAIL", "D"}}, {"a", "b"}, "T",
       "D"},
      {"kept untrimmed", {{"TAVRIN_LOCK_TITLE", "  Done  "}}, {}, "  Done  ", std::string(kDefaultDetail)},
      {"non-UTF-8 argument is absent", {}, {std::nullopt, "Detail"}, std::string(kDefaultTitle), "Detail"},
      {"no-break space is white space", {{"TAVRIN_LOCK_DETAIL", "\u00a0\u3000"}}, {"x", "y"}, "x",
       std::string(kDefaultDetail)},
  };
  // Every case expects lines to stay empty, since startup_text is given no extra-line input here.
  for (const auto& c : cases) {
    const LockText t = startup_text(env_of(c.env), c.args);
    EXPECT_EQ(t.title, c.title) << c.what;
    EXPECT_EQ(t.detail, c.detail) << c.what;
    EXPECT_TRUE(t.lines.empty()) << c.what;
  }
}

TEST(StartupText, ExtraLinesSplitTrimDropAndCapAtSeven) {
  using V = std::vector<std::string>;
  // CRLF ends a line and each line is trimmed, while a lone CR inside a line is kept as text.
  EXPECT_EQ(extra_lines("first\n\n  middle word \r\nlast"), (V{"first", "middle word", "last"}));
  EXPECT_EQ(extra_lines("a\r\n\r\n \t \nb\n"), (V{"a", "b"}));
  EXPECT_EQ(extra_lines("keep\rcr"), (V{"keep\rcr"}));
  // Only the first seven non-empty lines survive, so ten lines give 1 through 7.
  EXPECT_EQ(extra_lines("1\n2\n3\n4\n5\n6\n7\n8\n9\n10"), (V{"1", "2", "3", "4", "5", "6", "7"}));
  // Empty lines do not count against the seven.
  EXPECT_EQ(extra_lines("\n\n1\n\n2\n3\n4\n5\n6\n\n7\n8"), (V{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_TRUE(extra_lines("").empty());
}

TEST(UnlockStateInput, NeedsANonBlankChallengeAndExactlyEightDigits) {
  struct Case {
    std::optional<std::string> challenge, expect;
    bool valid;
  };
  // The code must be exactly eight ASCII digits with no blanks or newline around it. A full-width
  // digit fails even though Unicode calls it a digit. The challenge only has to be non-blank.
  const std::vector<Case> cases = {
      {"K7QX", "12345678", true},     {"K7QX", "00000000", true},      {"K7QX", "1234567", false},
      {"K7QX", "123456789", false},   {"K7QX", "1234a678", false},     {"K7QX", "12345678 ", false},
      {"K7QX", " 12345678", false},   {"K7QX", "12345678\n", false},   {"K7QX", std::nullopt, false},
      {"   ", "12345678", false},     {std::nullopt, "12345678", false}, {"K7QX", "１2345678", false},
  };
  for (const auto& c : cases) {
    auto st = UnlockState::from_values(c.challenge, c.expect);
    EXPECT_EQ(st.has_value(), c.valid) << c.challenge.value_or("<unset>") << " / " << c.expect.value_or("<unset>");
  }
  auto st = UnlockState::from_values("  AB12  ", "00000000");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->challenge, "  AB12  ");
  // expect is read through data() with an explicit length of eight, so the check assumes no
  // terminator. The challenge, by contrast, is stored untrimmed.
  EXPECT_EQ(std::string(st->expect.data(), 8), "00000000");
  EXPECT_TRUE(st->entered.empty());
  // A fresh state has no digits entered, a default rate limit, nothing showing and status 0.
  EXPECT_EQ(st->rate, RateLimit{});
  EXPECT_FALSE(st->showing);
  EXPECT_EQ(st->status, 0);
}

TEST(UnlockStateInput, ExpectedCodeLeavesTheEnvironmentOnceRead) {
  ::setenv("TAVRIN_LOCK_CHALLENGE", "K7QX", 1);
  ::setenv("TAVRIN_LOCK_UNLOCK_EXPECT", "31415926", 1);
  auto st = UnlockState::from_env();
  // from_env removes the expected code from the environment once read, so it cannot be read from
  // there again.
  EXPECT_EQ(std::getenv("TAVRIN_LOCK_UNLOCK_EXPECT"), nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(std::string(st->expect.data(), 8), "31415926");
  // An invalid code is dropped from the environment as well.
  ::setenv("TAVRIN_LOCK_UNLOCK_EXPECT", "3141", 1);
  // The invalid code is removed as well, and the challenge is unset at the end so the other tests
  // see neither variable.
  EXPECT_FALSE(UnlockState::from_env());
  EXPECT_EQ(std::getenv("TAVRIN_LOCK_UNLOCK_EXPECT"), nullptr);
  ::unsetenv("TAVRIN_LOCK_CHALLENGE");
}

TEST(ManagedUid, DecimalWithBlanksAndOnePlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> uid;
  };
  // Blanks around the number and one leading plus are accepted. A minus, inner blanks, a doubled
  // plus, an empty text and anything above 4294967295 are rejected, including values too long for
  // 64 bits.
  const std::vector<Case> cases = {
      {" 1000 ", 1000u}, {"+1000", 1000u},        {"0", 0u},          {"4294967295", 4294967295u},
      {"-1000", std::nullopt}, {"1000a", std::nullopt}, {"4294967296", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt},     {"++1", std::nullopt}, {"10 00", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid(c.text), c.uid) << '"' << c.text << '"';
  EXPECT_EQ(managed_uid_from_env(env_of({})), std::nullopt);
  // A tab and a newline count as blanks around the number.
  EXPECT_EQ(managed_uid_from_env(env_of({{"TAVRIN_LOCK_UID", "\t42\n"}})), 42u);
}

TEST(Switches, OnlyASingleOneIsOnAndAskNeedsAUser) {
  // Only the exact text 1 turns a switch on. Blanks around it, 11, words such as true, and the
  // empty string all leave it off.
  for (const char* v : {"true", "yes", " 1", "1 ", "11", "", "0"}) {
    EXPECT_FALSE(env_on(env_of({{"TAVRIN_LOCK_DRYRUN", v}}), "TAVRIN_LOCK_DRYRUN")) << v;
  }
  EXPECT_TRUE(env_on(env_of({{"TAVRIN_LOCK_DRYRUN", "1"}}), "TAVRIN_LOCK_DRYRUN"));
  // Asking needs CAN_ASK set to exactly 1 and TAVRIN_LOCK_USER present, where even an empty user
  // name is enough.
  EXPECT_FALSE(ask_permission(env_of({{"TAVRIN_LOCK_CAN_ASK", "1"}})));
  EXPECT_TRUE(ask_permission(env_of({{"TAVRIN_LOCK_CAN_ASK", "1"}, {"TAVRIN_LOCK_USER", ""}})));
  EXPECT_FALSE(ask_permission(env_of({{"TAVRIN_LOCK_CAN_ASK", "yes"}, {"TAVRIN_LOCK_USER", "kid"}})));
}

TEST(TextHelpers, Utf8AndQuoting) {
  EXPECT_TRUE(utf8_valid("Time's up — ok ‘x’ 🦄"));
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8_valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(utf8_valid("abc\xE2\x80"));       // cut short
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  const std::vector<std::string> list = {"systemctl", "poweroff"};
  EXPECT_EQ(debug_list(list), "[\"systemctl\", \"poweroff\"]");
  // Expects the C library's English message for error 2, so the result depends on the library's
  // message text.
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrin::lock
