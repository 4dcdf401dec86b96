#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/transport/pairing.hpp"
#include "test_util.hpp"

using namespace tavrin;
using namespace tavrin::transport;
using namespace tavrin::transport::testutil;

namespace {

// 64 lowercase hex characters; the pairing must give the same text back from
// guardian_pubkey.to_hex().
const std::string kKey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Dereferenced unchecked, so from_hex has to accept the all-'1' and all-'2' strings.
const PubKey kMachine = *PubKey::from_hex(std::string(64, '1'));
const PubKey kSubject = *PubKey::from_hex(std::string(64, '2'));

// A set error means the link must be refused with exactly that PinError; otherwise relays and
// audit are what the accepted pairing must hold.
struct Expect {
  std::optional<PinError> error;
  std::vector<std::string> relays = {};
  bool audit = false;
};

Expect ok(std::vector<std::string> relays, bool audit = false) { return {std::nullopt, std::move(relays), audit}; }
Expect err(PinError e) { return {e}; }

}  // namespace

TEST(ConnectLink, Table) {
  const std::string b = "bunker://" + kKey;
  const std::string r = "relay=wss://r.example";
  const std::string k = "kind=tavrin";
  const std::pair<std::string, Expect> cases[] = {
      {b + "?" + r + "&" + k, ok({"wss://r.example"})},
      {"BUNKER://" + kKey + "?" + r + "&" + k, err(PinError::NotConnectLink)},
      {"bunker:/", err(PinError::NotConnectLink)},
      {"", err(PinError::NotConnectLink)},
      {"nostrconnect://" + kKey + "?" + r + "&" + k, err(PinError::NotConnectLink)},
      {"bunker://79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798?" + r + "&" + k,
       err(PinError::BadGuardianKey)},
      {"bunker://" + kKey.substr(1) + "?" + r + "&" + k, err(PinError::BadGuardianKey)},
      {b + "/?" + r + "&" + k, err(PinError::BadGuardianKey)},
      {"bunker://%37" + kKey.substr(1) + "?" + r + "&" + k, err(PinError::BadGuardianKey)},
      {"bunker://?" + r + "&" + k, err(PinError::BadGuardianKey)},
      {b, err(PinError::NoSecureRelay)},
      {b + "?" + k, err(PinError::NoSecureRelay)},
      {b + "?" + r + "&relay=ws://plain.example&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss%3A%2F%2Fenc.example%2Fpath&" + k, ok({"wss://enc.example/path"})},
      {b + "?relay=WSS://r.example&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=ws://x.example", err(PinError::NoSecureRelay)},  // refused before the kind is missed
      {b + "?" + r + "&relay=wss://b.example&" + r + "&" + k, ok({"wss://r.example", "wss://b.example", "wss://r.example"})},
      {b + "?" + r, err(PinError::WrongKind)},
      {b + "?" + r + "&" + k + "&kind=other", err(PinError::WrongKind)},
      {b + "?" + r + "&kind=other&" + k, ok({"wss://r.example"})},
      {b + "?" + r + "&kind=Tavrin", err(PinError::WrongKind)},
      {b + "?" + r + "&kind=tavri%6e", ok({"wss://r.example"})},
      {b + "?" + r + "&kind", err(PinError::WrongKind)},
      {b + "?" + r + "&" + k + "&audit=true", ok({"wss://r.example"}, true)},
      {b + "?" + r + "&" + k + "&audit=1", ok({"wss://r.example"}, true)},
      {b + "?" + r + "&" + k + "&audit=TRUE", ok({"wss://r.example"})},
      {b + "?" + r + "&" + k + "&audit=yes", ok({"wss://r.example"})},
      {b + "?" + r + "&" + k + "&audit=", ok({"wss://r.example"})},
      {b + "?" + r + "&" + k + "&audit=1&audit=0", ok({"wss://r.example"})},
      {b + "?rel%61y=ws://ignored&" + r + "&" + k, ok({"wss://r.example"})},
      {b + "?&&" + r + "&&" + k + "&", ok({"wss://r.example"})},
      {b + "?name=x=y&" + r + "&" + k, ok({"wss://r.example"})},
      // A decoded relay URL with a control character would be cut or
      // misread by the C APIs that later open it.
      {b + "?relay=wss://r.example%00.evil&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss://r.example%0a&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss://r.%1bexample&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss://r.example%7f&" + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss://r.example%c2%85&" + k, err(PinError::NoSecureRelay)},
      {b + std::string("?relay=wss://r.ex\tample&") + k, err(PinError::NoSecureRelay)},
      {b + "?relay=wss://r.%C3%A9xample&" + k, ok({"wss://r.\xc3\xa9xample"})},
  };
  // The machine, subject and time given here must be copied unchanged into every accepted pairing.
  for (const auto& [link, want] : cases) {
    auto got = pairing::pin_from_connect(link, kMachine, kSubject, 1234);
    if (want.error) {
      // ASSERT stops the test here, so got.error() below is only read on a refused link.
      ASSERT_FALSE(got) << link;
      EXPECT_EQ(got.error(), *want.error) << link;
      continue;
    }
    ASSERT_TRUE(got) << link;
    EXPECT_EQ(got->relays, want.relays) << link;
    EXPECT_EQ(got->audit_transparency, want.audit) << link;
    EXPECT_EQ(got->guardian_pubkey.to_hex(), kKey);
    EXPECT_EQ(got->machine, kMachine);
    EXPECT_EQ(got->subject_pubkey, kSubject);
    EXPECT_EQ(got->paired_at, 1234u);
  }
}

// paired_at is the largest uint64 value, so the text forms must carry it without rounding through
// a floating-point number.
TEST(PairingRecord, FileFormRoundTrips) {
  auto p = pairing::pin_from_connect("bunker://" + kKey + "?relay=wss://a.example&relay=wss://b.example&kind=tavrin&audit=1",
                                     kMachine, kSubject, 18446744073709551615u);
  ASSERT_TRUE(p);
  // The pretty form is two-space indented, with fields in declaration order and one relay per
  // line; any change to the writer's layout breaks this comparison.
  const std::string file = "{\n"
                           "  \"guardian_pubkey\": \"" + kKey + "\",\n"
                           "  \"relays\": [\n"
                           "    \"wss://a.example\",\n"
                           "    \"wss://b.example\"\n"
                           "  ],\n"
                           "  \"machine\": \"" + std::string(64, '1') + "\",\n"
                           "  \"subject_pubkey\": \"" + std::string(64, '2') + "\",\n"
                           "  \"audit_transparency\": true,\n"
                           "  \"paired_at\": 18446744073709551615\n"
                           "}";
  EXPECT_EQ(p->to_pretty_text(), file);
  EXPECT_EQ(Pairing::from_text(file), *p);
  // The compact form must read back to the same record as the pretty one.
  EXPECT_EQ(Pairing::from_text(p->to_text()), *p);
}

// The object form skips unknown fields such as "note", including nested ones. The array form is
// positional with exactly six elements. A negative or fractional paired_at is refused.
TEST(PairingRecord, ReaderRules) {
  const std::string g = "\"" + kKey + "\"", m = "\"" + std::string(64, '1') + "\"", s = "\"" + std::string(64, '2') + "\"";
  const std::string fields = "\"guardian_pubkey\":" + g + ",\"relays\":[\"wss://a\"],\"machine\":" + m +
                             ",\"subject_pubkey\":" + s + ",\"audit_transparency\":false";
  auto good = Pairing::from_text("{" + fields + ",\"paired_at\":5,\"note\":{\"x\":1}}");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->paired_at, 5u);
  EXPECT_EQ(Pairing::from_text("[" + g + ",[\"wss://a\"]," + m + "," + s + ",false,5]"), *good);

  const std::pair<std::string, std::string> bad[] = {
      {"{" + fields + "}", "missing field `paired_at`"},
      {"{" + fields + ",\"paired_at\":5,\"machine\":" + m + "}", "duplicate field `machine`"},
      {"{" + fields + ",\"paired_at\":-5}", ""},
      {"{" + fields + ",\"paired_at\":5.0}", ""},
      {"{" + fields.substr(0, 20) + "ABC" + fields.substr(23) + ",\"paired_at\":5}", "non-lowercase-hex character"},
      {"[" + g + ",[\"wss://a\"]," + m + "," + s + ",false]", ""},
      {"[" + g + ",[\"wss://a\"]," + m + "," + s + ",false,5,6]", ""},
      {"\"pairing\"", "struct Pairing"},
      {"{" + fields + ",\"paired_at\":5", ""},
  };
  for (const auto& [text, fragment] : bad) {
    auto r = Pairing::from_text(text);
    ASSERT_FALSE(r) << text;
    // An empty fragment is found at position 0 of any message, so those rows check only that the
    // text is refused.
    EXPECT_NE(r.error().message.find(fragment), std::string::npos) << r.error().message;
  }
}
