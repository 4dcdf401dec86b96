// Random and mutated payloads through every reader and verifier: nothing
// crashes, and no event that is unsigned, wrongly signed or signed by
// someone else is ever accepted.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/apps.hpp"
#include "tavrin/proto/clause.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/learning.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/proto/usage_sync.hpp"
#include "tavrin/verify/verify.hpp"

namespace tavrin::verify {
namespace {

namespace json = primitives::json;
namespace kinds = primitives::kinds;
using testing::FakeConsumedStore;
using testing::pubkey_of;
using testing::secret;
using testing::signed_event;

// Two distinct secrets: the guardian's signs the seeds, and the other produces correctly signed
// events from a stranger.
const auto kGuardianSk = secret(0x31);
const auto kOtherSk = secret(0x32);
const auto kGuardian = pubkey_of(kGuardianSk);
// kA and kB are the reqId and nonce in the grant seeds and the expectations in accepted(); kM is
// the machine key, also used as the subject of the apps and usage-sync seeds.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kM(64, 'd');
// Passed as now to the grant and release checks. The grant seeds' ts 1799999990 and exp 1800003600
// bracket it, and the release seed's issuedAt equals it.
constexpr std::uint64_t kNow = 1'800'000'000;

struct Seed {
  std::uint16_t kind;
  std::string text;
};

// One well-formed payload per shape the verifiers take: a grant as an allow object, a deny object
// and an array, three clause kinds, a usage sync and a release. The first test requires each one
// to be accepted when the guardian signs it.
std::vector<Seed> seeds() {
  const std::string grant_head = R"({"v":1,"reqId":")" + kA + R"(","nonce":")" + kB + R"(","ts":1799999990,"exp":1800003600,)";
  return {
      {kinds::kGrant, grant_head + R"("op":"time.extend","decision":"allow","params":{"minutesGranted":15,"limitHit":"bucket","bucketId":"g"}})"},
      {kinds::kGrant, grant_head + R"("op":"time.extend","decision":"deny","params":null})"},
      {kinds::kGrant, R"([1,"time.extend",")" + kA + R"(",")" + kB + R"(","allow",1799999990,1800003600,{"minutesGranted":1,"limitHit":"budget"}])"},
      {kinds::kClause, R"({"v":1,"kind":"apps","subject":")" + kM + R"(","issuedAt":5,"body":{"v":1,"posture":"allowlist","allowed":["a"],"holds":[{"pkg":"a","state":"blocked","untilUnix":9}],"issuedAt":5}})"},
      {kinds::kClause, R"({"v":1,"kind":"learning","issuedAt":6,"body":{"v":1,"apps":[{"id":"m","label":"M","kind":"site","domains":["d"],"url":"u"}],"issuedAt":6}})"},
      {kinds::kClause, R"({"v":1,"kind":"standdown","issuedAt":7,"body":{"v":1,"issuedAt":7,"id":"s","expiresAt":9,"graceSecs":30}})"},
      {kinds::kUsageSync, R"({"v":1,"subject":")" + kM + R"(","ts":50,"dayKey":"2026-12-15","spentElsewhereTodaySecs":600,"weekKey":"2026-12-13","elsewhereMinutesToday":")" + std::string(240, 'A') + R"("})"},
      {kinds::kRelease, R"({"v":1,"machine":")" + kM + R"(","issuedAt":1800000000})"},
  };
}

// Seeded by its constructor, so a run repeats exactly.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Applies one to three random edits chosen from seven. The loop stops once s is empty, because
  // most edits pick a position below s.size().
  std::string mutate(std::string s) {
    const int rounds = 1 + pick(3);
    for (int i = 0; i < rounds && !s.empty(); ++i) {
      switch (pick(7)) {
        case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;  // any byte, bad UTF-8 included
        // std::string::erase clamps the count, so an erase near the end just truncates.
        case 1: s.erase(pick(s.size()), 1 + pick(8)); break;
        case 2: {
          auto at = pick(s.size());
          // Duplicates a slice of up to 16 characters in place; substr clamps the slice at the end
          // of the string.
          s.insert(at, s.substr(at, 1 + pick(16)));
          break;
        }
        // pick(17) can reach index 16, which is the literal's terminating null, so a NUL byte is
        // inserted as well.
        case 3: s.insert(pick(s.size() + 1), 1, "{}[]\",:0-1eE.n\\ "[pick(17)]); break;
        case 4: replace_token(s, tokens_[pick(tokens_.size())]); break;
        case 5: {  // a digit in place of a digit: numbers move around their bounds
          // Searches forward from a random position; if no digit follows it, the string is left
          // unchanged.
          auto at = s.find_first_of("0123456789", pick(s.size()));
          if (at != std::string::npos) s[at] = static_cast<char>('0' + pick(10));
          break;
        }
        // Keeps a prefix from 0 characters up to the whole string.
        case 6: s = s.substr(0, pick(s.size() + 1)); break;
      }
    }
    return s;
  }

  // Concatenates 1 to 40 tokens with no grammar enforced, so the result is mostly broken JSON and
  // only sometimes valid.
  std::string random_json() {
    std::string s;
    const int n = 1 + pick(40);
    for (int i = 0; i < n; ++i) s += tokens_[pick(tokens_.size())];
    return s;
  }

  // n must be at least 1, since n - 1 on a size_t 0 wraps to the maximum.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  void replace_token(std::string& s, const std::string& with) {
    // Replace the value after a random ':' up to the next ',' or '}'.
    auto colon = s.find(':', pick(s.size()));
    if (colon == std::string::npos) return;
    auto end = s.find_first_of(",}", colon + 1);
    // When no ',' or '}' follows the colon, the value runs to the end of the string.
    if (end == std::string::npos) end = s.size();
    s.replace(colon + 1, end - colon - 1, with);
  }

  std::mt19937 rng_;
  // Tokens include numbers at and just past integer widths (65536, 2^32, 2^64 - 1, 2^64), truthy
  // and falsy values, near-miss strings and bare structural characters.
  std::vector<std::string> tokens_{"null", "true", "false", "-1", "-0", "0", "1.5", "1e3", "65536", "1441",
                                   "4294967296", "18446744073709551615", "18446744073709551616", "\"\"", "\"x\"",
                                   "[]", "{}", "[1,2]", "{\"v\":1}", "\"" + kA + "\"", "\"" + std::string(64, 'A') + "\"",
                                   "\"allow\"", "\"Allow\"", "\"time.extend\"", "\"flathub\"", "{", "}", "[", "]", ",",
                                   ":", "\"v\":1", "\"v\":2", "\"issuedAt\":1"};
};

// Feeds the text to every parser and, wherever one succeeds, to the methods that run on its
// result. All results are discarded, because only the absence of a crash is tested here.
void through_every_reader(const std::string& text) {
  (void)proto::GrantPayload::from_json(text);
  (void)proto::ClausePayload::from_json(text);
  (void)proto::ReleasePayload::from_json(text);
  (void)proto::UsageSyncPayload::from_json(text);
  (void)proto::GrantApps::from_text(text);
  (void)json::from_text<proto::GiftBody>(text);
  (void)json::from_text<proto::StandDownBody>(text);
  if (auto g = proto::GrantPayload::from_json(text)) (void)g->grant_params();
  if (auto c = proto::ClausePayload::from_json(text)) {
    (void)proto::GrantApps::from_value(c->body);
    (void)proto::GrantLearning::from_value(c->body);
    if (auto apps = proto::GrantApps::from_value(c->body)) (void)apps->effective_at(6);
  }
  if (auto v = json::parse_value(text)) {
    (void)proto::GrantLearning::from_value(*v);
    (void)proto::GrantApps::from_value(*v);
    for (int op = 0; op < 5; ++op) (void)proto::GrantParams::parse(static_cast<proto::OpType>(op), *v);
  }
}

// Whether any verifier accepts the event (each with the arguments that a
// matching, well-formed seed would pass).
bool accepted(const primitives::NostrEvent& e) {
  // A fresh store per call keeps a reqId consumed in an earlier call from making a later
  // acceptance fail as Replayed. Within one call, a later op still sees Replayed, but by then any
  // is already set.
  FakeConsumedStore store;
  const auto req = *primitives::ReqId::from_hex(kA);
  const auto nonce = *primitives::Nonce::from_hex(kB);
  const auto machine = *primitives::PubKey::from_hex(kM);
  bool any = false;
  for (int op = 0; op < 5; ++op)
    any |= verify_grant(e, GrantExpectation{kGuardian, req, nonce, kNow, static_cast<proto::OpType>(op)}, store)
               .has_value();
  // Clause kinds 0 to 14 are tried, each without a highest_stored, so the newness check never
  // refuses.
  for (int k = 0; k < 15; ++k) any |= verify_clause(e, kGuardian, static_cast<proto::ClauseKind>(k), {}).has_value();
  any |= verify_usage_sync(e, kGuardian, {}).has_value();
  any |= verify_release(e, kGuardian, machine, kNow).has_value();
  return any;
}

TEST(Fuzz, SeedsAreAcceptedWhenSignedByTheGuardian) {
  for (const auto& s : seeds()) EXPECT_TRUE(accepted(signed_event(kGuardianSk, s.kind, s.text))) << s.text;
}

TEST(Fuzz, MutatedPayloadsNeverCrashAndForgeriesAreNeverAccepted) {
  // A fixed seed makes the 3000 cases the same on every run.
  Mutator m(20261215);
  const auto corpus = seeds();
  int accepted_genuine = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto& seed = corpus[m.pick(corpus.size())];
    // Every tenth case uses random tokens instead of a mutated seed.
    const std::string text = (i % 10 == 0) ? m.random_json() : m.mutate(seed.text);
    through_every_reader(text);

    // The seed's genuine event with its content swapped: unsigned for this text.
    auto stale = signed_event(kGuardianSk, seed.kind, seed.text);
    // The id and signature still belong to the seed's text, so the recomputed id no longer
    // matches.
    stale.content = text;
    // A mutation can give back the seed unchanged (for example, a digit replaced by itself), and
    // that event is genuine.
    if (text != seed.text) {
      EXPECT_FALSE(accepted(stale)) << text;
    }

    // Any stray kind with the seed's signature: still not signed for it.
    auto other_kind = signed_event(kGuardianSk, seed.kind, seed.text);
    // Kinds 31111 to 31118 are tried. The kind is part of the hashed id, so any change breaks the
    // id.
    other_kind.kind = static_cast<std::uint16_t>(31111 + m.pick(8));
    if (other_kind.kind != seed.kind) {
      EXPECT_FALSE(accepted(other_kind));
    }

    // The remaining checks sign the text itself, and only text that is valid UTF-8 goes that far.
    if (!primitives::text::is_valid_utf8(text)) continue;
    // Properly signed, but by someone else.
    EXPECT_FALSE(accepted(signed_event(kOtherSk, seed.kind, text))) << text;
    // Properly signed by the guardian: may pass or not, but the envelope holds.
    auto genuine = signed_event(kGuardianSk, seed.kind, text);
    auto broken = genuine;
    // XOR with a value from 1 to 255 always changes the byte, so broken differs from genuine in
    // exactly one signature byte.
    broken.sig.bytes[m.pick(64)] ^= static_cast<std::uint8_t>(1 + m.pick(255));
    EXPECT_FALSE(accepted(broken)) << text;
    if (accepted(genuine)) {
      ++accepted_genuine;
      EXPECT_TRUE(id_is_consistent(genuine) && signature_is_valid(genuine));
    }
  }
  // The mutations stay close enough to the seeds that some still pass.
  EXPECT_GT(accepted_genuine, 0);
}

TEST(Fuzz, RandomEnvelopesAreNeverAccepted) {
  Mutator m(7);
  const auto corpus = seeds();
  for (int i = 0; i < 500; ++i) {
    const auto& seed = corpus[m.pick(corpus.size())];
    primitives::NostrEvent e;
    e.kind = seed.kind;
    e.content = seed.text;
    e.pubkey = kGuardian;
    // Both created_at and the signature are random. On odd cases the id is computed correctly, so
    // only the signature can reject the event.
    e.created_at = m.pick(1u << 31);
    for (auto& b : e.sig.bytes) b = static_cast<std::uint8_t>(m.pick(256));
    if (i % 2) e.id = crypto::event::compute_id(e);  // a right id does not make a signature
    EXPECT_FALSE(accepted(e));
  }
}

}  // namespace
}  // namespace tavrin::verify
