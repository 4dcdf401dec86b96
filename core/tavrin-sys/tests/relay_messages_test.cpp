/*
 * Tests the relay protocol's text layer: writing REQ, COUNT, CLOSE and EVENT texts, reading relay
 * replies and COUNT answers, the first-bytes check `may_be`, relay URL parsing, and the
 * AnswerReader that turns one subscription's frames into kept or streamed events. Many tests hold
 * parse_relay_message to `by_tree`, a reference reading built on the JSON tree, so a change to the
 * parser must keep both agreeing on every listed frame. Helpers build a fixed sample event, signed
 * wraps under one secret, and EVENT frames for a subscription id. AnswerReader tests feed frames
 * in order to `take` until it returns false, then inspect events, forging, forged, refused and
 * refused_frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/relay_real.hpp"

namespace tavrin::sys::relay::real {
namespace {

using primitives::PubKey;

// Builds a key from 64 copies of one hex digit; the dereference relies on from_hex accepting it,
// which each digit used here does.
PubKey key(char digit) { return *PubKey::from_hex(std::string(64, digit)); }

// The content mixes a newline, quotes, a backslash, a multibyte sequence and a control byte, so a
// text writer must escape some of them and pass others through as raw bytes. The id and sig are
// fixed hex, not computed, so parse tests can compare fields without any signing.
NostrEvent sample_event() {
  NostrEvent e;
  e.id = *primitives::EventId::from_hex(std::string(64, 'a'));
  e.pubkey = key('b');
  e.created_at = 1700000000;
  e.kind = 1059;
  e.tags = {{"p", std::string(64, 'c'), "wss://r.example"}, {"t", "tavrin-device"}};
  e.content = "line\n\"quoted\" \\ \xe2\x80\xa8 \x01";
  e.sig = *primitives::Sig::from_hex(std::string(128, 'd'));
  return e;
}

// Keys come out in byte order ("#p", "authors", "kinds", "limit", "since", "until") and an absent
// field is left out; `big` shows a present limit of 0 is still written and since at the uint64
// maximum is written in full.
TEST(RelayMessages, ReqTextsKeepKeyOrderAndCarryOnlyPresentKeys) {
  const std::string k(64, '1');
  struct Case {
    Filter filter;
    std::string text;
  };
  Filter full;
  full.kinds = {1059, 31112};
  full.authors = {key('2'), key('3')};
  full.p_tags = {key('1')};
  full.since = 100;
  full.limit = 5;
  Filter wrap_poll;
  wrap_poll.kinds = {1059};
  wrap_poll.p_tags = {key('1')};
  wrap_poll.since = 100;
  Filter big;
  // The largest uint64 value, so the number writer must neither wrap nor add a sign.
  big.since = 18446744073709551615ull;
  big.limit = 0;
  // Same as wrap_poll plus until, so the first expected text differs from the third only by its
  // trailing "until":4000.
  Filter page = wrap_poll;  // a poll asking further back
  page.until = 4000;
  const Case cases[] = {
      {page, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"kinds":[1059],"since":100,"until":4000}])"},
      {Filter{}, R"(["REQ","tavrin",{}])"},
      {wrap_poll, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"kinds":[1059],"since":100}])"},
      {full, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"authors":[")" + std::string(64, '2') + R"(",")" +
                 std::string(64, '3') + R"("],"kinds":[1059,31112],"limit":5,"since":100}])"},
      {big, R"(["REQ","tavrin",{"limit":0,"since":18446744073709551615}])"},
  };
  // Each filter is checked both as a REQ text and as a COUNT text.
  for (const auto& c : cases) {
    EXPECT_EQ(req_message("tavrin", c.filter), c.text);
    // A COUNT asks of the very filter a REQ reads.
    EXPECT_EQ(count_message("tavrin", c.filter), R"(["COUNT")" + c.text.substr(6));
  }
}

// A relay's reply to a COUNT is hostile input: only an exact, unsigned,
// unambiguous number for our subscription is a count; a refusal or a
// number that is not one ends the wait without one; anything else is
// nothing of the answer.
TEST(RelayMessages, CountRepliesGiveANumberOnlyWhenItIsExact) {
  using K = CountReply::Kind;
  // Each entry adds a number and a comma, two marks, so a frame holding kSmallFrameMarks of them
  // is over the small frame bound before its count is read.
  std::string many_zeros;
  for (std::size_t i = 0; i < kSmallFrameMarks; ++i) many_zeros += "0,";
  // A value-initialised CountReply (`{}`) stands for a frame that is no part of the answer. The
  // cases show blanks and extra trailing elements are allowed, while a repeated "count" key, a
  // non-boolean or true "approximate", a sign, a fraction, a string, 2^64 or a missing count
  // refuse. A NOTICE refuses only when its text starts with a known prefix, so "Welcome! Invalid:"
  // and "your account is rate-limited" are ignored.
  const struct {
    std::string text;
    CountReply want;
  } cases[] = {
      {R"(["COUNT","tavrin",{"count":7}])", {K::Count, 7}},
      {R"(["COUNT","tavrin",{"count":0}])", {K::Count, 0}},
      {R"(["COUNT","tavrin",{"count":18446744073709551615,"approximate":false,"hll":"00"}])",
       {K::Count, 18446744073709551615ull}},
      {R"( [ "COUNT" , "tavrin" , { "count" : 3 } , "more" ] )", {K::Count, 3}},
      {R"(["COUNT","tavrin",{"count":7,"approximate":true}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":7,"approximate":"no"}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":-1}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":7.5}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":"7"}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":18446744073709551616}])", {K::Refused}},
      {R"(["COUNT","tavrin",{"count":1,"count":900}])", {K::Refused}},
      {R"(["COUNT","tavrin",[7]])", {K::Refused}},
      {R"(["COUNT","tavrin",{}])", {K::Refused}},
      {R"(["COUNT","tavrin"])", {K::Refused}},
      {R"(["CLOSED","tavrin","unsupported: COUNT"])", {K::Refused}},
      {R"(["NOTICE","ERROR: unknown message type COUNT"])", {K::Refused}},
      {R"(["NOTICE","count: not supported"])", {K::Refused}},
      {R"(["NOTICE","ERROR: bad msg: unknown cmd"])", {K::Refused}},
      {R"(["NOTICE","invalid: Array must contain at most 2 elements"])", {K::Refused}},
      {R"(["NOTICE","rate-limited: slow down"])", {K::Refused}},
      {R"(["NOTICE","Welcome! Invalid: nothing yet"])", {}},
      {R"(["NOTICE","your account is rate-limited; recounting"])", {}},
      {R"(["COUNT","other",{"count":7}])", {}},
      {R"(["CLOSED","other","unsupported: COUNT"])", {}},
      {R"(["EOSE","tavrin"])", {}},
      {R"(["COUNT",7,{"count":7}])", {}},
      {R"(["COUNT","tavrin",{"count":7}] x)", {}},
      {"not json", {}},
      // A count in a text of more marks than any reply holds is not read.
      {R"(["COUNT","tavrin",{"count":7,"x":[)" + many_zeros + "0]}]", {}},
  };
  // Kind and count are compared separately, so a refusal must also leave count at its default;
  // substr(0, 120) keeps messages short for the huge case.
  for (const auto& c : cases) {
    const auto got = read_count_reply(c.text, "tavrin");
    EXPECT_EQ(got.kind, c.want.kind) << c.text.substr(0, 120);
    EXPECT_EQ(got.count, c.want.count) << c.text.substr(0, 120);
  }
}

// Both bounds are inclusive: with since 100 and until 200, created_at 99 and 201 fall outside
// while 100 and 200 match.
TEST(RelayFilter, SinceAndUntilAreInclusiveBounds) {
  Filter f;
  f.since = 100;
  f.until = 200;
  const struct {
    std::uint64_t at;
    bool matches;
  } cases[] = {{99, false}, {100, true}, {200, true}, {201, false}};
  for (const auto& c : cases) {
    // A fresh sample each time so only created_at varies; the filter sets no kinds, authors or
    // tags, so only the time bounds decide.
    auto e = sample_event();
    e.created_at = c.at;
    EXPECT_EQ(f.matches(e), c.matches) << c.at;
  }
}

TEST(RelayMessages, CloseAndEventTexts) {
  EXPECT_EQ(close_message("tavrin"), R"(["CLOSE","tavrin"])");
  EXPECT_EQ(event_message(sample_event()),
            R"(["EVENT",{"content":"line\n\"quoted\" \\ )"
            "\xe2\x80\xa8"
            R"( \u0001","created_at":1700000000,"id":")" +
                std::string(64, 'a') + R"(","kind":1059,"pubkey":")" + std::string(64, 'b') + R"(","sig":")" +
                std::string(128, 'd') + R"(","tags":[["p",")" + std::string(64, 'c') +
                R"(","wss://r.example"],["t","tavrin-device"]]}])");
}

// Round trip: the event's own text inside an EVENT reply reads back equal to the event, and so
// does the keys-in-byte-order text event_message produces.
TEST(RelayMessages, EventTextReadsBack) {
  const auto e = sample_event();
  auto m = parse_relay_message(R"(["EVENT","s",)" + e.to_text() + "]");
  ASSERT_TRUE(m.is<RelayMessage::Event>());
  EXPECT_EQ(*m.get<RelayMessage::Event>(), (RelayMessage::Event{"s", e}));
  // The same event in the byte-ordered form we send.
  auto sent = event_message(e);
  // substr(9) drops the nine bytes `["EVENT",`, leaving the event object and the closing bracket
  // to splice after a subscription id.
  auto again = parse_relay_message(R"(["EVENT","tavrin",)" + sent.substr(9));
  ASSERT_TRUE(again.is<RelayMessage::Event>());
  EXPECT_EQ(again.get<RelayMessage::Event>()->event, e);
}

// OK needs a string id and a real boolean, its message being optional; EOSE needs a string id and
// ignores extras; unknown words such as NOTICE, CLOSED and AUTH are Other, not Malformed; trailing
// text after the array, an empty text or a non-string first element is Malformed, as is an event
// object with a key given twice.
TEST(RelayMessages, ParseClassifiesEveryShape) {
  const std::string ev = sample_event().to_text();
  const std::string id(64, 'a');
  struct Case {
    std::string text;
    RelayMessage want;
  };
  using M = RelayMessage;
  const Case cases[] = {
      {R"(["OK",")" + id + R"(",true,""])", M{M::Ok{id, true}}},
      {R"(["OK","x",false,"blocked: no"])", M{M::Ok{"x", false}}},
      {R"(["OK","x",true])", M{M::Ok{"x", true}}},
      {R"(["OK","x"])", M{M::Malformed{}}},
      {R"(["OK","x","true"])", M{M::Malformed{}}},
      {R"(["OK",1,true])", M{M::Malformed{}}},
      {R"(["EOSE","tavrin"])", M{M::Eose{"tavrin"}}},
      {R"(["EOSE","tavrin","extra"])", M{M::Eose{"tavrin"}}},
      {R"(["EOSE"])", M{M::Malformed{}}},
      {R"(["EOSE",7])", M{M::Malformed{}}},
      {R"(["NOTICE","hello"])", M{M::Other{}}},
      {R"(["CLOSED","tavrin","auth-required: x"])", M{M::Other{}}},
      {R"(["AUTH"])", M{M::Other{}}},
      {R"(["EVENT","tavrin"])", M{M::Malformed{}}},
      {R"(["EVENT",1,)" + ev + "]", M{M::Malformed{}}},
      {R"(["EVENT","tavrin",{"id":"x"}])", M{M::Malformed{}}},
      {R"(["EVENT","tavrin",)" + ev.substr(0, ev.size() - 1) + R"(,"sig":")" + std::string(128, 'e') + "\"}]",
       M{M::Malformed{}}},  // a declared key given twice
      {"{}", M{M::Malformed{}}},
      {"[]", M{M::Malformed{}}},
      {"[1]", M{M::Malformed{}}},
      {"not json", M{M::Malformed{}}},
      {"", M{M::Malformed{}}},
      {R"(["EOSE","tavrin"] x)", M{M::Malformed{}}},
      {std::string(200, '[') + std::string(200, ']'), M{M::Malformed{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_message(c.text), c.want) << c.text;
}

// The reading of the record layer's tree, as the client once read every
// message: the reference for what the tree-free reader must accept.
RelayMessage by_tree(std::string_view text) {
  using M = RelayMessage;
  // The reference reads the whole text into a tree first; any parse failure is Malformed before
  // the first word is looked at.
  auto doc = primitives::json::parse(text);
  if (!doc) return M{M::Malformed{}};
  const auto& v = doc->root;
  // A non-array, an empty array or a first element that is not a string is Malformed, whatever
  // follows.
  if (!v.is_array() || v.empty() || !v[0].is_string()) return M{M::Malformed{}};
  const auto word = v[0].get<std::string>();
  if (word == "EVENT") {
    // EVENT needs at least three elements and a string subscription id; elements after the event
    // are never inspected.
    if (v.size() < 3 || !v[1].is_string()) return M{M::Malformed{}};
    // The event is read from the tree with the document's context; a failure there makes the whole
    // message Malformed.
    auto e = NostrEvent::read_json(v[2], doc->ctx());
    if (!e) return M{M::Malformed{}};
    return M{M::Event{v[1].get<std::string>(), std::move(*e)}};
  }
  // EOSE with no second element or a non-string one is Malformed; further elements are ignored.
  if (word == "EOSE") return v.size() < 2 || !v[1].is_string() ? M{M::Malformed{}} : M{M::Eose{v[1].get<std::string>()}};
  if (word == "OK") {
    // OK needs a boolean third element; a fourth, the relay's message, is never read.
    if (v.size() < 3 || !v[1].is_string() || !v[2].is_boolean()) return M{M::Malformed{}};
    return M{M::Ok{v[1].get<std::string>(), v[2].get<bool>()}};
  }
  // Any other first word is Other, so only EVENT, EOSE and OK can be Malformed beyond the outer
  // shape.
  return M{M::Other{}};
}

// What the first bytes of a message say of it, as the reading of the whole
// would: a message judged not to be `word` for `second` never reads as one,
// escapes, blanks and byte order mark included; any other shape is left to
// be read whole.
TEST(RelayMessages, AMessagesFirstBytesSayWhatItIsNot) {
  const std::string ev = sample_event().to_text();
  const std::string id(64, 'a');
  // Filler that brings a NOTICE near the read cap; one case closes it, another leaves the string
  // unterminated.
  const std::string big(kMaxMessageBytes - 64, 'x');
  const struct {
    std::string text;
    std::string_view word, second;
    bool may_be;
  } cases[] = {
      {R"(["EVENT","tavrin",)" + ev + "]", "EVENT", "tavrin", true},
      {" \r\n[ \"EVENT\" ,\t\"tavrin\" , " + ev + "]", "EVENT", "tavrin", true},
      {"\xEF\xBB\xBF" R"(["EVENT","tavrin",)" + ev + "]", "EVENT", "tavrin", true},
      {R"(["\u0045VENT","t\u0061vri\u006E",)" + ev + "]", "EVENT", "tavrin", true},
      {R"(["EVENT","other",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVENT","tavrinx",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVENT","tavri",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVENT","tavrin\u0000",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVENTS","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVEN","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["event","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["EVENT\/","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["\u00c9VENT","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {"[\"EVENT\n\",\"tavrin\"," + ev + "]", "EVENT", "tavrin", false},
      {R"(["\uZZZZ","tavrin",)" + ev + "]", "EVENT", "tavrin", false},
      {R"(["NOTICE",")" + big + "\"]", "EVENT", "tavrin", false},
      {R"(["NOTICE",")" + big, "EVENT", "tavrin", false},
      {"[\"NOTICE\",\"\xff\xfe", "EVENT", "tavrin", false},
      {R"(["EVENT)", "EVENT", "tavrin", false},
      // Shapes left to the reading of the whole.
      {"{}", "EVENT", "tavrin", true},
      {"[]", "EVENT", "tavrin", true},
      {"not json", "EVENT", "tavrin", true},
      {"", "EVENT", "tavrin", true},
      {R"([1,"tavrin"])", "EVENT", "tavrin", true},
      {R"(["EVENT"])", "EVENT", "tavrin", true},
      {R"(["EVENT" "tavrin"])", "EVENT", "tavrin", true},
      {R"(["EVENT",1,)" + ev + "]", "EVENT", "tavrin", true},
      {R"(["EOSE","tavrin"])", "EOSE", "tavrin", true},
      {R"(["EOSE","other"])", "EOSE", "tavrin", false},
      {R"(["EOSE","tavrin"])", "EVENT", "tavrin", false},
      {R"(["OK",")" + id + R"(",true,""])", "OK", id, true},
      {R"(["OK",")" + std::string(64, 'A') + R"(",true,""])", "OK", id, false},
      {R"(["OK","x",false,")" + big + "\"]", "OK", id, false},
  };
  // A "no" from may_be must be sound: the whole reading must then never yield that word with that
  // second value. A "yes" needs no such check, since the whole reading decides those.
  for (const auto& c : cases) {
    // Only the first 80 bytes go into failure messages, as some texts are close to the read cap.
    const auto shown = c.text.substr(0, 80);
    EXPECT_EQ(may_be(c.text, c.word, c.second), c.may_be) << shown;
    if (c.may_be) continue;
    const auto read = by_tree(c.text);
    if (c.word == "EVENT") {
      const auto* e = read.get<RelayMessage::Event>();
      EXPECT_FALSE(e && e->sub_id == c.second) << shown;
    } else if (c.word == "EOSE") {
      const auto* e = read.get<RelayMessage::Eose>();
      EXPECT_FALSE(e && e->sub_id == c.second) << shown;
    } else {
      const auto* ok = read.get<RelayMessage::Ok>();
      EXPECT_FALSE(ok && ok->event_id == c.second) << shown;
    }
  }
}

// Every frame must read the same by parse_relay_message as by by_tree: array-form events, trailing
// commas, NUL-led tails, a null subscription id, a repeated kind, nesting of 127 and 128 levels,
// an escaped lone surrogate and raw high bytes in a string.
TEST(RelayMessages, TreeFreeReadingAgreesWithTheTree) {
  const std::string ev = sample_event().to_text();
  // An event as an array of seven fields instead of an object, with created_at 1, kind 1059, one
  // tag and content "c".
  const std::string arr = R"([")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"(",1,1059,[["p","x"]],"c",")" +
                          std::string(128, 'd') + R"("])";
  std::vector<std::string> frames = {
      R"(["EVENT","tavrin",)" + ev + "]",
      R"(["EVENT","tavrin",)" + arr + "]",
      R"(["EVENT","tavrin",)" + ev + R"(,{"more":[1,2]},"x"])",
      R"(["EVENT","tavrin",)" + ev + ",]",
      R"(["EVENT","tavrin",)" + ev + "] ",
      "\xEF\xBB\xBF" R"(["EVENT","tavrin",)" + ev + "]",
      R"(["EVENT","tavrin",)" + ev + "]" + std::string(1, '\0') + "tail",
      R"(["EVENT","tavrin",)" + ev + "]" + std::string(1, '\0') + "\xFF",
      R"(["EVENT",null,)" + ev + "]",
      R"(["EVENT","tavrin",)" + ev.substr(0, ev.size() - 1) + R"(,"kind":1059}])",
      R"(["EVENT","tavrin",{}])",
      R"(["EVENT","tavrin",[]])",
      R"(["OK","x",true,{"a":1,"a":2}])",
      R"(["OK","x",false])",
      R"(["OK","x",null])",
      R"(["EOSE","tavrin",1e400])",
      R"(["NOTICE",-0,18446744073709551616])",
      R"([true,"EVENT"])",
      R"({"EVENT":1})",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      R"(["EOSE","\ud800"])",
      "[\"EOSE\",\"\xC3\x28\"]",
  };
  // Numbers the two libraries judge differently, around and inside the event.
  const std::vector<std::string> tokens = {"18446744073709551616", "-9223372036854775809", "1e400", "1e-400", "-0",
                                           "-0.0", "0e5", "01", "1" + std::string(309, '0')};
  // Each token is tried after the event, as an EOSE or OK extra, as the subscription id, as an
  // extra key inside the event, and beside or as the kind of an event whose kind was set to 0.
  for (const auto& tok : tokens) {
    frames.push_back(R"(["EVENT","tavrin",)" + ev + "," + tok + "]");
    frames.push_back(R"(["EOSE","tavrin",)" + tok + "]");
    frames.push_back(R"(["OK","x",true,)" + tok + "]");
    frames.push_back(R"(["EVENT",)" + tok + "," + ev + "]");
    frames.push_back(R"(["EVENT","tavrin",)" + ev.substr(0, ev.size() - 1) + R"(,"x":)" + tok + "}]");
    std::string zero_kind = sample_event().to_text();
    // The first "1059" in the text is the kind's value, since content, created_at and id, which
    // come before kind, hold none.
    zero_kind.replace(zero_kind.find("1059"), 4, "0");
    frames.push_back(R"(["EVENT","tavrin",)" + zero_kind + "," + tok + "]");
    // Replaces the eight bytes `"kind":0` with the token as kind; replace changes zero_kind
    // itself, which is rebuilt at the start of the next round.
    frames.push_back(R"(["EVENT","tavrin",)" + zero_kind.replace(zero_kind.find(R"("kind":0)"), 8, R"("kind":)" + tok) +
                     "]");
  }
  // Long frames, up to the read cap and past the parser's first buffers.
  auto big = sample_event();
  big.content = std::string(900'000, 'x');
  frames.push_back(R"(["EVENT","tavrin",)" + big.to_text() + "]");
  frames.push_back(R"(["EVENT","tavrin",)" + big.to_text() + ",-0]");
  frames.push_back(R"(["EVENT","tavrin",)" + big.to_text() + ",1e400]");
  // Grows in seven-byte steps until within 8 bytes of 1 << 20, so with the closing bracket the
  // frame stays at most 1,048,575 bytes.
  std::string numbers = "[\"NOTICE\"";
  while (numbers.size() < (1u << 20) - 8) numbers += ",-0,1.5";
  frames.push_back(numbers + "]");
  // "-0" and huge integers within strings, beside a kind or a time of 0, and
  // a huge integer after a long run of blanks.
  auto zero = sample_event();
  zero.kind = 0;
  zero.created_at = 0;
  // Text that looks like "-0" and 2^64 inside the content and tags, so a reader that scans for
  // number tokens without tracking strings would disagree with the tree.
  zero.content = std::string(100'000, '-') + "-0 18446744073709551616 -0";
  zero.tags = {{"-0", "18446744073709551616"}};
  frames.push_back(R"(["EVENT","tavrin",)" + zero.to_text() + "]");
  frames.push_back(R"(["EVENT","tavrin",)" + zero.to_text() + ",-0]");
  // 900,000 blanks between the event and a huge integer, so the number comes long after the
  // event's end.
  frames.push_back(R"(["EVENT","tavrin",)" + zero.to_text() + std::string(900'000, ' ') + ",18446744073709551616]");
  frames.push_back(R"(["EVENT","tavrin",)" + zero.to_text() + std::string(900'000, ' ') + ",1" + std::string(309, '0') +
                   "]");
  // PrintToString of the first 300 bytes keeps failure messages bounded and shows unprintable
  // bytes escaped.
  for (const auto& f : frames) EXPECT_EQ(parse_relay_message(f), by_tree(f)) << testing::PrintToString(f.substr(0, 300));
}

// With a `known` callback, an event whose id it knows comes back with its content cleared and
// known set; an unknown one comes back whole with known false, and the array form behaves the
// same.
TEST(RelayMessages, KnownEventsComeBackWithoutTheirContent) {
  const auto e = sample_event();
  // Array form with empty tags and content "c", using the sample's real id, pubkey and sig hex.
  const std::string arr = R"([")" + e.id.to_hex() + R"(",")" + e.pubkey.to_hex() + R"(",1,1059,[],"c",")" +
                          e.sig.to_hex() + R"("])";
  int asked = 0;
  // Counts its calls so the end can check how often ids were looked up.
  const auto known = [&](const primitives::EventId& id) {
    ++asked;
    return id == e.id;
  };
  auto stub = e;
  // The expected result for a known event: every field as sent except the content, left empty.
  stub.content.clear();
  using M = RelayMessage;
  EXPECT_EQ(parse_relay_message(R"(["EVENT","s",)" + e.to_text() + "]", known), (M{M::Event{"s", stub, true}}));
  EXPECT_EQ(parse_relay_message(R"(["EVENT","s",)" + e.to_text() + "]", [](const primitives::EventId&) { return false; }),
            (M{M::Event{"s", e, false}}));
  auto from_array = parse_relay_message(R"(["EVENT","s",)" + arr + "]", known);
  ASSERT_TRUE(from_array.is<M::Event>());
  EXPECT_TRUE(from_array.get<M::Event>()->known);
  EXPECT_EQ(from_array.get<M::Event>()->event.content, "");
  // A known id does not make a malformed event readable.
  std::string twice = e.to_text();
  // Inserts `,"kind":1` before the closing brace, so kind is given twice.
  twice.insert(twice.size() - 1, R"(,"kind":1)");
  EXPECT_EQ(parse_relay_message(R"(["EVENT","s",)" + twice + "]", known), (M{M::Malformed{}}));
  std::string bad_content = e.to_text();
  // Replaces the ten bytes `"content":` so content becomes the number 7 and the old string moves
  // to a new key "x".
  bad_content.replace(bad_content.find(R"("content":)"), 10, R"("content":7,"x":)");
  EXPECT_EQ(parse_relay_message(R"(["EVENT","s",)" + bad_content + "]", known), (M{M::Malformed{}}));
  // Four parses got this callback, and it was asked four times in all.
  EXPECT_EQ(asked, 4);
}

// Frames of the read cap's size in the densest shapes, as the relay client
// reads those of a gift wrap answer.
std::vector<std::pair<std::string, std::string>> dense_frames() {
  // Appends a piece and a comma while piece, close and the comma still fit, then drops the last
  // comma and adds the close, so each frame is at most kCap bytes.
  constexpr std::size_t kCap = kMaxMessageBytes;
  const auto fill = [&](std::string open, std::string_view piece, std::string_view close) {
    while (open.size() + piece.size() + close.size() + 1 <= kCap) {
      open += piece;
      open += ',';
    }
    open.pop_back();
    return open + std::string(close);
  };
  // Eight bytes of escapes a step until within 16 bytes of the cap, so almost every byte of the
  // string is part of an escape.
  std::string escapes = R"(["NOTICE",")";
  while (escapes.size() < kCap - 16) escapes += "\\u00e9\\n";
  // The closing brace is dropped so more keys can be appended inside the event object.
  std::string event = sample_event().to_text();
  event.pop_back();
  return {
      {"deep arrays", fill(R"(["NOTICE",)", std::string(126, '[') + std::string(126, ']'), "]")},
      {"numbers", fill(R"(["EOSE","tavrin",)", "-0,18446744073709551616,1.5e3", "]")},
      {"escapes", escapes + "\"]"},
      {"empty objects after an event", fill(R"(["EVENT","tavrin",)" + sample_event().to_text() + ",", "{}", "]")},
      {"empty strings in a tag", fill(R"(["EVENT","tavrin",)" + event + R"(,"x":[[)", R"("")", "]]}]")},
      {"empty tags", fill(R"(["EVENT","tavrin",)" + event + R"(,"x":[)", "[]", "]}]")},
  };
}

TEST(RelayMessages, ATextOfMoreMarksThanItsBoundIsMalformedUnread) {
  using M = RelayMessage;
  // Marks are the structural characters and the backslashes: here the
  // bracket, the two strings' starts, the comma and the bracket, then one
  // per escape, or two per number with its comma.
  for (std::size_t escapes : {0u, 1u, 100u}) {
    // `["NOTICE",""]` has five marks and each added escape one more, so a bound of 5 + escapes
    // reads as Other and 4 + escapes is Malformed.
    std::string t = R"(["NOTICE",")";
    for (std::size_t i = 0; i < escapes; ++i) t += "\\n";
    t += "\"]";
    EXPECT_EQ(parse_relay_message(t, {}, 5 + escapes), M{M::Other{}}) << escapes;
    EXPECT_EQ(parse_relay_message(t, {}, 4 + escapes), M{M::Malformed{}}) << escapes;
  }
  // Four marks for the opening, two for each of the 50 ",1" and one for the closing bracket: 105,
  // so 105 reads and 104 does not.
  std::string numbers = R"(["EOSE","tavrin")";
  for (int i = 0; i < 50; ++i) numbers += ",1";
  numbers += "]";
  EXPECT_EQ(parse_relay_message(numbers, {}, 105), (M{M::Eose{"tavrin"}}));
  EXPECT_EQ(parse_relay_message(numbers, {}, 104), M{M::Malformed{}});

  // Every dense frame is refused under the gift wraps' bound; without one it
  // is read as the tree reads it.
  for (const auto& [name, frame] : dense_frames()) {
    // Under the small frame bound each dense frame is Malformed; without a bound it is not and
    // matches the tree, so the bound alone refuses it.
    EXPECT_EQ(parse_relay_message(frame, {}, kSmallFrameMarks), M{M::Malformed{}}) << name;
    const auto unbounded = parse_relay_message(frame);
    EXPECT_FALSE(unbounded.is<M::Malformed>()) << name;
    EXPECT_EQ(unbounded, by_tree(frame)) << name;
  }

  // The largest wrap, from a relay that escapes each "/" of its content,
  // reads the same under the bound.
  auto wrap = sample_event();
  wrap.content.clear();
  while (wrap.content.size() < 87'000) wrap.content += std::string(63, 'A') + "/";
  std::string text = R"(["EVENT","tavrin",)" + wrap.to_text() + "]";
  // Puts a backslash before each slash, those in the tag's URL included; searching from at + 2
  // steps over the pair just made. Each escape adds a mark, yet the event must still read whole
  // under the bound.
  for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
  EXPECT_EQ(parse_relay_message(text, {}, kSmallFrameMarks), (M{M::Event{"tavrin", wrap}}));
}

// ---------------------------------------------------------------- answers

NostrEvent signed_wrap(int n) {
  crypto::Bytes32 secret{};
  secret.fill(0x5b);
  return *crypto::event::sign_event(secret, 1000 + static_cast<std::uint64_t>(n), 1059,
                                    {{"p", std::string(64, '1')}}, "wrap " + std::to_string(n));
}
// An EVENT reply for the given subscription, holding the event's own text.
std::string frame_of(const NostrEvent& e, std::string_view sub = "tavrin") {
  return R"(["EVENT",")" + std::string(sub) + "\"," + e.to_text() + "]";
}
// Matches every signed_wrap unless its kind or p tag is changed.
Filter wraps_to_key1() {
  Filter f;
  f.kinds = {1059};
  f.p_tags = {key('1')};
  return f;
}

// Reads `frames` in order until the reader says stop; gives the created_at
// offsets kept and how many frames were taken.
struct Answer {
  // The created_at - 1000 of each kept event, in the order kept.
  std::vector<std::uint64_t> kept;
  std::vector<bool> found_genuine;  // of each kept event
  // Counts the frame on which take returned false too.
  std::size_t taken = 0;
  bool forging = false;
};
// max_marks defaults to primitives::kAnyMarks; tests that want the small frame bound pass
// kSmallFrameMarks.
Answer read_answer(const std::vector<std::string>& frames, std::function<bool(const primitives::EventId&)> known = {},
                   std::size_t max_marks = primitives::kAnyMarks) {
  const auto filter = wraps_to_key1();
  AnswerReader reader(filter, known, max_marks);
  Answer out;
  for (const auto& f : frames) {
    ++out.taken;
    if (!reader.take(f)) break;
  }
  out.forging = reader.forging();
  // events() is called on an rvalue, moving the kept events out; the reader is not used after it.
  for (const auto& e : std::move(reader).events()) {
    out.kept.push_back(e->created_at - 1000);
    out.found_genuine.push_back(e.found_genuine());
  }
  return out;
}

// Kept are 1, 6 and 2: the repeat of 1, the bad signature, the content changed after signing, the
// other p tag, the other subscription's event, the other EOSE and the garbage give nothing. The
// copy of 6 is kept on its known id despite its content, and the EOSE of "tavrin" ends the answer,
// so wrap 8 is never taken.
TEST(AnswerReader, KeepsGenuineAndKnownEventsOnceUntilItsEose) {
  auto forged = signed_wrap(3);
  // One flipped bit makes the signature fail to verify.
  forged.sig.bytes[0] ^= 1;
  auto changed = signed_wrap(4);
  changed.content = "changed after signing";
  auto other_key = signed_wrap(5);
  other_key.tags = {{"p", std::string(64, '2')}};
  const auto remembered = signed_wrap(6);
  auto remembered_copy = remembered;
  remembered_copy.content = "not what was signed, and never looked at";
  const auto a = read_answer(
      {frame_of(signed_wrap(1)), frame_of(signed_wrap(1)), frame_of(forged), frame_of(changed), frame_of(other_key),
       frame_of(signed_wrap(7), "other"), R"(["EOSE","other"])", "garbage", frame_of(remembered_copy),
       frame_of(signed_wrap(2)), R"(["EOSE","tavrin"])", frame_of(signed_wrap(8))},
      [&](const primitives::EventId& id) { return id == remembered.id; });
  EXPECT_EQ(a.kept, (std::vector<std::uint64_t>{1, 6, 2}));
  // The events it checked say so, and so are not checked again when
  // opened; a known one came unchecked, whatever its content, and says
  // nothing.
  EXPECT_EQ(a.found_genuine, (std::vector<bool>{true, false, true}));
  // The EOSE is the eleventh frame and its take returns false.
  EXPECT_EQ(a.taken, 11u);
  EXPECT_FALSE(a.forging);
}

// 63 failures, forgeries or refused frames in any mix, let a later genuine event through; the 64th
// ends the answer with forging set. A genuine, known, unwanted or repeated event between failures
// does not start the count again.
TEST(AnswerReader, FailuresCountedOverTheWholeAnswerEndIt) {
  const auto forged = [](int n) {
    auto e = signed_wrap(n);
    // Odd n breaks the signature, even n the id, so runs hold both kinds of forgery.
    if (n % 2) e.sig.bytes[5] ^= 1;
    else e.content += " changed";  // the id no longer holds
    return frame_of(e);
  };
  const auto remembered = signed_wrap(999);
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::uint64_t> kept;
    bool forging;
  };
  const auto run = [&](int from, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(forged(from + i));
    return out;
  };
  const auto refused = [](int n) {
    // Malformed, and over the marks bound of a gift wrap's answer.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back(i % 2 ? std::string("[\"EVENT\",\"tavrin\",{") : std::string(20000, '[') + std::string(20000, ']'));
    return out;
  };
  // Joins frame lists in the given order.
  const auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto not_matching = signed_wrap(500);
  // Kind 1 is outside wraps_to_key1, so this genuine event is unwanted.
  not_matching.kind = 1;
  const Case cases[] = {
      {"63 forgeries", cat({run(10, 63), {frame_of(signed_wrap(1))}}), {1}, false},
      {"64 forgeries", cat({run(10, 64), {frame_of(signed_wrap(1))}}), {}, true},
      {"63 failures of both kinds", cat({run(10, 40), refused(23), {frame_of(signed_wrap(1))}}), {1}, false},
      {"64 failures of both kinds", cat({refused(24), run(10, 40), {frame_of(signed_wrap(1))}}), {}, true},
      {"64 refused frames", cat({refused(64), {frame_of(signed_wrap(1))}}), {}, true},
      {"a genuine event between does not start the count again",
       cat({run(10, 40), {frame_of(signed_wrap(1))}, run(100, 24), {frame_of(signed_wrap(2))}}), {1}, true},
      {"nor does a known one, which is not checked",
       cat({run(10, 40), {frame_of(remembered)}, run(100, 24), {frame_of(signed_wrap(2))}}), {999}, true},
      {"an unwanted event does not", cat({run(10, 40), {frame_of(not_matching)}, run(100, 24), {frame_of(signed_wrap(2))}}),
       {}, true},
      {"nor does a repeat", cat({{frame_of(signed_wrap(1))}, run(10, 40), {frame_of(signed_wrap(1))}, run(100, 24),
                                 {frame_of(signed_wrap(2))}}),
       {1}, true},
  };
  // Every case reads under the small frame bound, knowing only `remembered`.
  for (const auto& c : cases) {
    const auto a = read_answer(c.frames, [&](const primitives::EventId& id) { return id == remembered.id; },
                               kSmallFrameMarks);
    EXPECT_EQ(a.kept, c.kept) << c.name;
    EXPECT_EQ(a.forging, c.forging) << c.name;
    if (c.forging) {
      // An answer that ends forging stops before its last frame, so not every frame is taken.
      EXPECT_LT(a.taken, c.frames.size()) << c.name;
    }
  }

  // The forgeries met are named, so that a caller going on may pass them.
  const auto filter = wraps_to_key1();
  // An empty function, so no id is known.
  const std::function<bool(const primitives::EventId&)> none;
  AnswerReader reader(filter, none);
  auto a = signed_wrap(7), b = signed_wrap(8);
  a.sig.bytes[0] ^= 1;
  b.content = "x";
  // take's results are ignored here: two forgeries, a genuine event and junk all reach the reader.
  for (const auto& f : {frame_of(a), frame_of(signed_wrap(1)), std::string("junk"), frame_of(b)}) reader.take(f);
  // Each forgery is named by its created_at and claimed id in the order met; the junk is counted
  // in refused() and named in neither.
  EXPECT_EQ(reader.forged(), (std::vector<std::pair<std::uint64_t, primitives::EventId>>{{1007, a.id}, {1008, b.id}}));
  EXPECT_EQ(reader.refused(), 1u);
}

// A frame refused unread is named by the id and date its event object
// gives, wherever its keys stand and whatever its strings hold, and else by
// the hash of its bytes; a reader passes a frame so named free, once an
// answer, so a caller that met it before reads on past it.
TEST(AnswerReader, RefusedFramesAreNamedAndPassedByWhatTheyAre) {
  // Unread frames are named by the outer event object's "id" when it is 64 hex digits, with its
  // "created_at" when present; keys in any order or with blanks are found, look-alike keys inside
  // strings or tags are not. Otherwise the id falls back to the SHA-256 of the whole frame, and a
  // date found is still given.
  const std::string id(64, 'e');
  const auto named = *primitives::EventId::from_hex(id);
  const struct {
    const char* name;
    std::string frame;
    std::optional<std::uint64_t> at;
    bool by_id;
  } cases[] = {
      {"a sig that is no hex", R"(["EVENT","tavrin",{"content":"x","created_at":1234,"id":")" + id + R"(","sig":"no"}])",
       1234, true},
      {"keys in another order, blanks", R"([ "EVENT" , "tavrin" , { "sig" : 5 , "id" : ")" + id +
                                             R"(" , "created_at" : 77 } ])",
       77, true},
      {"an escaped key and id in the content are no keys",
       R"(["EVENT","tavrin",{"content":"\",\"id\":\")" + std::string(64, 'f') + R"(\",\"created_at\":9","id":")" + id +
           R"(","created_at":3,"sig":"no"}])",
       3, true},
      {"ids and dates inside tags are no keys",
       R"(["EVENT","tavrin",{"tags":[{"id":")" + std::string(64, 'f') + R"(","created_at":9}],"id":")" + id +
           R"(","sig":[]}])",
       std::nullopt, true},
      {"an id that is no hex", R"(["EVENT","tavrin",{"created_at":5,"id":"zz","sig":"no"}])", 5, false},
      {"brackets", std::string(20000, '[') + std::string(20000, ']'), std::nullopt, false},
      {"cut short", R"(["EVENT","tavrin",{"created_at":8,"id":")" + id.substr(0, 40), 8, false},
  };
  for (const auto& c : cases) {
    const auto got = refused_name(c.frame);
    EXPECT_EQ(got.created_at, c.at) << c.name;
    primitives::EventId hashed;
    hashed.bytes = crypto::sha256(c.frame);
    // The expected id is the named one when the case says so, else the frame's hash computed just
    // above.
    EXPECT_EQ(got.id, c.by_id ? named : hashed) << c.name;
  }

  const auto filter = wraps_to_key1();
  const std::function<bool(const primitives::EventId&)> none;
  const std::string junk = std::string(20000, '[') + std::string(20000, ']');
  const auto junk_name = refused_name(junk);
  const std::function<bool(const primitives::EventId&)> met = [&](const primitives::EventId& n) {
    return n == junk_name.id;
  };
  for (const bool known : {false, true}) {
    // The fifth argument tells the reader which refused-frame names its caller met before.
    AnswerReader reader(filter, none, kSmallFrameMarks, nullptr, known ? &met : nullptr);
    std::size_t taken = 0;
    // The frame once, then a run of genuine events, then it 63 times more.
    std::vector<std::string> frames{junk, frame_of(signed_wrap(1))};
    // 66 frames: junk, a genuine event, 63 more junk, then a second genuine event.
    frames.insert(frames.end(), 63, junk);
    frames.push_back(frame_of(signed_wrap(2)));
    for (const auto& f : frames) {
      ++taken;
      if (!reader.take(f)) break;
    }
    // With `met`, one copy passes free and the other 63 leave the count one short, so all 66 are
    // taken; without it all 64 count and the answer ends on the last junk, before the final event.
    // Either way refused() counts 64 and the frame is named once.
    EXPECT_EQ(reader.forging(), !known) << "passed before: " << known;
    EXPECT_EQ(taken, known ? frames.size() : frames.size() - 1) << "passed before: " << known;
    ASSERT_EQ(reader.refused_frames().size(), 1u);
    EXPECT_EQ(reader.refused_frames()[0].id, junk_name.id);
    EXPECT_EQ(reader.refused_frames()[0].known, known);
    EXPECT_EQ(reader.refused(), 64u);
  }
}

// A stream hands each event on as it comes and keeps none, so no bound of
// ours on the events of one answer applies: neither their number nor their
// memory. It ends when its taker says so.
TEST(AnswerReader, AStreamKeepsNothingAndHasNoCapOfOurs) {
  // Given a Stream, the reader hands each genuine event to it instead of keeping it, and goes on
  // only while the stream returns true.
  const auto filter = wraps_to_key1();
  const std::function<bool(const primitives::EventId&)> none;
  std::vector<std::uint64_t> given;
  std::size_t stop_after = 2000;
  // Captures given and stop_after by reference, so the second half can reset them and reuse the
  // same stream.
  const AnswerReader::Stream stream = [&](CheckedEvent&& e) {
    EXPECT_TRUE(e.found_genuine());
    given.push_back(e->created_at - 1000);
    return given.size() < stop_after;
  };
  AnswerReader reader(filter, none, kSmallFrameMarks, &stream);
  std::size_t n = 0;
  for (; n < 3000; ++n)
    if (!reader.take(frame_of(signed_wrap(static_cast<int>(n))))) break;
  // The 2000th event, at n 1999, makes the stream return false, so that take returns false and the
  // loop stops there.
  EXPECT_EQ(n, 1999u) << "the taker ended it";
  ASSERT_EQ(given.size(), 2000u);
  EXPECT_GT(given.size(), kMaxEventsPerRelay);
  EXPECT_EQ(given[1500], 1500u);
  EXPECT_TRUE(std::move(reader).events().empty());

  // 80 events of 1 MiB: more than the kept share of memory.
  crypto::Bytes32 secret{};
  secret.fill(0x5b);
  const std::string big(kMaxMessageBytes - 1024, 'w');
  given.clear();
  // The stream never asks to stop, so all 80 events of about 1 MiB pass, more than kept events may
  // hold, and only the EOSE ends the answer.
  stop_after = SIZE_MAX;
  AnswerReader big_reader(filter, none, kSmallFrameMarks, &stream);
  for (int i = 0; i < 80; ++i)
    ASSERT_TRUE(big_reader.take(frame_of(*crypto::event::sign_event(secret, 1000 + static_cast<std::uint64_t>(i), 1059,
                                                                     {{"p", std::string(64, '1')}}, big))));
  EXPECT_EQ(given.size(), 80u);
  EXPECT_FALSE(big_reader.take(R"(["EOSE","tavrin"])"));
}

// Frames that give an answer nothing, sent without end: each kind ends it
// as junk within its share of reading, big or small; a relay that sends
// 5,000 events the filter leaves out and then the one asked for is read
// through.
TEST(AnswerReader, FramesThatGiveNothingEndAnAnswerAsJunk) {
  // After one genuine event, the same giving-nothing frame is sent repeatedly; each kind must end
  // the answer with forging set and refused counted, naming no forgery. The frames taken before
  // the last must cost less than IdleFrames::kMaxBytes, so big frames end it after few and small
  // ones after many.
  auto not_matching = signed_wrap(2);
  not_matching.kind = 1;
  auto big_not_matching = not_matching;
  big_not_matching.content = std::string(kMaxMessageBytes - 1024, 'n');
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"a notice of 1 MiB", R"(["NOTICE",")" + std::string(kMaxMessageBytes - 64, 'x') + "\"]"},
      {"a notice of 1 MiB of nested arrays", dense_frames().front().second},
      {"a short notice", R"(["NOTICE","slow down"])"},
      {"another subscription's event", frame_of(signed_wrap(3), "other")},
      {"another subscription's end", R"(["EOSE","other"])"},
      {"an event the filter leaves out", frame_of(not_matching)},
      {"a big event the filter leaves out", frame_of(big_not_matching)},
      {"a repeat", frame_of(signed_wrap(1))},
  };
  const auto filter = wraps_to_key1();
  const std::function<bool(const primitives::EventId&)> none;
  for (const auto& c : cases) {
    AnswerReader reader(filter, none, kSmallFrameMarks);
    ASSERT_TRUE(reader.take(frame_of(signed_wrap(1))));
    std::size_t taken = 0;
    bool going = true;
    // The 100,000 cap only stops the test if a reader never ends the answer.
    while (going && taken < 100'000) {
      ++taken;
      going = reader.take(c.frame);
    }
    EXPECT_FALSE(going) << c.name;
    EXPECT_LT((taken - 1) * IdleFrames::cost(c.frame.size()), IdleFrames::kMaxBytes) << c.name;
    EXPECT_TRUE(reader.forging()) << c.name;
    EXPECT_GT(reader.refused(), 0u) << c.name;
    EXPECT_TRUE(reader.forged().empty()) << c.name;
  }

  std::vector<std::string> frames;
  // 5,000 genuine events the filter leaves out, then the wanted one, a notice and the EOSE: the
  // idle share must let all of them through.
  for (int i = 0; i < 5000; ++i) {
    auto e = signed_wrap(10 + i);
    e.kind = 1;
    frames.push_back(frame_of(e));
  }
  frames.push_back(frame_of(signed_wrap(1)));
  frames.push_back(R"(["NOTICE","done"])");
  frames.push_back(R"(["EOSE","tavrin"])");
  const auto a = read_answer(frames, {}, kSmallFrameMarks);
  EXPECT_EQ(a.kept, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(a.taken, frames.size());
  EXPECT_FALSE(a.forging);
}

// Three dense frames around two genuine events end nothing. Four before the first genuine event
// end the answer, unless they are notices, which are passed unread and count only as idle frames.
TEST(AnswerReader, DenseFramesAreSkippedAndBigEventsEndTheAnswerAtItsShareOfMemory) {
  // Dense frames among genuine ones cost nothing but their reading, and
  // count as failures by their size: four of 1 MiB end an answer, as 64
  // forgeries do. A notice is passed by its first bytes, unread, however
  // dense: it counts as any frame that gives nothing does, and it takes a
  // share of those to end an answer.
  for (const auto& [name, frame] : dense_frames()) {
    const bool notice = frame.starts_with(R"(["NOTICE",)");
    const auto a = read_answer({frame, frame_of(signed_wrap(0)), frame, frame, frame_of(signed_wrap(1))}, {},
                               kSmallFrameMarks);
    EXPECT_EQ(a.kept, (std::vector<std::uint64_t>{0, 1})) << name;
    EXPECT_FALSE(a.forging) << name;
    const auto cut = read_answer({frame, frame, frame, frame, frame_of(signed_wrap(0))}, {}, kSmallFrameMarks);
    EXPECT_EQ(cut.kept, notice ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{}) << name;
    EXPECT_EQ(cut.forging, !notice) << name;
  }

  // Genuine 1 MiB events: the answer ends with the one that fills its share.
  crypto::Bytes32 secret{};
  secret.fill(0x5b);
  const std::string big(kMaxMessageBytes - 1024, 'w');
  const auto filter = wraps_to_key1();
  const std::function<bool(const primitives::EventId&)> none;
  // No marks bound is passed here, so only the kept share of memory limits these events.
  AnswerReader reader(filter, none);
  std::size_t taken = 0;
  for (int i = 0; i < 80; ++i) {
    ++taken;
    if (!reader.take(frame_of(*crypto::event::sign_event(secret, 1000 + static_cast<std::uint64_t>(i), 1059,
                                                          {{"p", std::string(64, '1')}}, big))))
      break;
  }
  const auto kept = std::move(reader).events();
  // Kept events reach kMaxKeptBytes before all 80 are taken, and the one that fills the share is
  // kept, so kept and taken match.
  ASSERT_LT(taken, 80u);
  ASSERT_EQ(kept.size(), taken);
  std::size_t bytes = 0;
  for (const auto& e : kept) bytes += event_bytes(*e);
  EXPECT_GE(bytes, AnswerReader::kMaxKeptBytes);
  // The share was still short before the last kept event, so reading stops only on the event that
  // fills it.
  EXPECT_LT(bytes - event_bytes(*kept.back()), AnswerReader::kMaxKeptBytes);
  EXPECT_GE(bytes, kept.size() * big.size());
}

// Each expected value lists the host without brackets, whether it is an IP literal, the port (443
// by default), the host as written with any port given, and the path with query, "/" by default
// and with the fragment dropped. A name that starts like an IPv4 address is still a name.
TEST(RelayUrls, TakenApart) {
  struct Case {
    std::string url;
    RelayUrl want;
  };
  const Case cases[] = {
      {"wss://relay.example", {"relay.example", false, 443, "relay.example", "/"}},
      {"wss://relay.example/", {"relay.example", false, 443, "relay.example", "/"}},
      {"wss://relay.example:7447/nostr?x=1#frag", {"relay.example", false, 7447, "relay.example:7447", "/nostr?x=1"}},
      {"wss://relay.example?x=1", {"relay.example", false, 443, "relay.example", "/?x=1"}},
      {"wss://127.0.0.1:8443/", {"127.0.0.1", true, 8443, "127.0.0.1:8443", "/"}},
      {"wss://[::1]:8443", {"::1", true, 8443, "[::1]:8443", "/"}},
      {"wss://[::1]", {"::1", true, 443, "[::1]", "/"}},
      {"wss://127.0.0.1.example", {"127.0.0.1.example", false, 443, "127.0.0.1.example", "/"}},
  };
  for (const auto& c : cases) {
    auto got = parse_relay_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(RelayUrls, Refused) {
  // Refused: any scheme but lowercase "wss", an empty host, an empty, zero, out-of-range, signed
  // or non-digit port, user info, unclosed brackets or brackets around a name, blanks, tab, DEL,
  // an embedded NUL and CR LF.
  const std::string refused[] = {
      "ws://relay.example",
      "https://relay.example",
      "WSS://relay.example",
      "wss://",
      "wss:///path",
      "wss://:443",
      "wss://relay.example:",
      "wss://relay.example:0",
      "wss://relay.example:65536",
      "wss://relay.example:+443",
      "wss://relay.example:44a",
      "wss://user@relay.example",
      "wss://[::1",
      "wss://[relay]",
      "wss://relay .example",
      "wss://relay.example/\tx",
      "wss://relay.example/x\x7f",
      std::string("wss://relay.example\0.evil", 25),
      "wss://relay.example\r\nHost: evil",
  };
  // The NUL case is built with an explicit length of 25 so the NUL and ".evil" stay in the string.
  for (const auto& u : refused) EXPECT_FALSE(parse_relay_url(u)) << u;
}

}  // namespace
}  // namespace tavrin::sys::relay::real
