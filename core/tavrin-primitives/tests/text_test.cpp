/*
 * Checks the text helpers and the saturating arithmetic with GoogleTest cases. Each test calls
 * free functions of `text` or `sat` and compares the result with a literal expected value. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "tavrin/primitives/sat.hpp"
#include "tavrin/primitives/text.hpp"

using namespace tavrin::primitives;

namespace {

// Each maximal subpart of ill-formed input becomes one replacement: F1 80 80 gives one, E1 80 one,
// C2 one, and the lone 80, 80 and BF give one each, so the expected string holds seven
// replacements among a, b, c and d.
TEST(Text, LossyUtf8MaximalSubparts) {
  // Unicode's own example (Table 3-8): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
  const std::string in = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  // U+FFFD, the replacement character, encoded as UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(text::from_utf8_lossy(in), "a" + r + r + r + "b" + r + "c" + r + r + "d");
  // Surrogates and overlong forms: each byte its own subpart.
  EXPECT_EQ(text::from_utf8_lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(text::from_utf8_lossy("\xC0\xAF"), r + r);
  // C0 can never begin a sequence, and F4 90 would lie above U+10FFFF, so every byte of these is
  // replaced on its own.
  EXPECT_EQ(text::from_utf8_lossy("\xF4\x90\x80\x80"), r + r + r + r);
  // Well-formed two-byte and four-byte sequences pass through unchanged.
  EXPECT_EQ(text::from_utf8_lossy("h\xC3\xA9\xF0\x9F\xA6\x84"), "h\xC3\xA9\xF0\x9F\xA6\x84");
  EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\xA6\x84"));
  // A four-byte sequence cut after its third byte is invalid.
  EXPECT_FALSE(text::is_valid_utf8("\xF0\x9F\xA6"));
}

TEST(Text, TrimUnicodeWhiteSpace) {
  // Both ends lose ASCII white space along with U+00A0, U+3000 and U+2028, while the space inside
  // "x y" stays.
  EXPECT_EQ(text::trim(" \t\n\v\f\r x y \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "x y");
  // U+0085 and U+200A count as white space too.
  EXPECT_EQ(text::trim("\xC2\x85" "a" "\xE2\x80\x8A"), "a");
  // Zero-width space is not White_Space.
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
  // Input made only of white space trims to empty.
  EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, DebugQuoteAndOsError) {
  EXPECT_EQ(text::debug_quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(text::debug_quote(std::string("x\0y\x1b", 4)), "\"x\\0y\\u{1b}\"");
  EXPECT_EQ(text::debug_optional(std::string("grp")), "Some(\"grp\")");
  EXPECT_EQ(text::debug_optional(std::nullopt), "None");
  std::vector<std::string> argv{"systemctl", "poweroff"};
  EXPECT_EQ(text::debug_list(argv), "[\"systemctl\", \"poweroff\"]");
  // The expected text is the system message for errno 2 followed by " (os error N)".
  EXPECT_EQ(text::os_error(2), "No such file or directory (os error 2)");
}

// What reaches a parent names a full or read-only disk in words, with no
// number; text that only looks like an error is kept as it is.
TEST(Text, OsErrorsInPlainWords) {
  // Only a message that matches its code and is followed by a closed "(os error N)" is rewritten,
  // and every such occurrence in the string is rewritten; a mismatched message, a missing
  // parenthesis or empty input is kept as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"io error: write: " + text::os_error(ENOSPC), "io error: write: the disk is full"},
      {"rename: " + text::os_error(EROFS) + ", and open: " + text::os_error(EACCES),
       "rename: the disk is read-only, and open: permission was refused"},
      {"create tmp: " + text::os_error(EMLINK), "create tmp: too many links"},
      {"a name (os error 28)", "a name (os error 28)"},
      {"No space left on device (os error 2)", "No space left on device (os error 2)"},
      {"cut (os error 28", "cut (os error 28"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::plain_os_words(in), out) << in;
}

TEST(Text, UnicodeLowerCase) {
  // Lowering covers Latin letters with diacritics, Greek and Cyrillic, not only ASCII.
  EXPECT_EQ(text::unicode_lower("Zebra ÄÖÜ ÉCOLE Σ Ж"), "zebra äöü école σ ж");
  EXPECT_EQ(text::unicode_lower("already lower 123 ✓"), "already lower 123 ✓");
  // The invalid byte FF comes out as U+FFFD, so input is decoded lossily before it is lowered.
  EXPECT_EQ(text::unicode_lower("A\xff" "B"), "a\xEF\xBF\xBD" "b");
}

// Rows accept every letter and number category and alphabetic marks, and reject other marks,
// punctuation, symbols and spaces; the Unicode 15 rows pass only if is_alphanumeric has tables at
// least that new.
TEST(Text, LettersAndNumbersOfAnyScript) {
  struct Case {
    char32_t c;
    bool want;
    const char* what;
  } cases[] = {
      {U'a', true, "ASCII letter"},         {U'Z', true, "ASCII capital"},
      {U'7', true, "ASCII digit"},          {U'_', false, "underscore"},
      {U' ', false, "space"},               {U'\0', false, "NUL"},
      {U'Ü', true, "Latin letter"},         {U'ж', true, "Cyrillic letter"},
      {U'א', true, "Hebrew letter"},        {U'漢', true, "ideograph"},
      {U'ª', true, "ordinal indicator (Lo)"},
      {U'٣', true, "Arabic-Indic digit (Nd)"},
      {U'Ⅷ', true, "Roman numeral (Nl)"},  {U'〇', true, "ideographic zero (Nl)"},
      {U'²', true, "superscript two (No)"}, {U'½', true, "vulgar fraction (No)"},
      {U'①', true, "circled digit (No)"},  {U'⁰', true, "superscript zero (No)"},
      {U'\U00010107', true, "Aegean number (No, beyond the BMP)"},
      {U'ा', true, "Devanagari vowel sign (alphabetic mark)"},
      {U'\u0301', false, "combining acute accent"},
      {U'!', false, "punctuation"},         {U'€', false, "currency sign"},
      {U'✓', false, "symbol"},              {U'\U0001F600', false, "emoji"},
      {U'\u00A0', false, "no-break space"},
      // Unicode 15, which the C library's older tables do not know yet
      {U'\U0001123F', true, "Khojki letter qa (Lo)"},
      {U'\U00011F04', true, "Kawi letter a (Lo)"},
      {U'\U00031350', true, "CJK ideograph, extension H (Lo, a block given by its ends)"},
      {U'\U0001DF25', true, "Latin small letter d with mid-height left hook (Ll)"},
      {U'\U0001E030', true, "modifier letter Cyrillic small a (Lm)"},
      {U'\u0CF3', true, "Kannada sign (alphabetic mark)"},
      {U'\U00010EFD', false, "Arabic small low word sakta (a mark, not alphabetic)"},
      {U'\U00011B00', false, "Devanagari head mark (punctuation)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::is_alphanumeric(c.c), c.want) << c.what << " U+" << std::hex << static_cast<unsigned>(c.c);
}

TEST(Text, SplitLinesAndNumbers) {
  // CRLF and LF both end a line, and an empty middle line is kept.
  EXPECT_EQ(text::split_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(text::parse_u64("18446744073709551615"), 18446744073709551615ull);
  // Empty input, a sign, surrounding spaces, overflow by one and a hex prefix are all refused.
  for (const char* bad : {"", "+1", " 1", "1 ", "-1", "18446744073709551616", "0x1"})
    EXPECT_FALSE(text::parse_u64(bad)) << bad;
  // The most negative value parses without overflow, but a lone minus sign does not.
  EXPECT_EQ(text::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(text::parse_i64("-"));
}

TEST(Sat, SaturatesInsteadOfWrapping) {
  constexpr auto kMax = UINT64_MAX;
  EXPECT_EQ(sat::add(kMax, std::uint64_t{1}), kMax);
  EXPECT_EQ(sat::sub(std::uint64_t{1}, std::uint64_t{2}), 0u);
  // (max/2)*3 exceeds the range, so the result clamps to max.
  EXPECT_EQ(sat::mul(kMax / 2, std::uint64_t{3}), kMax);
  EXPECT_EQ(sat::add(INT64_MAX, std::int64_t{1}), INT64_MAX);
  EXPECT_EQ(sat::sub(INT64_MIN, std::int64_t{1}), INT64_MIN);
  EXPECT_EQ(sat::to_i64(kMax), INT64_MAX);
  EXPECT_EQ(sat::to_u64(-5), 0u);
  // Unlike `add`, `wrapping_add` wraps modulo 2^64, so max+2 gives 1.
  EXPECT_EQ(sat::wrapping_add(kMax, std::uint64_t{2}), 1u);
}

}  // namespace
