/*
 * Checks that base64::encode and base64::decode agree on fixed short vectors in both directions,
 * that every byte value survives a round trip, and that decode rejects any text other than the one
 * canonical padded form. The rejected cases cover missing or extra padding, padding inside,
 * non-zero bits left over in the last symbol, whitespace, the URL alphabet, a length that is not a
 * multiple of four, non-ASCII bytes and an embedded NUL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/transport/base64.hpp"

using namespace tavrin::transport;

namespace {
// Copies the characters one by one into bytes, so the plain strings in the tables can be compared
// with what decode returns.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : rows) {
    EXPECT_EQ(base64::encode(bytes(plain)), text);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes(plain));
  }
  std::vector<std::uint8_t> all(256);
  // Stores the values 255 down to 0, so each of the 256 byte values occurs exactly once in the
  // round trip.
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
  EXPECT_EQ(base64::encode(bytes("\xfb\xff")), "+/8=");
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // The NUL case is built with an explicit length of 9; built from a plain C string it would end
  // at the NUL and become valid text.
  const std::pair<const char*, std::string> cases[] = {
      {"padding left off", "Zg"},
      {"padding left off (one)", "Zm8"},
      {"extra padding block", "Zm9v===="},
      {"too much padding", "Z==="},
      {"padding inside", "Zg==Zm9v"},
      {"non-zero trailing bits (two pad)", "Zh=="},
      {"non-zero trailing bits (one pad)", "Zm9="},
      {"blank", "Zm9v Zg=="},
      {"line break", "Zm9v\nZg=="},
      {"url alphabet", "-_8="},
      {"not a multiple of four", "Zm9vY"},
      {"non-ASCII letter", "Z\xd1\x84v"},
      {"NUL", std::string("Zm9v\0Zg==", 9)},
  };
  // The case name is streamed into the failure message, so a failing row can be told apart.
  for (const auto& [name, text] : cases) EXPECT_FALSE(base64::decode(text)) << name;
}
