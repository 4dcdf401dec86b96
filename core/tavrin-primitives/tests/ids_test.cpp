/*
 * Checks hex parsing of the fixed-size id types and its error kinds, their JSON form, and
 * uri::percent_decode on well-formed and malformed escapes. Both from_hex tables compare exact
 * HexError values, and the JSON test compares message texts.
 */
#include <gtest/gtest.h>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/uri.hpp"

using namespace tavrin::primitives;

namespace {

struct HexCase {
  const char* name;
  std::string text;
  std::optional<HexError> error;
};

TEST(Ids, FromHexTable) {
  const std::string a64(64, 'a');
  std::string upper = a64;
  upper[10] = 'A';
  // Length is checked in bytes before characters. Sixty-two digits plus a two-byte é is 64 bytes
  // and fails on the character, 63 plus é is 65 bytes and fails on length. A trailing newline is a
  // length error.
  const std::vector<HexCase> cases = {
      {"all a", a64, std::nullopt},
      {"one upper-case digit", upper, HexError::BadCharacter},
      {"63 digits", std::string(63, 'a'), HexError::WrongLength},
      {"65 digits", std::string(65, 'a'), HexError::WrongLength},
      {"64 digits and a line end", a64 + "\n", HexError::WrongLength},
      {"0x prefix", "0x" + std::string(62, 'a'), HexError::BadCharacter},
      {"62 digits and e-acute (64 bytes)", std::string(62, 'a') + "\xC3\xA9", HexError::BadCharacter},
      {"63 digits and e-acute (65 bytes)", std::string(63, 'a') + "\xC3\xA9", HexError::WrongLength},
      {"blank inside", std::string(31, 'a') + " " + std::string(32, 'a'), HexError::BadCharacter},
  };
  for (const auto& c : cases) {
    auto r = PubKey::from_hex(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name;
      // Each "aa" pair decodes to one 0xAA byte.
      for (auto b : r->bytes) EXPECT_EQ(b, 0xAA) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
  EXPECT_EQ(to_string(HexError::WrongLength), "incorrect hex length");
  EXPECT_EQ(to_string(HexError::BadCharacter), "non-lowercase-hex character");
}

TEST(Ids, SigLengthAndRoundTrip) {
  // A Sig needs 128 digits, so 64 digits is WrongLength.
  EXPECT_EQ(Sig::from_hex(std::string(64, '0')).error(), HexError::WrongLength);
  std::string text;
  // Interleaves two digit sequences into 128 digits, so every hex digit appears at both even and
  // odd positions. to_hex must return the identical lowercase text.
  for (int i = 0; i < 64; ++i) text += "0123456789abcdef"[i % 16], text += "fedcba9876543210"[i % 16];
  auto s = Sig::from_hex(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_hex(), text);
  const std::uint8_t two[] = {0x0F, 0xA0};
  EXPECT_EQ(ids::to_hex(two), "0fa0");
  EXPECT_EQ(ids::to_hex(std::span<const std::uint8_t>{}), "");
}

TEST(Ids, JsonForm) {
  using json::Value;
  // Type errors use the json layer's wording, and bad content uses to_string of the HexError.
  EXPECT_EQ(json::read<ReqId>(Value(5)).error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::read<ReqId>(Value("abc")).error().message, "incorrect hex length");
  auto ok = json::from_text<Nonce>("\"" + std::string(64, '1') + "\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::to_text(*ok), "\"" + std::string(64, '1') + "\"");
}

TEST(Uri, PercentDecodeTable) {
  // '+' stays literal. A '%' not followed by two hex digits is kept as written: in "%%41" the
  // first '%' stays and %41 gives "A". Hex case doesn't matter. Decoded bytes that are not UTF-8,
  // including a cut sequence like %e2%82, become one U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%2f", "/"},
      {"%2F", "/"},
      {"%2g", "%2g"},
      {"%", "%"},
      {"ab%4", "ab%4"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%41%42", "AB"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%e2%82", "\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(uri::percent_decode(in), out) << in;
}

}  // namespace
