/*
 * Checks the NIP-44 v2 encryption functions against the published test vectors and against
 * hand-built edge cases. The vector file is read once and checked against a fixed SHA-256 digest,
 * and its "v2" section is then shared by every vector test. The other tests use fixed
 * conversation-key and nonce secrets, so each payload is reproducible. They probe payload sizes,
 * the order in which decrypt reports failures, MAC coverage, the padding and UTF-8 checks, and
 * buffer reuse. The helper forge changes a payload's plaintext by XOR on the ciphertext and
 * recomputes the MAC, which lets the padding rules be tested behind a valid MAC.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tavrin/primitives/json.hpp"
#include "tavrin/transport/base64.hpp"
#include "tavrin/transport/nip44.hpp"
#include "test_util.hpp"

using namespace tavrin;
using namespace tavrin::transport;
using namespace tavrin::transport::testutil;
using primitives::json::Value;

namespace {

// Hex form of the SHA-256 digest that the raw vector file must match; it is compared with
// hex(digest) of the bytes exactly as read.
constexpr const char* kVectorsSha256 = "269ed0f69e4c192512cc779e78c555090cebc7c785b609e338a62afc3ce25040";

// The published NIP-44 v2 vectors, trusted only when their checksum holds.
const Value& vectors() {
  // The function-local static runs the loader once per process, so every test sees the same parsed
  // value, or the empty object left by a failed checksum or parse.
  static const Value v = [] {
    // Binary mode makes the digest cover the file's exact bytes, with no newline translation.
    std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/nip44.vectors.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const auto digest = crypto::sha256(text);
    // A mismatch records a non-fatal failure and returns an empty object in place of the vectors,
    // so no unverified data reaches the tests.
    if (hex(digest) != kVectorsSha256) {
      ADD_FAILURE() << "nip44.vectors.json does not have the published checksum";
      return Value::object();
    }
    auto parsed = primitives::json::parse_value(text);
    EXPECT_TRUE(parsed);
    // Only the "v2" member is kept, and every lookup below starts from it.
    return parsed ? (*parsed)["v2"] : Value::object();
  }();
  return v;
}

std::string str(const Value& v, const char* key) { return v.at(key).get<std::string>(); }

// Builds n back-to-back copies of pattern, which rebuilds the long vector plaintexts that the file
// gives only as a pattern and a count.
std::string repeat(std::string_view pattern, std::size_t n) {
  std::string s;
  s.reserve(pattern.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += pattern;
  return s;
}

// These 32-byte secrets are derived from labels, so every hand-built payload is reproducible: the
// same text, key and nonce give the same payload.
const crypto::Bytes32 kKey = secret_for("nip44 test conversation key");
const crypto::Bytes32 kNonce = secret_for("nip44 test nonce");

// Re-encrypts a payload's padded plaintext under its own keys with a
// correct MAC, so that only the padding rules can refuse it.
std::string forge(std::string_view payload, const std::vector<std::uint8_t>& new_padded_plaintext,
                  const std::vector<std::uint8_t>& old_padded_plaintext) {
  // The decoded layout is byte 0 for the version, bytes 1 to 32 for the nonce, then the
  // ciphertext, then a 32-byte MAC, so 65 bytes are fixed overhead.
  auto d = *base64::decode(payload);
  crypto::Bytes32 nonce;
  std::copy(d.begin() + 1, d.begin() + 33, nonce.begin());
  // For the 40-byte plaintext used below, the payload decodes to 131 bytes, which leaves 66 bytes
  // of ciphertext: a 2-byte length plus 64 padded bytes.
  const std::size_t ct_len = d.size() - 65;
  EXPECT_EQ(new_padded_plaintext.size(), ct_len);
  // The ciphertext is the plaintext XOR a keystream, so XOR with the old and new plaintext swaps
  // one for the other without knowing the keystream; old must be the payload's real padded
  // plaintext.
  for (std::size_t i = 0; i < ct_len; ++i)
    d[33 + i] = static_cast<std::uint8_t>(d[33 + i] ^ old_padded_plaintext[i] ^ new_padded_plaintext[i]);
  // The MAC is recomputed over the nonce and the new ciphertext with the HMAC key that kKey and
  // this nonce give, so decrypt passes its MAC check and reaches the forged content.
  auto keys = nip44::message_keys(kKey, nonce);
  auto tag = nip44::mac(keys.hmac_key, nonce, std::span<const std::uint8_t>(d.data() + 33, ct_len));
  std::copy(tag.begin(), tag.end(), d.end() - 32);
  return base64::encode(d);
}

// Builds the plaintext as NIP-44 lays it out: a 2-byte big-endian length, the text, then zeros up
// to padded_len. For 40 bytes that is 2 + 64 = 66 bytes.
std::vector<std::uint8_t> padded_form(std::string_view plaintext) {
  std::vector<std::uint8_t> p(2 + nip44::padded_len(plaintext.size()), 0);
  p[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  p[1] = static_cast<std::uint8_t>(plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), p.begin() + 2);
  return p;
}

}  // namespace

TEST(Nip44Vectors, ConversationKeys) {
  const auto& rows = vectors()["valid"]["get_conversation_key"];
  ASSERT_EQ(rows.size(), 35u);
  for (const auto& r : rows) {
    // Each valid row derives a key from its sec1 and pub2, and the key must equal the row's
    // conversation_key hex.
    auto key = nip44::conversation_key(b32(str(r, "sec1")), b32(str(r, "pub2")));
    ASSERT_TRUE(key) << str(r, "sec1");
    EXPECT_EQ(hex(key->bytes), str(r, "conversation_key"));
  }
  const auto& bad = vectors()["invalid"]["get_conversation_key"];
  ASSERT_EQ(bad.size(), 8u);
  // Every invalid row must fail with Ecdh, and the row's note names the case in any failure
  // output.
  for (const auto& r : bad) {
    auto key = nip44::conversation_key(b32(str(r, "sec1")), b32(str(r, "pub2")));
    ASSERT_FALSE(key) << str(r, "note");
    EXPECT_EQ(key.error(), Nip44Error::Ecdh) << str(r, "note");
  }
}

TEST(Nip44Vectors, MessageKeysAndPaddedLengths) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  // All 32 rows share the one conversation key given at the top of the section; each nonce must
  // yield the listed ChaCha key, ChaCha nonce and HMAC key.
  const auto ck = b32(str(mk, "conversation_key"));
  ASSERT_EQ(mk["keys"].size(), 32u);
  for (const auto& r : mk["keys"]) {
    auto k = nip44::message_keys(ck, b32(str(r, "nonce")));
    EXPECT_EQ(hex(k.chacha_key), str(r, "chacha_key"));
    EXPECT_EQ(hex(k.chacha_nonce), str(r, "chacha_nonce"));
    EXPECT_EQ(hex(k.hmac_key), str(r, "hmac_key"));
  }
  const auto& pl = vectors()["valid"]["calc_padded_len"];
  ASSERT_EQ(pl.size(), 24u);
  for (const auto& r : pl)
    EXPECT_EQ(nip44::padded_len(r[0].get<std::size_t>()), r[1].get<std::size_t>()) << r[0];
}

TEST(Nip44Vectors, EncryptDecrypt) {
  const auto& rows = vectors()["valid"]["encrypt_decrypt"];
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& r : rows) {
    const auto s1 = b32(str(r, "sec1")), s2 = b32(str(r, "sec2"));
    // The key is derived in both directions, from each secret with the other's public key, and
    // both results must equal the vector and each other.
    auto k12 = nip44::conversation_key(s1, pub_of(s2).bytes);
    auto k21 = nip44::conversation_key(s2, pub_of(s1).bytes);
    ASSERT_TRUE(k12 && k21);
    EXPECT_EQ(hex(k12->bytes), str(r, "conversation_key"));
    EXPECT_EQ(k12->bytes, k21->bytes);
    // Encrypting with the row's nonce must reproduce the published payload exactly, and decrypting
    // uses the key from the other direction.
    auto payload = nip44::encrypt(str(r, "plaintext"), k12->bytes, b32(str(r, "nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, str(r, "payload"));
    auto plain = nip44::decrypt(str(r, "payload"), k21->bytes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, str(r, "plaintext"));
  }
}

TEST(Nip44Vectors, LongMessagesBySha256) {
  const auto& rows = vectors()["valid"]["encrypt_decrypt_long_msg"];
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    // The plaintext and the payload are both compared by SHA-256, because the vectors give only
    // digests for these long messages.
    const std::string plaintext = repeat(str(r, "pattern"), r["repeat"].get<std::size_t>());
    EXPECT_EQ(hex(crypto::sha256(plaintext)), str(r, "plaintext_sha256"));
    const auto ck = b32(str(r, "conversation_key"));
    auto payload = nip44::encrypt(plaintext, ck, b32(str(r, "nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(hex(crypto::sha256(*payload)), str(r, "payload_sha256"));
    auto back = nip44::decrypt(*payload, ck);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == plaintext);
  }
}

TEST(Nip44Vectors, InvalidMessageLengths) {
  const auto& rows = vectors()["invalid"]["encrypt_msg_lengths"];
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& n : rows) {
    // Each row is only a length; a string of that many 'a' characters must be refused with
    // InvalidLength.
    auto r = nip44::encrypt(std::string(n.get<std::size_t>(), 'a'), kKey, kNonce);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), Nip44Error::InvalidLength) << n;
  }
}

// Each published invalid payload fails with the kind that the order of our
// checks gives: "#" first, then base64, decoded length, version, MAC and
// padding.
TEST(Nip44Vectors, InvalidPayloads) {
  const auto& rows = vectors()["invalid"]["decrypt"];
  ASSERT_EQ(rows.size(), 12u);
  const Nip44Error expected[] = {
      Nip44Error::UnknownVersion,  // "#" prefix
      Nip44Error::UnknownVersion,  // version byte 0
      Nip44Error::Base64,          // non-ASCII letter
      Nip44Error::InvalidMac,      Nip44Error::InvalidMac,     Nip44Error::InvalidPadding,
      Nip44Error::InvalidPadding,  Nip44Error::InvalidPadding, Nip44Error::InvalidLength,
      Nip44Error::InvalidLength,   Nip44Error::InvalidLength,  Nip44Error::InvalidLength,
  };
  // Rows and expected are matched by index, so the table must follow the row order of the file.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto res = nip44::decrypt(str(r, "payload"), b32(str(r, "conversation_key")));
    ASSERT_FALSE(res) << i << " " << str(r, "note");
    EXPECT_EQ(res.error(), expected[i]) << i << " " << str(r, "note");
  }
}

TEST(Nip44, SizesAtTheBoundaries) {
  struct Case {
    std::size_t n;
    std::size_t ciphertext;
    std::size_t text;
  };
  // Each case gives the plaintext length, the ciphertext length (2 + padded_len) and the payload
  // text length. For n = 1 the decoded payload is 1 + 32 + 34 + 32 = 99 bytes, which is 132 base64
  // characters. For 65535 it is 65603 bytes, 4 * 21868 = 87472 characters, the largest legal text.
  const Case cases[] = {{1, 34, 132}, {32, 34, 132}, {33, 66, 176}, {65535, 65538, 87472}};
  for (const auto& c : cases) {
    const std::string plaintext(c.n, 'p');
    auto payload = nip44::encrypt(plaintext, kKey, kNonce);
    ASSERT_TRUE(payload) << c.n;
    EXPECT_EQ(payload->size(), c.text) << c.n;
    EXPECT_EQ(base64::decode(*payload)->size(), 1 + 32 + c.ciphertext + 32) << c.n;
    EXPECT_EQ(nip44::decrypt(*payload, kKey), plaintext) << c.n;
  }
  // Lengths 0 and 65536 lie just outside the accepted range of 1 to 65535.
  EXPECT_EQ(nip44::encrypt("", kKey, kNonce), std::unexpected(Nip44Error::InvalidLength));
  EXPECT_EQ(nip44::encrypt(std::string(65536, 'p'), kKey, kNonce), std::unexpected(Nip44Error::InvalidLength));
  // Same inputs, same payload.
  EXPECT_EQ(nip44::encrypt("same", kKey, kNonce), nip44::encrypt("same", kKey, kNonce));
}

TEST(Nip44, CheckOrderOfDecrypt) {
  // good is the valid payload for "hello": 99 decoded bytes and 132 characters.
  auto good = *nip44::encrypt("hello", kKey, kNonce);
  auto raw = *base64::decode(good);

  auto with = [](std::vector<std::uint8_t> d) { return base64::encode(d); };
  // sized fills an n-byte buffer with 0x41 and sets only the first byte, so only the length and
  // the version byte vary.
  auto sized = [](std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> d(n, 0x41);
    d[0] = first;
    return base64::encode(d);
  };
  // A payload of legal length whose version byte is 1, which shows that the version is checked
  // after the length.
  auto version_one = raw;
  version_one[0] = 1;

  // The 98-byte cases are one below the 99-byte minimum and 65604 is one above the 65603-byte
  // maximum; both fail on length whatever the version byte. Removing the last character of good
  // leaves 131 characters, which base64 refuses. 87473 characters exceed the 87472 of the largest
  // payload, while 87472 junk characters pass the length test and fail in base64.
  const std::pair<const char*, std::pair<std::string, Nip44Error>> cases[] = {
      {"# before decoding", {"#not base64 at all!", Nip44Error::UnknownVersion}},
      {"# on a valid payload", {"#" + good, Nip44Error::UnknownVersion}},
      {"no padding", {good.substr(0, good.size() - 1), Nip44Error::Base64}},
      {"empty", {"", Nip44Error::InvalidLength}},
      {"98 bytes, version 2", {sized(98, 2), Nip44Error::InvalidLength}},
      {"98 bytes, version 9", {sized(98, 9), Nip44Error::InvalidLength}},
      {"65604 bytes, version 2", {sized(65604, 2), Nip44Error::InvalidLength}},
      // Longer than the largest legal payload text: refused before decoding.
      {"87,473 characters", {std::string(87473, '!'), Nip44Error::InvalidLength}},
      {"87,472 characters of junk", {std::string(87472, '!'), Nip44Error::Base64}},
      {"version 1, valid length", {with(version_one), Nip44Error::UnknownVersion}},
  };
  for (const auto& [name, c] : cases) {
    auto r = nip44::decrypt(c.first, kKey);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), c.second) << name;
  }
}

TEST(Nip44, EveryChangedByteBreaksTheMac) {
  auto raw = *base64::decode(*nip44::encrypt("tamper with me", kKey, kNonce));
  // Index 0 is left out because a changed version byte is reported as UnknownVersion. A one-bit
  // change in any nonce, ciphertext or MAC byte must give InvalidMac.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    auto d = raw;
    d[i] ^= 0x01;
    EXPECT_EQ(nip44::decrypt(base64::encode(d), kKey), std::unexpected(Nip44Error::InvalidMac)) << "byte " << i;
  }
  // A one-bit change in the conversation key must also fail at the MAC.
  auto other_key = kKey;
  other_key[5] ^= 0x80;
  EXPECT_EQ(nip44::decrypt(base64::encode(raw), other_key), std::unexpected(Nip44Error::InvalidMac));
}

TEST(Nip44, PaddingAndUtf8AreCheckedAfterTheMac) {
  const std::string plaintext(40, 'q');  // padded to 64
  const auto old = padded_form(plaintext);
  const auto payload = *nip44::encrypt(plaintext, kKey, kNonce);

  auto zero_prefix = old;
  // A length of zero is refused as padding even though the MAC holds.
  zero_prefix[0] = zero_prefix[1] = 0;
  auto short_prefix = old;  // 30 bytes would pad to 32, not 64
  short_prefix[1] = 30;
  auto long_prefix = old;  // longer than the ciphertext
  // A high byte of 1 makes the length 256 + 40 = 296, which is more than the 64 bytes of padded
  // text.
  long_prefix[0] = 0x01;
  auto padding_not_zero = old;  // padding bytes are not examined
  padding_not_zero.back() = 0xee;

  EXPECT_EQ(nip44::decrypt(forge(payload, zero_prefix, old), kKey), std::unexpected(Nip44Error::InvalidPadding));
  EXPECT_EQ(nip44::decrypt(forge(payload, short_prefix, old), kKey), std::unexpected(Nip44Error::InvalidPadding));
  EXPECT_EQ(nip44::decrypt(forge(payload, long_prefix, old), kKey), std::unexpected(Nip44Error::InvalidPadding));
  // Changed padding bytes still decrypt to the original text.
  EXPECT_EQ(nip44::decrypt(forge(payload, padding_not_zero, old), kKey), plaintext);

  // Encryption accepts bytes that are not valid UTF-8. This payload's MAC is genuine, so its
  // refusal comes from the UTF-8 check in decrypt.
  auto bad_utf8 = nip44::encrypt("ok \xff\xfe", kKey, kNonce);
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(nip44::decrypt(*bad_utf8, kKey), std::unexpected(Nip44Error::InvalidUtf8));
}

TEST(Nip44, ConversationKeyIsSymmetric) {
  const auto a = secret_for("alice"), b = secret_for("bob");
  auto ab = nip44::conversation_key(a, pub_of(b).bytes);
  auto ba = nip44::conversation_key(b, pub_of(a).bytes);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->bytes, ba->bytes);
  // Newlines, quotes, backslashes and multi-byte UTF-8 characters must round-trip unchanged.
  const std::string text = "line\nfeed \"quoted\" \\ é 🦄";
  EXPECT_EQ(nip44::decrypt(*nip44::encrypt(text, ab->bytes, kNonce), ba->bytes), text);
}

namespace {

// Encryption and decryption reuse their buffers from call to call: what an
// earlier, longer message left there must never show in a later one.
TEST(Nip44, ReusedBuffersKeepNothingOfEarlierMessages) {
  // The short text is encrypted both before and after a 65535-byte one; equal payloads show that
  // its padding was zeros both times.
  const std::string long_text(65535, 'L'), short_text = "hi";
  const auto short_first = nip44::encrypt(short_text, kKey, kNonce);
  const auto long_payload = nip44::encrypt(long_text, kKey, kNonce);
  EXPECT_EQ(nip44::encrypt(short_text, kKey, kNonce), short_first);  // zero padding again

  std::string text;
  // decrypt_into writes into the caller's string; after the long message, the same string must
  // hold exactly the short one.
  ASSERT_TRUE(nip44::decrypt_into(*long_payload, kKey, text));
  EXPECT_EQ(text, long_text);
  ASSERT_TRUE(nip44::decrypt_into(*short_first, kKey, text));
  EXPECT_EQ(text, short_text);
  auto tampered = *short_first;
  // Index 10 lies within the nonce's base64 characters. Swapping A and B keeps the text valid
  // base64, so decoding succeeds and the MAC check fails.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(nip44::decrypt_into(tampered, kKey, text), std::unexpected(Nip44Error::InvalidMac));
  // A failed decrypt_into leaves the output empty rather than holding the previous plaintext.
  EXPECT_TRUE(text.empty());
}

}  // namespace
