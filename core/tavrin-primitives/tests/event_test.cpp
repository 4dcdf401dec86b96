/*
 * Covers NostrEvent: the canonical array string [0,pubkey,created_at,kind,tags,content] and its
 * escaping, tag lookups, the object text and value forms with their round trips, the reader's
 * refusal messages, and the writer that hands the canonical string out in pieces. sample()
 * supplies one fixed event that the tests alter field by field.
 */
#include <gtest/gtest.h>

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/kinds.hpp"

using namespace tavrin::primitives;

namespace {

// Each from_hex result is dereferenced unchecked, which relies on 64 or 128 lowercase digits
// always parsing. The tags include a one-element ["p"] to exercise a tag with no value.
NostrEvent sample() {
  NostrEvent e;
  e.id = *EventId::from_hex(std::string(64, '1'));
  e.pubkey = *PubKey::from_hex(std::string(64, '2'));
  e.created_at = 1700000000;
  e.kind = 31111;
  e.tags = {{"t", "tavrin-device"}, {"p"}};
  e.content = "x";
  e.sig = *Sig::from_hex(std::string(128, '3'));
  return e;
}

TEST(Event, CanonicalStringEscaping) {
  auto pk = *PubKey::from_hex(std::string(64, 'a'));
  const std::string head = "[0,\"" + std::string(64, 'a') + "\",";
  // The smallest form: plain integers, an empty tags array [] and an empty content string "".
  EXPECT_EQ(canonical_event_string(pk, 0, 1, {}, ""), head + "0,1,[],\"\"]");
  // The extremes: UINT64_MAX prints all 20 digits, 65535 is the top of the kind's u16 range, and
  // {{}} is one empty tag written [[]].
  EXPECT_EQ(canonical_event_string(pk, UINT64_MAX, 65535, {{}}, ""),
            head + "18446744073709551615,65535,[[]],\"\"]");
  EXPECT_EQ(canonical_event_string(pk, 5, 1, {{"t"}}, "a\n\t\"\\\x01/\x7F\xC3\xA9\xF0\x9F\xA6\x84\xE2\x80\xA8"),
            head + "5,1,[[\"t\"]],\"a\\n\\t\\\"\\\\\\u0001/\x7F\xC3\xA9\xF0\x9F\xA6\x84\xE2\x80\xA8\"]");
}

// Escapes at every position of an eight-byte word, against the value
// writer's own escaping (the canonical rule).
TEST(Event, CanonicalEscapingAtEveryOffset) {
  auto pk = *PubKey::from_hex(std::string(64, 'a'));
  const std::string head = "[0,\"" + std::string(64, 'a') + "\",5,1,[],";
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xC3\xA9", "\b"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      // With at=3 the content is "xxx", the special, 19-3=16 y's and the special again. At at=10,
      // 10%7=3 also gives 16 y's, so the second special lands at shifting offsets as well.
      const std::string content = std::string(at, 'x') + special + std::string(19 - at % 7, 'y') + special;
      // The expected content is json::Value's own dump of the same string, so the canonical writer
      // must match the value writer byte for byte.
      EXPECT_EQ(canonical_event_string(pk, 5, 1, {}, content), head + json::Value(content).dump() + "]")
          << at << " " << json::Value(special).dump();
    }
  }
}

TEST(Event, TagLookups) {
  NostrEvent e = sample();
  // tag_value reads the second element of the first tag with that name, so "d" gives "a", not "b".
  // The bare ["t"] has no value, and has_tag("t", "") still does not match it. The "L" tag matches
  // although it carries a third element.
  e.tags = {{"d", "a"}, {"d", "b"}, {"t"}, {"L", "app.tavrin.web", "extra"}};
  EXPECT_EQ(e.tag_value("d"), "a");
  EXPECT_FALSE(e.tag_value("t"));
  EXPECT_FALSE(e.has_tag("t", ""));
  EXPECT_TRUE(e.has_tag("L", "app.tavrin.web"));
  EXPECT_EQ(kinds::marker_tag(), (Tag{"t", "tavrin-device"}));
}

TEST(Event, TextAndValueForms) {
  NostrEvent e = sample();
  const std::string text = e.to_text();
  // to_text writes the fields in the order id, pubkey, created_at, kind, tags, content, sig. The
  // value form below dumps its keys sorted alphabetically instead.
  EXPECT_EQ(text, "{\"id\":\"" + std::string(64, '1') + "\",\"pubkey\":\"" + std::string(64, '2') +
                      "\",\"created_at\":1700000000,\"kind\":31111,\"tags\":[[\"t\",\"tavrin-device\"],[\"p\"]],"
                      "\"content\":\"x\",\"sig\":\"" + std::string(128, '3') + "\"}");
  EXPECT_EQ(json::dump(e.to_value()), "{\"content\":\"x\",\"created_at\":1700000000,\"id\":\"" + std::string(64, '1') +
                                          "\",\"kind\":31111,\"pubkey\":\"" + std::string(64, '2') + "\",\"sig\":\"" +
                                          std::string(128, '3') + "\",\"tags\":[[\"t\",\"tavrin-device\"],[\"p\"]]}");
  // Both the text form and the value form must read back to an event equal to the original.
  auto back = NostrEvent::from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  auto v = NostrEvent::from_value(e.to_value());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, e);
}

TEST(Event, ReaderRefusals) {
  const std::string good = sample().to_text();
  // Replaces the first occurrence of `from` in the good text. Each row relies on that substring
  // being present.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Row {
    std::string text;
    const char* error;
  };
  const std::vector<Row> rows = {
      {with(",\"sig\":\"" + std::string(128, '3') + "\"", ""), "missing field `sig`"},
      {with("\"sig\":\"" + std::string(128, '3') + "\"", "\"sig\":null"), "invalid type: null, expected a string"},
      {with("\"kind\":31111", "\"kind\":65536"), "invalid value: integer `65536`, expected u16"},
      {with("\"kind\":31111", "\"kind\":1.0"), "invalid type: floating point `1.0`, expected u16"},
      {with("\"kind\":31111", "\"kind\":1,\"kind\":2"), "duplicate field `kind`"},
      {with("\"created_at\":1700000000", "\"created_at\":-1"), "invalid value: integer `-1`, expected u64"},
      {with(std::string(64, '2'), std::string(63, '2') + "A"), "non-lowercase-hex character"},
      {with("[\"p\"]", "[1]"), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& r : rows) {
    auto e = NostrEvent::from_text(r.text);
    ASSERT_FALSE(e) << r.text;
    EXPECT_EQ(e.error().message, r.error) << r.text;
  }
  // Unknown fields are ignored, even when they hold nested values.
  EXPECT_TRUE(NostrEvent::from_text(with("\"content\"", "\"more\":{\"x\":[1]},\"content\"")));
  // Array form: exactly seven elements.
  const std::string arr = "[\"" + std::string(64, '1') + "\",\"" + std::string(64, '2') + "\",1,1,[],\"\",\"" +
                          std::string(128, '3') + "\"]";
  // The array form is id, pubkey, created_at, kind, tags, content, sig. An eighth element is
  // refused.
  EXPECT_TRUE(NostrEvent::from_text(arr));
  EXPECT_FALSE(NostrEvent::from_text(arr.substr(0, arr.size() - 1) + ",1]"));
}

}  // namespace

namespace {

// The canonical string handed out in pieces joins to the whole one for
// runs of every length around the pieces' buffer.
TEST(Event, CanonicalStringInPiecesJoinsToTheWhole) {
  NostrEvent e = sample();
  // The run lengths sit on both sides of 2048 and 4096, plus 0 and 1, so escapes and long strings
  // fall across piece boundaries.
  for (std::size_t run : {0u, 1u, 2047u, 2048u, 3000u, 4095u, 4096u, 9000u}) {
    e.content = "a\"" + std::string(run, 'x') + "\n" + std::string(run / 2, 'y');
    e.tags = {{"t", std::string(run, 'z')}};
    std::string joined;
    // The callback may be called many times. Only the concatenation of the pieces is checked, not
    // where the pieces split.
    write_canonical_event_string(e, [&](std::string_view piece) { joined += piece; });
    EXPECT_EQ(joined, canonical_event_string(e)) << run;
  }
}

}  // namespace
