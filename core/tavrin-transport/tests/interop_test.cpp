// Interoperability with an independent implementation (nostr-tools and
// @noble/curves, run by Node.js from tests/peer).
#include <gtest/gtest.h>

#include <string>

#include "peer_process.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"
#include "test_util.hpp"

using namespace tavrin;
using namespace tavrin::transport;
using namespace tavrin::transport::testutil;
using primitives::json::Value;

namespace {

// The test is skipped rather than failed when testpeer reports a reason the peer cannot run;
// do/while(0) makes the macro act as one statement.
#define REQUIRE_PEER()                                                        \
  do {                                                                        \
    if (auto why = testpeer::unavailable_reason()) GTEST_SKIP() << *why;      \
  } while (0)

// Runs the requests and returns the answers; an error answer fails the test.
std::vector<Value> ask(const Value& requests) {
  // On a failed run this returns one empty Value per request, so the callers' size assertions
  // still pass and their indexing stays in range, while the failure is already recorded.
  auto run = testpeer::run(requests);
  EXPECT_EQ(run.failure, "");
  std::vector<Value> out;
  if (!run.failure.empty()) return std::vector<Value>(requests.size());
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    const auto& a = run.answers[i];
    // An error answer is recorded but not fatal, and an answer without "ok" becomes a null Value,
    // so answer i always lines up with request i.
    if (a.contains("error")) ADD_FAILURE() << "peer request " << i << ": " << a["error"];
    out.push_back(a.contains("ok") ? a["ok"] : Value());
  }
  return out;
}

Value event_value(const NostrEvent& e) {
  // The event is converted through its JSON text; text that cannot be parsed gives a null Value,
  // which then fails the comparisons.
  auto v = primitives::json::parse_value(e.to_text());
  return v ? *v : Value();
}

const std::vector<std::string>& plaintexts() {
  // The texts range from a single byte to 65535 bytes and include escapes, control characters,
  // multi-byte UTF-8 and four-byte characters, so padding and JSON escaping are both exercised.
  static const std::vector<std::string> texts = {
      "a",
      "{\"v\":1,\"op\":\"time.extend\",\"minutes\":30}",
      "line\nfeed\ttab \"quote\" \\ \x01 \x7f / é \xe2\x80\xa8 🦄",
      std::string(65535, 'x'),
      [] {
        std::string s;
        while (s.size() + 4 <= 65535) s += "🦄";
        return s;
      }(),
  };
  return texts;
}

}  // namespace

TEST(Interop, Nip44BothWays) {
  REQUIRE_PEER();
  const auto a = secret_for("interop alice"), b = secret_for("interop bob");
  // Our key comes from a's secret and b's public key, while the peer gets b's secret and a's
  // public key, so its answer at index 0 matches only if both sides derive the same shared key.
  const auto ck = nip44::conversation_key(a, pub_of(b).bytes);
  ASSERT_TRUE(ck);
  const std::string key = hex(ck->bytes);

  Value req = Value::array();
  req.push_back({{"op", "conversation_key"}, {"sec", hex(b)}, {"pub", pub_of(a).to_hex()}});
  std::vector<std::string> ours;
  // Each plaintext adds three requests in a fixed order after the conversation_key request, so the
  // answers for plaintext i sit at 1 + 3i, 2 + 3i and 3 + 3i.
  for (std::size_t i = 0; i < plaintexts().size(); ++i) {
    const auto nonce = secret_for("interop nonce " + std::to_string(i));
    ours.push_back(*nip44::encrypt(plaintexts()[i], ck->bytes, nonce));
    req.push_back({{"op", "encrypt"}, {"key", key}, {"nonce", hex(nonce)}, {"plaintext", plaintexts()[i]}});
    req.push_back({{"op", "decrypt"}, {"key", key}, {"payload", ours.back()}});
    req.push_back({{"op", "encrypt"}, {"key", key}, {"plaintext", plaintexts()[i]}});  // its own random nonce
  }
  auto ans = ask(req);
  ASSERT_EQ(ans.size(), req.size());
  EXPECT_EQ(ans[0], key);
  for (std::size_t i = 0; i < plaintexts().size(); ++i) {
    const auto& theirs_fixed = ans[1 + 3 * i];
    const auto& their_plain = ans[2 + 3 * i];
    const auto& theirs_random = ans[3 + 3 * i];
    EXPECT_EQ(theirs_fixed, ours[i]) << "plaintext " << i;
    EXPECT_TRUE(their_plain == plaintexts()[i]) << "plaintext " << i;
    ASSERT_TRUE(theirs_random.is_string());
    // A payload made with the peer's own random nonce cannot be compared with ours, so it is
    // checked by decrypting it with our conversation key.
    auto back = nip44::decrypt(theirs_random.get<std::string>(), ck->bytes);
    ASSERT_TRUE(back) << "plaintext " << i;
    EXPECT_TRUE(*back == plaintexts()[i]) << "plaintext " << i;
  }
}

TEST(Interop, GiftWrapsBothWays) {
  REQUIRE_PEER();
  const auto sender = secret_for("interop sender"), recipient = secret_for("interop recipient");
  const auto eph = secret_for("interop ephemeral");
  // Both layers carry the same fixed time t, and the rumor is dated one second earlier.
  const std::uint64_t t = 1'760'000'000;
  WrapParams p;
  p.ephemeral_secret = eph;
  p.seal_nonce = secret_for("interop seal nonce");
  p.wrap_nonce = secret_for("interop wrap nonce");
  p.seal_created_at = t;
  p.wrap_created_at = t;

  Rumor small;
  small.pubkey = pub_of(sender);
  small.created_at = t - 1;
  small.kind = primitives::kinds::kStatus;
  small.tags = {primitives::kinds::marker_tag(), {"e", std::string(64, 'e'), "wss://x"}};
  small.content = plaintexts()[2];
  Rumor large = small;
  large.content.clear();
  // Content is cleared first so that to_text measures everything but the content; the rest up to
  // 40960 bytes is then filled with 'L'.
  large.content.assign(40960 - large.to_text()->size(), 'L');
  ASSERT_EQ(large.to_text()->size(), 40960u);

  const auto ours_small = *nip59::wrap(small, sender, pub_of(recipient), p);
  const auto ours_large = *nip59::wrap(large, sender, pub_of(recipient), p);

  // The template carries only created_at, kind, tags and content, with no pubkey, id or signature;
  // the peer gets the sender's key as a separate field.
  auto rumor_template = [&](const Rumor& r) {
    Value tags = Value::array();
    for (const auto& tag : r.tags) tags.push_back(tag);
    return Value{{"created_at", r.created_at}, {"kind", r.kind}, {"tags", tags}, {"content", r.content}};
  };
  Value req = Value::array();
  // Answers 0 and 1 are the peer opening our two wraps, answer 2 is the peer building a wrap from
  // our keys, nonces and times, and answer 3 is a wrap made with the peer's own randomness.
  req.push_back({{"op", "unwrap_event"}, {"wrap", event_value(ours_small)}, {"sec", hex(recipient)}});
  req.push_back({{"op", "unwrap_event"}, {"wrap", event_value(ours_large)}, {"sec", hex(recipient)}});
  req.push_back({{"op", "wrap_fixed"},
                 {"rumor", rumor_template(small)},
                 {"sender_sec", hex(sender)},
                 {"recipient", pub_of(recipient).to_hex()},
                 {"ephemeral_sec", hex(eph)},
                 {"seal_nonce", hex(p.seal_nonce)},
                 {"wrap_nonce", hex(p.wrap_nonce)},
                 {"seal_created_at", t},
                 {"wrap_created_at", t}});
  req.push_back({{"op", "wrap_event"},
                 {"rumor", rumor_template(small)},
                 {"sender_sec", hex(sender)},
                 {"recipient", pub_of(recipient).to_hex()}});
  auto ans = ask(req);
  ASSERT_EQ(ans.size(), req.size());

  // Ours opened by nostr-tools: the rumor comes back with our values.
  for (int i = 0; i < 2; ++i) {
    const Rumor& r = i == 0 ? small : large;
    const auto& got = ans[static_cast<std::size_t>(i)];
    ASSERT_TRUE(got.is_object()) << i;
    // Each field of the peer's opened rumor is compared with the rumor we wrapped, tags included
    // as JSON arrays.
    EXPECT_EQ(got["pubkey"], r.pubkey.to_hex());
    EXPECT_EQ(got["created_at"], r.created_at);
    EXPECT_EQ(got["kind"], r.kind);
    EXPECT_TRUE(got["content"] == r.content);
    EXPECT_EQ(got["tags"], rumor_template(r)["tags"]);
  }

  // Built step by step on the other side from the same keys, nonces and
  // times: byte for byte ours.
  auto fixed = NostrEvent::from_value(ans[2]);
  // Equal text shows that the IDs, signatures, ciphertexts and field order of the two wraps all
  // match.
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(fixed->to_text(), ours_small.to_text());

  // Theirs (random one-time key, back-dated times) opened by ours, at the
  // peer's clock and with the two-day window.
  ASSERT_TRUE(ans[3].is_object());
  auto theirs = NostrEvent::from_value(ans[3]["wrap"]);
  ASSERT_TRUE(theirs) << theirs.error().message;
  // The window is 172800 seconds (two days of 86400), and the peer's reported clock is passed as
  // the current time, so the result does not depend on our own clock.
  auto opened = nip59::unwrap_with_author(*theirs, recipient, ans[3]["now"].get<std::uint64_t>(), 172800);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->author, pub_of(sender));
  EXPECT_EQ(opened->rumor.content, small.content);
  EXPECT_EQ(opened->rumor.tags, small.tags);
  EXPECT_EQ(opened->rumor.kind, small.kind);
  ASSERT_TRUE(opened->rumor.id);  // nostr-tools gives its rumors an id
  // The rumor goes into the wrap unsigned, so none is expected back.
  EXPECT_FALSE(opened->rumor.sig);
}
