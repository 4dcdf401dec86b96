/*
 * Tests the crypto layer against known answers and round trips. These cover the official BIP-340
 * vectors read from CSV, the boundaries of valid secrets, verification after single-bit tampering,
 * ECDH agreement from both sides, SHA-256 one-shot and streamed against fixed digests, HMAC, event
 * signing, and the rules by which `CheckedEvent` keeps or drops its genuine flag.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sstream>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/text.hpp"

using namespace tavrin;
using crypto::Bytes32;
using crypto::Bytes64;

namespace {

// The text is lowercased before decoding so that upper-case vector text is accepted.
std::vector<std::uint8_t> unhex(const std::string& upper) {
  std::string lower = primitives::text::ascii_lower(upper);
  std::vector<std::uint8_t> out(lower.size() / 2);
  EXPECT_TRUE(primitives::ids::decode_hex(lower, out));
  return out;
}

// Copies at most `N` bytes and zero-pads a short input, while recording a test failure whenever
// the size is not exactly `N`.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

struct Bip340Row {
  int index;
  std::string secret, pub, aux, msg, sig;
  bool result;
};

// The first line of the file is skipped. Splitting on commas drops a trailing empty cell, so each
// row is padded to eight fields before reading. A row counts as valid only if its result field is
// exactly "TRUE".
std::vector<Bip340Row> load_rows() {
  std::ifstream in(TAVRIN_TEST_DATA_DIR "/bip340-vectors.csv");
  std::vector<Bip340Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::string cell;
    std::stringstream ss(line);
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    while (f.size() < 8) f.emplace_back();
    rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6] == "TRUE"});
  }
  return rows;
}

// Signs through the library with the row's own auxiliary data and message length.
Bytes64 raw_sign(const std::vector<std::uint8_t>& sk, const std::vector<std::uint8_t>& aux,
                 const std::vector<std::uint8_t>& msg) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair kp;
  EXPECT_TRUE(secp256k1_keypair_create(ctx, &kp, sk.data()));
  secp256k1_schnorrsig_extraparams ex = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  ex.ndata = const_cast<std::uint8_t*>(aux.data());
  Bytes64 sig{};
  EXPECT_TRUE(secp256k1_schnorrsig_sign_custom(ctx, sig.data(), msg.data(), msg.size(), &kp, &ex));
  secp256k1_context_destroy(ctx);
  return sig;
}

TEST(Bip340, OfficialVectors) {
  auto rows = load_rows();
  ASSERT_EQ(rows.size(), 19u);
  for (const auto& r : rows) {
    SCOPED_TRACE("row " + std::to_string(r.index));
    auto msg = unhex(r.msg);
    auto sig = unhex(r.sig);
    auto pub = unhex(r.pub);
    // Only rows with a secret can test signing. `schnorr_sign` takes a 32-byte message and always
    // uses zero auxiliary data, so it is compared only on rows that fit both; `raw_sign` covers
    // every signing row.
    if (!r.secret.empty()) {
      auto sk = unhex(r.secret);
      auto aux = unhex(r.aux);
      if (msg.size() == 32) {
        EXPECT_EQ(*crypto::xonly_pubkey(arr<32>(sk)), arr<32>(pub));
        if (std::all_of(aux.begin(), aux.end(), [](auto b) { return b == 0; })) {
          EXPECT_EQ(*crypto::schnorr_sign(arr<32>(sk), arr<32>(msg)), arr<64>(sig));
        }
      }
      EXPECT_EQ(raw_sign(sk, aux, msg), arr<64>(sig));
    }
    // `schnorr_verify` takes a fixed 32-byte message, so rows with other message lengths are not
    // verified here.
    if (msg.size() == 32) {
      EXPECT_EQ(crypto::schnorr_verify(arr<32>(pub), arr<32>(msg), arr<64>(sig)), r.result);
    }
  }
}

// Zero, the group order and all-0xFF bytes must be refused, while order minus one (last byte 0x41
// becomes 0x40) is the largest valid secret.
TEST(Crypto, SecretKeyBoundaries) {
  Bytes32 zero{};
  Bytes32 order = arr<32>(unhex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"));
  Bytes32 below = order;
  below[31] -= 1;
  Bytes32 msg{};
  for (const auto& bad : {zero, order, Bytes32{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    EXPECT_EQ(crypto::schnorr_sign(bad, msg).error(), crypto::CryptoError::BadSecretKey);
    EXPECT_EQ(crypto::xonly_pubkey(bad).error(), crypto::CryptoError::BadSecretKey);
    // A bad secret makes ECDH fail even when paired with a valid public key.
    EXPECT_FALSE(crypto::ecdh_x(bad, *crypto::xonly_pubkey(below)));
  }
  EXPECT_TRUE(crypto::xonly_pubkey(below));
  EXPECT_EQ(crypto::to_string(crypto::CryptoError::BadSecretKey), "BadSecretKey");
}

TEST(Crypto, SignVerifyAndTamper) {
  Bytes32 sk{};
  sk[31] = 7;
  Bytes32 msg{};
  msg[0] = 0x42;
  auto pk = *crypto::xonly_pubkey(sk);
  auto sig = *crypto::schnorr_sign(sk, msg);
  // Signing the same message twice must give identical bytes.
  EXPECT_EQ(sig, *crypto::schnorr_sign(sk, msg));
  EXPECT_TRUE(crypto::schnorr_verify(pk, msg, sig));
  // For the message and key, bits 0, 100 and 255 fall in bytes 0, 12 and 31. In the 64-byte
  // signature, `bit / 4` targets bytes 0, 25 and 63, reaching both halves.
  for (int bit : {0, 100, 255}) {
    auto m2 = msg;
    m2[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(crypto::schnorr_verify(pk, m2, sig));
    auto p2 = pk;
    p2[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(crypto::schnorr_verify(p2, msg, sig));
    auto s2 = sig;
    s2[bit / 4] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(crypto::schnorr_verify(pk, msg, s2));
  }
  // Not an x coordinate of the curve (row 5 of the official vectors): false, not an error.
  auto off_curve = arr<32>(unhex("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34"));
  EXPECT_FALSE(crypto::schnorr_verify(off_curve, msg, sig));
  EXPECT_FALSE(crypto::ecdh_x(sk, off_curve));
}

// Secrets `sa` and `sb` differ on each pass (`sb` ends in 3a), and each side must derive the same
// x coordinate.
TEST(Crypto, EcdhIsSymmetric) {
  for (std::uint8_t a = 1; a < 6; ++a) {
    Bytes32 sa{}, sb{};
    sa[31] = a;
    sb[0] = 0x11;
    sb[31] = static_cast<std::uint8_t>(a * 3);
    auto x1 = crypto::ecdh_x(sa, *crypto::xonly_pubkey(sb));
    auto x2 = crypto::ecdh_x(sb, *crypto::xonly_pubkey(sa));
    ASSERT_TRUE(x1 && x2);
    EXPECT_EQ(*x1, *x2);
  }
}

TEST(Crypto, DigestsAndMac) {
  EXPECT_EQ(primitives::ids::to_hex(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(primitives::ids::to_hex(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In pieces, whatever the cut: the one-shot digest.
  const std::string long_text(200000, 'x');
  // The piece sizes cover single bytes, either side of the 64-byte block boundary, large pieces
  // and the whole input.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65536}, long_text.size()}) {
    crypto::Sha256Stream stream;
    for (std::size_t at = 0; at < long_text.size(); at += piece)
      stream.update(std::string_view(long_text).substr(at, piece));
    EXPECT_EQ(stream.finish(), crypto::sha256(long_text)) << piece;
  }
  // Finishing without any update must give the digest of the empty input.
  crypto::Sha256Stream nothing;
  EXPECT_EQ(nothing.finish(), crypto::sha256(""));
  Bytes32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Reference values computed with Python's hmac module.
  EXPECT_EQ(primitives::ids::to_hex(crypto::unlock::hmac_sha256(key, "Hi There")),
            "278639ec02309d3afded1b273f1349ba63b9089c12476d716bee3ecc94673e9e");
  EXPECT_EQ(primitives::ids::to_hex(crypto::unlock::hmac_sha256(key, "")),
            "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
}

TEST(EventSig, SignedEventIsConsistent) {
  Bytes32 sk{};
  sk[31] = 3;
  auto e = crypto::event::sign_event(sk, 1700000000, 31111, {{"t", "tavrin-device"}}, "{\"v\":1}");
  ASSERT_TRUE(e);
  EXPECT_TRUE(crypto::event::id_is_consistent(*e));
  EXPECT_TRUE(crypto::event::signature_is_valid(*e));
  // Changing the content without recomputing the id breaks the id. Recomputing the id after
  // changing `created_at` keeps the id consistent, but the old signature no longer matches.
  auto tampered = *e;
  tampered.content = "{\"v\":2}";
  EXPECT_FALSE(crypto::event::id_is_consistent(tampered));
  tampered = *e;
  tampered.created_at += 1;
  tampered.id = crypto::event::compute_id(tampered);
  EXPECT_FALSE(crypto::event::signature_is_valid(tampered));
  // An all-zero secret is refused, so no event is built.
  EXPECT_FALSE(crypto::event::sign_event(Bytes32{}, 0, 1, {}, ""));
  // A signature over one event's id, pasted onto another event with that id,
  // does not make the other event valid.
  auto other = *e;
  other.content = "forged";
  EXPECT_FALSE(crypto::event::signature_is_valid(other));
}

// Only check() says an event is genuine, and only of a genuine one; the
// fact does not stay behind with an instance moved from or released, whose
// event is no longer the one checked.
TEST(EventSig, ACheckedEventSaysGenuineOnlyOfWhatItChecked) {
  using crypto::event::CheckedEvent;
  Bytes32 sk{};
  sk[31] = 3;
  const auto e = *crypto::event::sign_event(sk, 1700000000, 1059, {}, "wrap");
  auto bad_sig = e;
  bad_sig.sig.bytes[5] ^= 1;
  auto bad_id = e;
  bad_id.content = "changed";
  const struct {
    const char* name;
    CheckedEvent event;
    bool found, genuine;
  } cases[] = {
      {"checked, genuine", CheckedEvent::check(e), true, true},
      {"checked, bad signature", CheckedEvent::check(bad_sig), false, false},
      {"checked, id of other content", CheckedEvent::check(bad_id), false, false},
      {"not checked, genuine", CheckedEvent(e), false, true},
      {"not checked, bad signature", CheckedEvent(bad_sig), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.found_genuine(), c.found) << c.name;
    EXPECT_EQ(c.event.genuine(), c.genuine) << c.name;
    // A copy keeps the flag exactly as it was.
    EXPECT_EQ(CheckedEvent(c.event).found_genuine(), c.found) << c.name << ", copied";
  }
  auto checked = CheckedEvent::check(e);
  // Moving or releasing clears the source's flag, because the source no longer holds the event
  // that was checked.
  const CheckedEvent moved = std::move(checked);
  EXPECT_TRUE(moved.found_genuine());
  EXPECT_FALSE(checked.found_genuine());  // NOLINT(bugprone-use-after-move)
  auto assigned = CheckedEvent(bad_sig);
  auto source = CheckedEvent::check(e);
  assigned = std::move(source);
  EXPECT_TRUE(assigned.found_genuine());
  EXPECT_FALSE(source.found_genuine());  // NOLINT(bugprone-use-after-move)
  auto released = CheckedEvent::check(e);
  EXPECT_EQ(std::move(released).release(), e);
  EXPECT_FALSE(released.found_genuine());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
