/*
 * Tests gift wrapping and unwrapping. A rumor is serialised and NIP-44 encrypted into a kind 13
 * seal signed by the sender, and that seal is encrypted into a kind 1059 wrap signed by a one-time
 * key and tagged with the recipient. Fixture fixes every secret, nonce and time so each wrap is
 * reproducible, and its hand-built helpers put seals and wraps around arbitrary text to reach each
 * refusal. unwrap_with_author undoes the layers and reports the first check that fails. The tests
 * pin that order, the inclusive age window, the rumor's text forms, and the outcomes of the
 * author-asked and pre-checked shortcuts.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tavrin/primitives/kinds.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrin/transport/nip59.hpp"
#include "test_util.hpp"

using namespace tavrin;
using namespace tavrin::transport;
using namespace tavrin::transport::testutil;
using K = Nip59Error::Kind;

namespace {

// A fixed clock value, used both as the creation time and as the default now.
constexpr std::uint64_t kNow = 1'750'000'000;
// The default max_age for open: the wrap's time must lie within this distance of now in either
// direction.
constexpr std::uint64_t kMaxAge = 172'800;

// Each secret comes from a label, so the keys stay the same across runs and across tests.
struct Fixture {
  crypto::Bytes32 sender = secret_for("nip59 sender");
  crypto::Bytes32 recipient = secret_for("nip59 recipient");
  crypto::Bytes32 ephemeral = secret_for("nip59 ephemeral");

  // Seal and wrap times are separate parameters so tests can move each one alone. The nonce labels
  // match those in the hand-built helpers.
  WrapParams params(std::uint64_t seal_at = kNow, std::uint64_t wrap_at = kNow) const {
    WrapParams p;
    p.ephemeral_secret = ephemeral;
    p.seal_nonce = secret_for("seal nonce");
    p.wrap_nonce = secret_for("wrap nonce");
    p.seal_created_at = seal_at;
    p.wrap_created_at = wrap_at;
    return p;
  }
  // The rumor is unsigned, with no id or sig. Its author is the sender, it is dated five before
  // kNow, and it carries the marker tag.
  Rumor rumor(std::string content = R"({"v":1,"op":"time.extend"})") const {
    Rumor r;
    r.pubkey = pub_of(sender);
    r.created_at = kNow - 5;
    r.kind = primitives::kinds::kRequest;
    r.tags = {primitives::kinds::marker_tag()};
    r.content = std::move(content);
    return r;
  }
  NostrEvent wrap_of(const Rumor& r) const {
    auto w = nip59::wrap(r, sender, pub_of(recipient), params());
    EXPECT_TRUE(w);
    return *w;
  }
  // A gift wrap around an arbitrary seal text, signed by the one-time key.
  NostrEvent wrap_seal_text(const std::string& seal_text, std::uint64_t at = kNow) const {
    // The wrap key pairs the one-time secret with the recipient's public key, matching what the
    // recipient derives from the wrap's pubkey.
    auto key = nip44::conversation_key(ephemeral, pub_of(recipient).bytes);
    auto content = nip44::encrypt(seal_text, key->bytes, secret_for("wrap nonce"));
    // The wrap is kind 1059 with the single p tag and a proper signature, so unwrap passes the
    // wrap's own checks and reaches seal_text.
    auto w = nip59::sign_event_raw(ephemeral, 1059, at, {{"p", pub_of(recipient).to_hex()}}, *content);
    EXPECT_TRUE(w);
    return *w;
  }
  // A seal of any kind around an arbitrary rumor text, signed by the sender
  // (or `by`).
  NostrEvent seal_of_text(const std::string& rumor_text, std::uint16_t kind = 13,
                          const crypto::Bytes32* by = nullptr) const {
    // signer defaults to the sender. The encryption key pairs the signer with the recipient, so a
    // seal made by another signer still decrypts for the recipient.
    const crypto::Bytes32& signer = by ? *by : sender;
    auto key = nip44::conversation_key(signer, pub_of(recipient).bytes);
    auto content = nip44::encrypt(rumor_text, key->bytes, secret_for("seal nonce"));
    auto s = nip59::sign_event_raw(signer, kind, kNow, {}, *content);
    EXPECT_TRUE(s);
    return *s;
  }
  // Opens as the recipient and accepts a wrap time within kMaxAge of now.
  std::expected<Unwrapped, Nip59Error> open(const NostrEvent& w, std::uint64_t now = kNow) const {
    return nip59::unwrap_with_author(w, recipient, now, kMaxAge);
  }
};

// Wraps a NIP-44 error kind into the Nip59Error that unwrap reports for it.
Nip59Error nip44_error(Nip44Error e) { return Nip59Error::of(e); }

}  // namespace

TEST(Nip59, WrapThenUnwrapGivesTheRumorAndItsAuthor) {
  Fixture f;
  const Rumor rumor = f.rumor();
  const NostrEvent w = f.wrap_of(rumor);

  // The outer event must not expose the sender: its pubkey is the one-time key's.
  EXPECT_EQ(w.kind, 1059);
  EXPECT_EQ(w.pubkey, pub_of(f.ephemeral));
  EXPECT_NE(w.pubkey, pub_of(f.sender));
  EXPECT_EQ(w.tags, (Tags{{"p", pub_of(f.recipient).to_hex()}}));
  EXPECT_EQ(w.created_at, kNow);
  EXPECT_TRUE(nip59::sig_valid(w));

  // The seal inside: kind 13, no tags, the caller's time, signed by the sender.
  auto wk = nip44::conversation_key(f.recipient, w.pubkey.bytes);
  auto seal = NostrEvent::from_text(*nip44::decrypt(w.content, wk->bytes));
  ASSERT_TRUE(seal);
  EXPECT_EQ(seal->kind, 13);
  EXPECT_TRUE(seal->tags.empty());
  EXPECT_EQ(seal->created_at, kNow);
  EXPECT_EQ(seal->pubkey, pub_of(f.sender));
  EXPECT_TRUE(nip59::sig_valid(*seal));
  auto sk = nip44::conversation_key(f.recipient, seal->pubkey.bytes);
  // The seal text is the rumor serialised in the field order pubkey, created_at, kind, tags,
  // content, with no id or sig; kNow - 5 appears as 1749999995.
  EXPECT_EQ(*nip44::decrypt(seal->content, sk->bytes),
            R"({"pubkey":")" + pub_of(f.sender).to_hex() +
                R"(","created_at":1749999995,"kind":31111,"tags":[["t","tavrin-device"]],"content":"{\"v\":1,\"op\":\"time.extend\"}"})");

  // max_age 0 still opens because now equals the wrap time exactly.
  auto opened = nip59::unwrap_with_author(w, f.recipient, kNow, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->rumor, rumor);
  // Unwrapping adds no id or signature to an unsigned rumor.
  EXPECT_FALSE(opened->rumor.id);
  EXPECT_FALSE(opened->rumor.sig);
  EXPECT_EQ(opened->author, pub_of(f.sender));

  // Deterministic: the same inputs give the same bytes.
  EXPECT_EQ(f.wrap_of(rumor).to_text(), w.to_text());
  // Seal and wrap times are the caller's, separately.
  auto later = nip59::wrap(rumor, f.sender, pub_of(f.recipient), f.params(kNow - 7, kNow + 3));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->created_at, kNow + 3);
  auto later_seal = NostrEvent::from_text(*nip44::decrypt(later->content, wk->bytes));
  EXPECT_EQ(later_seal->created_at, kNow - 7);
}

TEST(Nip59, SignedRumorKeepsItsIdAndSignature) {
  Fixture f;
  // A signed kind 31112 event with a d tag becomes a rumor that carries its id and sig; after the
  // round trip, into_signed_event must rebuild the same event.
  auto signed_event = nip59::sign_event_raw(f.sender, 31112, kNow, {{"d", "x"}}, "body");
  ASSERT_TRUE(signed_event);
  Rumor r{signed_event->id,  signed_event->pubkey,  signed_event->created_at, signed_event->kind,
          signed_event->tags, signed_event->content, signed_event->sig};
  auto opened = f.open(f.wrap_of(r));
  ASSERT_TRUE(opened);
  auto back = std::move(opened->rumor).into_signed_event();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *signed_event);
}

TEST(Nip59, AgeWindowIsInclusiveBothWaysAndCheckedFirst) {
  Fixture f;
  struct Case {
    std::uint64_t wrap_at, now, max_age;
    bool opens;
  };
  // The bounds are inclusive: now = kNow plus or minus kMaxAge opens, and one step further fails
  // as Stale. With max_age 0, only a now equal to the wrap time opens. The last case, with the
  // wrap at 0 and both now and max_age at the uint64 maximum, opens because the difference equals
  // max_age exactly.
  const Case cases[] = {
      {kNow, kNow + kMaxAge, kMaxAge, true},      {kNow, kNow + kMaxAge + 1, kMaxAge, false},
      {kNow, kNow - kMaxAge, kMaxAge, true},      {kNow, kNow - kMaxAge - 1, kMaxAge, false},
      {kNow, kNow, 0, true},                      {kNow, kNow + 1, 0, false},
      {0, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    // Only the wrap time varies from case to case, while the seal stays at kNow.
    auto w = nip59::wrap(f.rumor(), f.sender, pub_of(f.recipient), f.params(kNow, c.wrap_at));
    ASSERT_TRUE(w);
    auto r = nip59::unwrap_with_author(*w, f.recipient, c.now, c.max_age);
    EXPECT_EQ(r.has_value(), c.opens) << c.wrap_at << " " << c.now;
    if (!c.opens) {
      EXPECT_EQ(r.error(), Nip59Error::of(K::Stale));
    }
  }
  // Staleness wins over a broken signature and a wrong kind does not.
  auto broken = f.wrap_of(f.rumor());
  broken.sig.bytes[0] ^= 1;
  EXPECT_EQ(f.open(broken, kNow + kMaxAge + 1).error(), Nip59Error::of(K::Stale));
  // Together with the previous check, this gives the order: kind first, then age, then the wrap's
  // signature.
  broken.kind = 1058;
  EXPECT_EQ(f.open(broken, kNow + kMaxAge + 1).error(), Nip59Error::of(K::NotGiftWrap));
}

TEST(Nip59, RefusalsName) {
  Fixture f;
  // Serialised text of the fixture rumor, sealed by hand for the seal-level cases.
  const std::string rumor_text = *f.rumor().to_text();
  const NostrEvent good = f.wrap_of(f.rumor());

  auto altered_id = good;
  altered_id.id.bytes[31] ^= 1;
  auto altered_content = good;
  // Changing one base64 letter of the content fails as BadWrapSignature, not at decryption,
  // because the wrap's signature is checked before its content is opened.
  altered_content.content[10] = altered_content.content[10] == 'A' ? 'B' : 'A';
  auto wrong_kind = good;
  wrong_kind.kind = 1058;

  Rumor someone_else = f.rumor();
  someone_else.pubkey = pub_of(secret_for("impostor"));
  auto bad_seal_sig = f.seal_of_text(rumor_text);
  bad_seal_sig.sig.bytes[7] ^= 1;

  // This wrap is properly signed but encrypted for another key, so the recipient's key fails at
  // the NIP-44 MAC.
  auto other_recipient = nip59::wrap(f.rumor(), f.sender, pub_of(secret_for("someone")), f.params());

  // The cases run from the outer layer inward. The order is kind, wrap signature, wrap decryption,
  // and seal JSON, where a seal without sig is refused as Json. Then come seal kind, seal
  // signature, seal content, and rumor JSON, where a rumor without pubkey is Json. Last, the
  // rumor's pubkey is checked against the seal's signer.
  const std::pair<const char*, std::pair<NostrEvent, Nip59Error>> cases[] = {
      {"kind is not 1059", {wrong_kind, Nip59Error::of(K::NotGiftWrap)}},
      {"altered wrap id", {altered_id, Nip59Error::of(K::BadWrapSignature)}},
      {"altered wrap content", {altered_content, Nip59Error::of(K::BadWrapSignature)}},
      {"for another recipient", {*other_recipient, nip44_error(Nip44Error::InvalidMac)}},
      {"seal is not JSON", {f.wrap_seal_text("not json"), Nip59Error::of(K::Json)}},
      {"seal lacks sig",
       {f.wrap_seal_text(R"({"id":"00","pubkey":"00","created_at":1,"kind":13,"tags":[],"content":""})"),
        Nip59Error::of(K::Json)}},
      {"seal of kind 14", {f.wrap_seal_text(f.seal_of_text(rumor_text, 14).to_text()), Nip59Error::of(K::NotSeal)}},
      {"seal signature broken", {f.wrap_seal_text(bad_seal_sig.to_text()), Nip59Error::of(K::BadSealSignature)}},
      {"seal content not NIP-44",
       {f.wrap_seal_text(nip59::sign_event_raw(f.sender, 13, kNow, {}, "plain")->to_text()),
        nip44_error(Nip44Error::Base64)}},
      {"rumor is not JSON", {f.wrap_seal_text(f.seal_of_text("[1,2").to_text()), Nip59Error::of(K::Json)}},
      {"rumor without pubkey",
       {f.wrap_seal_text(f.seal_of_text(R"({"created_at":1,"kind":1,"tags":[],"content":""})").to_text()),
        Nip59Error::of(K::Json)}},
      {"rumor by someone else", {f.wrap_of(someone_else), Nip59Error::of(K::AuthorMismatch)}},
  };
  for (const auto& [name, c] : cases) {
    auto r = f.open(c.first);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), c.second) << name;
  }

  crypto::Bytes32 zero{};
  // The secret zero is refused at key agreement when opening, and when wrapping in either the
  // sender or the one-time role; at signing it is refused with the Crypto kind.
  EXPECT_EQ(nip59::unwrap_with_author(good, zero, kNow, kMaxAge).error(), nip44_error(Nip44Error::Ecdh));
  EXPECT_EQ(nip59::wrap(f.rumor(), zero, pub_of(f.recipient), f.params()).error(), nip44_error(Nip44Error::Ecdh));
  auto bad_ephemeral = f.params();
  bad_ephemeral.ephemeral_secret = zero;
  EXPECT_EQ(nip59::wrap(f.rumor(), f.sender, pub_of(f.recipient), bad_ephemeral).error(),
            nip44_error(Nip44Error::Ecdh));
  EXPECT_EQ(nip59::sign_event_raw(zero, 1, 0, {}, "").error(), Nip59Error::of(K::Crypto));
  // The bytes C3 28 are not valid UTF-8, and wrap refuses such a rumor as Json.
  EXPECT_EQ(nip59::wrap(f.rumor("bad \xc3\x28 utf-8"), f.sender, pub_of(f.recipient), f.params()).error(),
            Nip59Error::of(K::Json));
}

TEST(Nip59, LargestRumorThatFitsAWrap) {
  Fixture f;
  Rumor r = f.rumor("");
  // The overhead is the rumor text with empty content. Each 'z' needs no escaping and adds exactly
  // one byte, so the text reaches 40960.
  const std::size_t overhead = r.to_text()->size();
  r.content.assign(40960 - overhead, 'z');
  ASSERT_EQ(r.to_text()->size(), 40960u);
  auto w = nip59::wrap(r, f.sender, pub_of(f.recipient), f.params());
  ASSERT_TRUE(w);
  auto opened = f.open(*w);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->rumor, r);

  r.content.push_back('z');  // 40961 bytes: the seal's text passes 65535
  EXPECT_EQ(nip59::wrap(r, f.sender, pub_of(f.recipient), f.params()).error(),
            nip44_error(Nip44Error::InvalidLength));
}

TEST(Nip59, SigValidChecksIdAndSignature) {
  Fixture f;
  // sign_event_raw computes the id and the signature and sets pubkey from the secret.
  auto e = *nip59::sign_event_raw(f.sender, 1, kNow, {{"t", "x"}}, "hi");
  EXPECT_TRUE(nip59::sig_valid(e));
  EXPECT_EQ(e.pubkey, pub_of(f.sender));
  // A changed content (and so a changed id), one flipped signature bit, or another pubkey must
  // each fail sig_valid.
  auto changed = e;
  changed.content = "ho";
  EXPECT_FALSE(nip59::sig_valid(changed));
  changed = e;
  changed.sig.bytes[63] ^= 0x40;
  EXPECT_FALSE(nip59::sig_valid(changed));
  changed = e;
  changed.pubkey = pub_of(f.recipient);
  EXPECT_FALSE(nip59::sig_valid(changed));
  // Deterministic signing.
  EXPECT_EQ(*nip59::sign_event_raw(f.sender, 1, kNow, {{"t", "x"}}, "hi"), e);
}

TEST(Rumor, TextFormsAndSignedConversion) {
  Fixture f;
  const std::string pk = pub_of(f.sender).to_hex();
  const std::string id(64, 'a'), sig(128, 'b');
  // The shared fields in serialised order; each form below adds id and sig around them.
  const std::string base = R"("pubkey":")" + pk + R"(","created_at":7,"kind":31111,"tags":[["t"]],"content":"c")";

  auto bare = Rumor::from_text("{" + base + "}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->id);
  EXPECT_FALSE(bare->sig);
  EXPECT_EQ(*bare->to_text(), "{" + base + "}");
  // A rumor without id and sig cannot become a signed event.
  EXPECT_FALSE(Rumor(*bare).into_signed_event());

  // An id or sig given as null, and unknown members such as extra, read the same as absent ones.
  auto nulls = Rumor::from_text(R"({"id":null,"sig":null,"extra":[1],)" + base + "}");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *bare);

  auto id_only = Rumor::from_text(R"({"id":")" + id + R"(",)" + base + "}");
  ASSERT_TRUE(id_only);
  EXPECT_FALSE(Rumor(*id_only).into_signed_event());

  auto full = Rumor::from_text(R"({"sig":")" + sig + R"(","id":")" + id + R"(",)" + base + "}");
  ASSERT_TRUE(full);
  // The output puts id first and sig last, whatever order the input used.
  EXPECT_EQ(*full->to_text(), R"({"id":")" + id + R"(",)" + base + R"(,"sig":")" + sig + R"("})");
  auto ev = Rumor(*full).into_signed_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->to_text(), *full->to_text());

  // The array form holds seven elements in the order id, pubkey, created_at, kind, tags, content,
  // sig, with null for a missing id or sig.
  auto arr = Rumor::from_text(R"([null,")" + pk + R"(",7,31111,[["t"]],"c",null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *bare);

  // Each text breaks one rule. The id must be lower-case hex and the sig must be full length (128
  // characters here). The kind must be present and at most 65535, and no member may repeat. An
  // array must have exactly seven elements, and tag elements must be strings.
  const std::pair<const char*, std::string> bad[] = {
      {"upper-case id", R"({"id":")" + std::string(64, 'A') + R"(",)" + base + "}"},
      {"short sig", R"({"sig":"bb",)" + base + "}"},
      {"missing kind", R"({"pubkey":")" + pk + R"(","created_at":7,"tags":[],"content":"c"})"},
      {"kind too large", R"({"pubkey":")" + pk + R"(","created_at":7,"kind":65536,"tags":[],"content":"c"})"},
      {"duplicate content", "{" + base + R"(,"content":"d"})"},
      {"array of 6", R"([null,")" + pk + R"(",7,31111,[],"c"])"},
      {"tag not strings", R"({"pubkey":")" + pk + R"(","created_at":7,"kind":1,"tags":[[1]],"content":"c"})"},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(Rumor::from_text(text)) << name;
}

// The opener's shortcuts refuse nothing it would accept and accept nothing
// it would refuse. A wrap the relay client found genuine is not checked
// again; any other is, however it arrives. With a seal author asked for,
// it opens exactly what the plain opening gives with that author, and a
// seal anyone else signed is refused as soon as it is read: before its
// signature (a broken one is then not what it meets) and before its
// content is decrypted (content that is no NIP-44 is then not what it
// meets). Without one (pairing offers, from anyone) it opens what the
// plain opening opens.
TEST(Nip59, ShortcutsKeepEveryOutcome) {
  using crypto::event::CheckedEvent;
  Fixture f;
  // A third party whose secret signs seals and wraps that the sender did not make.
  const crypto::Bytes32 stranger = secret_for("nip59 stranger");
  const std::string rumor_text = *f.rumor().to_text();
  const NostrEvent good = f.wrap_of(f.rumor());
  auto bad_outer_sig = good;
  bad_outer_sig.sig.bytes[9] ^= 1;

  Rumor by_stranger = f.rumor();
  by_stranger.pubkey = pub_of(stranger);
  // A genuine wrap whose rumor and seal both belong to the stranger. It opens plainly, but is
  // refused as ForeignSeal when the sender is asked for.
  const NostrEvent strangers = *nip59::wrap(by_stranger, stranger, pub_of(f.recipient), f.params());
  Rumor impostor = f.rumor();
  impostor.pubkey = pub_of(secret_for("impostor"));
  auto broken_seal = f.seal_of_text(rumor_text);
  broken_seal.sig.bytes[7] ^= 1;
  auto strangers_broken_seal = f.seal_of_text(rumor_text, 13, &stranger);
  strangers_broken_seal.sig.bytes[7] ^= 1;
  // A stranger's seal whose content is the plain word "plain" rather than a NIP-44 payload.
  const auto strangers_plain_seal = *nip59::sign_event_raw(stranger, 13, kNow, {}, "plain");
  // The sender's own rumor, as signed, sealed again by a stranger.
  const NostrEvent resealed = f.wrap_seal_text(f.seal_of_text(rumor_text, 13, &stranger).to_text());

  // Bare uses the plain call. Unchecked hands the wrap in as a CheckedEvent constructed directly,
  // and Checked passes it through CheckedEvent::check first.
  enum class Via { Bare, Unchecked, Checked };
  const std::optional<PubKey> none, sender = pub_of(f.sender);
  const Nip59Error foreign = Nip59Error::of(K::ForeignSeal);
  const struct {
    const char* name;
    NostrEvent wrap;
    Via via;
    std::optional<Nip59Error> plain;        // opening with no author asked (nothing: it opens)
    std::optional<Nip59Error> from_sender;  // with the sender asked for
  } cases[] = {
      {"genuine, found so by the relay client", good, Via::Checked, {}, {}},
      {"genuine, from a port that checks nothing", good, Via::Unchecked, {}, {}},
      {"outer signature broken, from a port that checks nothing", bad_outer_sig, Via::Unchecked,
       Nip59Error::of(K::BadWrapSignature), Nip59Error::of(K::BadWrapSignature)},
      {"outer signature broken, found so", bad_outer_sig, Via::Checked, Nip59Error::of(K::BadWrapSignature),
       Nip59Error::of(K::BadWrapSignature)},
      {"outer signature broken, bare", bad_outer_sig, Via::Bare, Nip59Error::of(K::BadWrapSignature),
       Nip59Error::of(K::BadWrapSignature)},
      {"a stranger's genuine wrap", strangers, Via::Checked, {}, foreign},
      {"the sender's seal, its signature broken", f.wrap_seal_text(broken_seal.to_text()), Via::Checked,
       Nip59Error::of(K::BadSealSignature), Nip59Error::of(K::BadSealSignature)},
      {"a stranger's seal, its signature broken", f.wrap_seal_text(strangers_broken_seal.to_text()), Via::Checked,
       Nip59Error::of(K::BadSealSignature), foreign},
      {"a stranger's seal, its content no NIP-44", f.wrap_seal_text(strangers_plain_seal.to_text()), Via::Checked,
       nip44_error(Nip44Error::Base64), foreign},
      {"the sender's seal, a rumor by someone else", f.wrap_of(impostor), Via::Checked,
       Nip59Error::of(K::AuthorMismatch), Nip59Error::of(K::AuthorMismatch)},
      {"the sender's rumor, sealed by a stranger", resealed, Via::Checked, Nip59Error::of(K::AuthorMismatch),
       foreign},
      {"a seal of kind 14", f.wrap_seal_text(f.seal_of_text(rumor_text, 14).to_text()), Via::Checked,
       Nip59Error::of(K::NotSeal), Nip59Error::of(K::NotSeal)},
  };
  for (const auto& c : cases) {
    const auto as_read = [&] {
      return c.via == Via::Checked ? CheckedEvent::check(c.wrap) : CheckedEvent(c.wrap);
    };
    const auto open = [&](const std::optional<PubKey>& author) {
      // Bare with no author is the plain call; with an author, it goes through unwrap_with_author
      // from a directly constructed CheckedEvent.
      if (c.via == Via::Bare && !author) return f.open(c.wrap);
      return nip59::unwrap_with_author(as_read(), f.recipient, kNow, kMaxAge, author);
    };
    // The full plain opening, which every shortcut result must equal whenever it succeeds.
    const auto reference = f.open(c.wrap);  // the plain opening, every check made
    for (const auto& author : {none, sender}) {
      const auto got = open(author);
      const auto& expected = author ? c.from_sender : c.plain;
      const std::string name = std::string(c.name) + (author ? ", sender asked for" : ", no author asked");
      // An empty expectation means the call must succeed, and its rumor and author must then equal
      // the reference.
      ASSERT_EQ(got.has_value(), !expected) << name;
      if (expected) {
        EXPECT_EQ(got.error(), *expected) << name;
      } else {
        EXPECT_EQ(got->rumor, reference->rumor) << name;
        EXPECT_EQ(got->author, reference->author) << name;
      }
      // What the plain opening gives and the caller keeps, no more, no less.
      const bool kept = reference && (!author || reference->author == *author);
      EXPECT_EQ(got.has_value(), kept) << name;
    }
  }
}
