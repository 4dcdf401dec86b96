/*
 * Checks that code_from_mac turns a 32-byte MAC into eight decimal digits by dynamic truncation.
 * It also checks that unlock_code applies that truncation to an HMAC-SHA256 of the challenge,
 * keyed by HMAC(key, kUnlockLabel). Known vectors, hand-built MACs and many challenges pin both
 * the digits and the key derivation.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/unlock_code.hpp"

using namespace tavrin::crypto;

namespace {

// A fixed, recognisable key: byte i holds i, so the bytes run from 0x00 to 0x1f.
Bytes32 key_counting_up() {
  Bytes32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

bool eight_digits(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// HOTP over HMAC-SHA256 with the 32-byte RFC 6238 seed and 8 digits is
// exactly the truncation the code uses: its Appendix B rows must come out.
TEST(UnlockCode, TruncationReproducesRfc6238Sha256Rows) {
  Bytes32 seed;
  const std::string ascii = "12345678901234567890123456789012";
  std::copy(ascii.begin(), ascii.end(), seed.begin());
  struct Row {
    std::uint64_t time;
    const char* code;
  };
  const Row rows[] = {{59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
                      {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"}};
  for (const auto& r : rows) {
    // The time step is 30 seconds: time 59 gives counter 1, so msg is seven zero bytes followed by
    // 0x01.
    std::uint64_t counter = r.time / 30;
    std::uint8_t msg[8];
    // Fills from the last byte, so the counter is written big-endian, as HOTP requires.
    for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<std::uint8_t>(counter);
    EXPECT_EQ(unlock::code_from_mac(unlock::hmac_sha256(seed, std::span<const std::uint8_t>(msg, 8))), r.code)
        << "time " << r.time;
  }
}

TEST(UnlockCode, TruncationEdges) {
  struct Case {
    const char* name;
    unsigned offset;
    std::uint8_t b0, b1, b2, b3;
    const char* code;
  };
  // Each case places four bytes at the offset, drops their top bit and takes the rest mod 10^8. So
  // 0x7fffffff = 2147483647 gives 47483647, and 0x000004d2 = 1234 gives 00001234.
  const Case cases[] = {
      {"largest 31-bit number", 0, 0x7f, 0xff, 0xff, 0xff, "47483647"},
      {"top bit is cleared", 15, 0xff, 0xff, 0xff, 0xff, "47483647"},
      {"exactly 10^8", 7, 0x05, 0xf5, 0xe1, 0x00, "00000000"},
      {"leading zeros kept", 3, 0x00, 0x00, 0x04, 0xd2, "00001234"},
      {"zero", 12, 0x00, 0x00, 0x00, 0x00, "00000000"},
  };
  for (const auto& c : cases) {
    Bytes32 mac;
    mac.fill(0xaa);
    // Offset 15 is the largest and reads bytes 15 to 18, so the four placed bytes never overwrite
    // byte 31.
    mac[31] = static_cast<std::uint8_t>(0xa0 | c.offset);  // only the low four bits choose
    mac[c.offset] = c.b0;
    mac[c.offset + 1] = c.b1;
    mac[c.offset + 2] = c.b2;
    mac[c.offset + 3] = c.b3;
    EXPECT_EQ(unlock::code_from_mac(mac), c.code) << c.name;
  }
}

TEST(UnlockCode, KeyedThroughTheLabelAndTheChallenge) {
  const Bytes32 key = key_counting_up();
  // Values from an independent HMAC implementation with the same label:
  // a changed label or derivation breaks agreement with the guardian's app.
  EXPECT_EQ(unlock::unlock_code(key, "K7QX"), "50079955");
  EXPECT_EQ(unlock::unlock_code(key, ""), "83851645");

  // The challenge is MACed under this label-derived key; the check after it shows that the raw key
  // gives a different code.
  const Bytes32 label_key = unlock::hmac_sha256(key, unlock::kUnlockLabel);
  EXPECT_EQ(unlock::unlock_code(key, "K7QX"), unlock::code_from_mac(unlock::hmac_sha256(label_key, "K7QX")));
  EXPECT_NE(unlock::unlock_code(key, "K7QX"), unlock::code_from_mac(unlock::hmac_sha256(key, "K7QX")));

  Bytes32 other = key;
  other[0] ^= 1;
  EXPECT_NE(unlock::unlock_code(other, "K7QX"), unlock::unlock_code(key, "K7QX"));
  EXPECT_NE(unlock::unlock_code(key, "K7QY"), unlock::unlock_code(key, "K7QX"));
  EXPECT_EQ(unlock::unlock_code(key, "K7QX"), unlock::unlock_code(key, "K7QX"));
}

TEST(UnlockCode, AlwaysEightDigitsForAnyChallenge) {
  const Bytes32 key = key_counting_up();
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string challenge = std::to_string(i);
    challenge.push_back('\0');  // any bytes are accepted
    auto code = unlock::unlock_code(key, challenge);
    EXPECT_TRUE(eight_digits(code)) << code;
    seen.insert(code);
  }
  // 2000 codes drawn from 10^8 possible values should almost never collide, so only a few repeats
  // are tolerated.
  EXPECT_GT(seen.size(), 1990u);
}
