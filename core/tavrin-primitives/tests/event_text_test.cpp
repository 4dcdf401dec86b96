// The tree-free event reader against the record layer's: every text must get
// the same verdict from both, and an accepted one the same values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/primitives/event.hpp"

using namespace tavrin::primitives;

namespace {

constexpr std::size_t kFastLimit = std::size_t{1} << 20;

json::Result<Rumor> by_tree(std::string_view text, bool signed_event) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_event_fields(doc->root, doc->ctx(), signed_event ? "NostrEvent" : "Rumor", signed_event);
}

// Compares the two readers on `text` read both as a NostrEvent and as a
// Rumor; gives the verdicts (signed, rumor).
std::pair<bool, bool> compare(const std::string& text) {
  bool verdicts[2] = {};
  for (const bool signed_event : {true, false}) {
    const auto tree = by_tree(text, signed_event);
    const auto fast = read_event_text(text, signed_event);
    EXPECT_EQ(fast.has_value(), tree.has_value())
        << (signed_event ? "NostrEvent" : "Rumor") << " of " << testing::PrintToString(text)
        << (tree ? "" : ": " + tree.error().message);
    if (fast && tree) {
      EXPECT_EQ(*fast, *tree) << testing::PrintToString(text);
    }
    // Up to 1 MiB the fast reader decides alone: its refusals carry its own
    // short message, never the record layer's.
    if (!fast && text.size() <= kFastLimit) {
      EXPECT_EQ(fast.error().message, signed_event ? "not a NostrEvent text" : "not a Rumor text")
          << testing::PrintToString(text.substr(0, 200));
    }
    verdicts[signed_event ? 0 : 1] = tree.has_value();
  }
  return {verdicts[0], verdicts[1]};
}

const std::string kId(64, '1'), kPk(64, '2'), kSig(128, '3');

// An event object; `extra` goes before "content", `fields` replace the
// named ones.
std::string event(const std::string& extra = "", const std::string& created_at = "1700000000",
                  const std::string& kind = "13", const std::string& tags = R"([["t","x"],["p"]])",
                  const std::string& content = R"("c")") {
  return R"({"id":")" + kId + R"(","pubkey":")" + kPk + R"(","created_at":)" + created_at + R"(,"kind":)" + kind +
         R"(,"tags":)" + tags + "," + extra + R"("content":)" + content + R"(,"sig":")" + kSig + R"("})";
}
std::string array_event(const std::string& id = "\"" + kId + "\"", const std::string& sig = "\"" + kSig + "\"",
                        const std::string& tail = "") {
  return "[" + id + R"(,")" + kPk + R"(",7,1,[["t"]],"c",)" + sig + tail + "]";
}
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(EventText, AgreesWithTheRecordLayerOnATableOfTexts) {
  struct Row {
    std::string text;
    bool as_event, as_rumor;  // the verdicts expected of both readers
  };
  const std::string rumor_fields = R"("pubkey":")" + kPk + R"(","created_at":1,"kind":1,"tags":[],"content":"")";
  const std::vector<Row> rows = {
      // Accepted forms.
      {event(), true, true},
      {" \t\r\n" + event() + "\n ", true, true},
      {"\xEF\xBB\xBF" + event(), true, true},
      {array_event(), true, true},
      {array_event("null", "null"), false, true},
      {"{" + rumor_fields + "}", false, true},
      {R"({"id":null,"sig":null,)" + rumor_fields + "}", false, true},
      {event(R"("more":{"x":[1,-0,1.5e3,true,null,"s"]},)"), true, true},
      {event(R"("x":{"a":1,"a":2},"y":1,"y":2,)"), true, true},
      {event(R"("big":18446744073709551616,"neg":-9223372036854775809,)"), true, true},
      {event(R"("big":[123456789012345678901234567890],)"), true, true},
      {event(R"("tiny":1e-400,)"), true, true},
      {event("\"deep\":" + nested(126) + ","), true, true},
      {event(R"("\u0063ontent2":1,)"), true, true},
      {event("", "0", "0"), true, true},
      {event("", "18446744073709551615", "65535"), true, true},
      {event("", "0", "13", "[]", R"("-0 in the content")"), true, true},
      {event("", "1", "13", "[[]]", R"("\u0000\"\\\/\b\f\n\r\t\u00e9\ud83e\udd84 é 🦄")"), true, true},
      {event("", "1", "13", "[]", "\"\x7F\""), true, true},
      // The record layer's reader ends the text at a NUL byte.
      {event() + std::string(1, '\0') + "garbage", true, true},
      // Refused by both.
      {event() + std::string(1, '\0') + "\xFF", false, false},
      {event().insert(20, 1, '\0'), false, false},
      {event().insert(6, 1, '\0'), false, false},
      {"", false, false},
      {"   ", false, false},
      {"\xEF\xBB\xBF", false, false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + event(), false, false},
      {"\xEF\xBB" + event(), false, false},
      {event() + "x", false, false},
      {event() + event(), false, false},
      {"{}", false, false},
      {"[]", false, false},
      {"null", false, false},
      {"\"" + kId + "\"", false, false},
      {"7", false, false},
      {"[{},{},{}]", false, false},
      {nested(64), false, false},
      {array_event("\"" + kId + "\"", "\"" + kSig + "\"", ",1"), false, false},
      {"[\"" + kId + R"(",")" + kPk + R"(",7,1,[],"c"])", false, false},
      {event(R"("kind":1,)"), false, false},
      {event(R"("\u006bind":1,)"), false, false},
      {event(R"("content":"d",)"), false, false},
      {event(R"("id":")" + kId + "\","), false, false},
      {event("\"deep\":" + nested(127) + ","), false, false},
      {event(R"("x":1e400,)"), false, false},
      {event(R"("x":01,)"), false, false},
      {event(R"("x":[1,],)"), false, false},
      {event(R"("x":tru,)"), false, false},
      {event(R"("x":"\ud800",)"), false, false},
      {event(R"("x":"\udc00x",)"), false, false},
      {event(R"("x":"\q",)"), false, false},
      {event("\"x\":\"\x01\","), false, false},
      {event("\"\xC3\x28\":1,"), false, false},
      {event("", "1", "13", "[]", "\"\xED\xA0\x80\""), false, false},
      {event("", "1", "13", "[]", "\"\xC0\xAF\""), false, false},
      {event("", "1", "13", "[]", "\"\xF4\x90\x80\x80\""), false, false},
      {event("", "1", "13", "[]", "\"\xFF\""), false, false},
      {event("", "-0"), false, false},
      {event("", "0", "-0"), false, false},
      {event("", "-1"), false, false},
      {event("", "1.0"), false, false},
      {event("", "1e3"), false, false},
      {event("", "18446744073709551616"), false, false},
      {event("", "1", "65536"), false, false},
      {event("", "1", "\"13\""), false, false},
      {event("", "1", "13", R"({})"), false, false},
      {event("", "1", "13", R"([1])"), false, false},
      {event("", "1", "13", R"([[1]])"), false, false},
      {event("", "1", "13", R"([["a",null]])"), false, false},
      {event("", "1", "13", "[]", "null"), false, false},
      {event("", "1", "13", "[]", "7"), false, false},
      {event().replace(8, 1, "A"), false, false},
      {event().replace(8, 2, ""), false, false},
      {R"({"id":7,)" + rumor_fields + "}", false, false},
      {R"({"sig":"00",)" + rumor_fields + "}", false, false},
      {"{" + rumor_fields.substr(rumor_fields.find(",") + 1) + "}", false, false},
  };
  for (const auto& r : rows) {
    const auto [as_event, as_rumor] = compare(r.text);
    EXPECT_EQ(as_event, r.as_event) << testing::PrintToString(r.text);
    EXPECT_EQ(as_rumor, r.as_rumor) << testing::PrintToString(r.text);
  }
}

// Texts one edit away from good events: every byte position replaced by,
// or preceded by, a character that matters to a JSON reader, or dropped.
TEST(EventText, AgreesWithTheRecordLayerOnEveryEditOfAnEvent) {
  const std::string bases[] = {
      event(R"("x":[{"a":-0,"b":"\u00e9"}],)", "0", "0", R"([["t","\n"]])", R"("a\"b\\c")"),
      array_event("null", "null"),
  };
  const std::string marks[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "0", "-", "e", ".", " ", "u", "n", "A",
                               "\x80", "\xC3", "\xFF", "\x01", std::string(1, '\0'), "9999999999999999999999"};
  int accepted = 0, total = 0;
  for (const auto& base : bases) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::vector<std::string> edits;
      if (at < base.size()) edits.push_back(base.substr(0, at) + base.substr(at + 1));
      for (const auto& m : marks) {
        edits.push_back(base.substr(0, at) + m + base.substr(at));
        if (at < base.size()) edits.push_back(base.substr(0, at) + m + base.substr(at + 1));
      }
      for (const auto& text : edits) {
        accepted += compare(text).second ? 1 : 0;
        ++total;
      }
    }
  }
  // Both verdicts occur.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, total);
}

// Texts beyond the first 64 KiB of the parser's buffers, and beyond the
// fast reader's 1 MiB (those go to the tree reader), read the same.
TEST(EventText, LongTextsReadTheSame) {
  const std::string long_content = "\"" + std::string(70'000, 'x') + "\"";
  compare(event("", "1", "13", "[]", long_content));
  compare(event("\"pad\":\"" + std::string(70'000, 'y') + "\",", "-0"));
  const auto e = NostrEvent::read_text(event("", "1", "13", "[]", long_content));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content.size(), 70'000u);
  const std::string over = "\"" + std::string(kFastLimit, 'z') + "\"";
  compare(event("", "1", "13", "[]", over));
  compare(event("\"big\":[18446744073709551616,-0],", "0", "0", "[]", over));
  compare(event("\"big\":[18446744073709551616,-0],", "0", "0") + std::string(kFastLimit, ' '));
  // After a long text the buffers serve short ones as before.
  compare(event());
}

// The numbers on which simdjson and the record layer judge differently
// (integers beyond 64 bits, "-0", numbers beyond a double), and their
// neighbours, in every place of an event and around it: both readers give
// the same verdict and values, with created_at and kind non-zero and zero
// (a 0 read is what makes "-0" elsewhere matter).
TEST(EventText, AgreesOnHostileNumbersInEveryPlace) {
  const std::string overflow =  // 2^1024 - 2^970, the least integer a double cannot hold
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
      "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
      "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string below = overflow;
  below.back() = '1';
  const std::vector<std::string> tokens = {
      "18446744073709551616", "18446744073709551615", "-9223372036854775809", "-9223372036854775808",
      "123456789012345678901234567890", "-123456789012345678901234567890", std::string(308, '9'), below,
      overflow, "-" + overflow, "1" + std::string(309, '0'), "1e400", "-1e400", "1e-400", "2e308",
      "1.7976931348623157e308", "1.7976931348623159e308", "-0", "-0.0", "-0e0", "0e5", "0", "-1", "1.5", "1E2",
      "00", "-00", "01", "-", "1.", "1e", "--0", "-0-0", "0-0", "1e+", std::string(25, '0'),
      // Floats of more digits than a double holds, around the top of its
      // range, and malformed ones.
      "1." + std::string(120, '7'), "-" + std::string(60, '3') + "." + std::string(61, '3'),
      "0." + std::string(400, '0') + "1e-100", "1" + std::string(30, '0') + ".5e278",
      "2" + std::string(30, '0') + ".5e278", overflow.substr(0, 308) + "." + overflow.substr(308),
      below.substr(0, 308) + "." + below.substr(308), "0.0" + overflow + "e310", "0.0" + overflow + "e309",
      "-" + overflow + ".000000000000000000001", overflow.substr(0, 30) + "e278", overflow.substr(0, 29) + "9e279",
      overflow.substr(0, 1) + "." + overflow.substr(1, 40) + "E+308", "1." + std::string(25, '0') + "e99999999999999999",
      "1." + std::string(25, '0') + "e-99999999999999999", std::string(30, '0') + ".5",
      "1." + std::string(25, '2') + ".5", "1." + std::string(25, '2') + "e", "-." + std::string(25, '2'),
      "1." + std::string(25, '2') + "e+-5", "1" + std::string(25, '2') + ".",
  };
  int accepted = 0, total = 0;
  for (const auto& tok : tokens) {
    for (const auto& [created_at, kind] : {std::pair{"1700000000", "13"}, {"0", "13"}, {"1", "0"}}) {
      const std::vector<std::string> texts = {
          event("", tok, kind),
          event("", created_at, tok),
          event("\"x\":" + tok + ",", created_at, kind),
          event("\"x\":[1,{\"y\":" + tok + "}],", created_at, kind),
          event("\"x\":\"" + tok + "\",\"z\":\"\\\\\",\"w\":[" + tok + "],", created_at, kind),
          event("", created_at, kind, "[" + tok + "]"),
          event("", created_at, kind, "[[\"t\"," + tok + "]]"),
          event("", created_at, kind, R"([["t"]])", tok),
          event("", created_at, kind, R"([["t"]])", "\"" + tok + "\""),
          event().replace(6, 66, tok),
          event() + " " + tok,
          "[" + tok + R"(,")" + kPk + "\"," + created_at + "," + kind + R"(,[],"c",")" + kSig + "\"]",
          "[\"" + kId + R"(",")" + kPk + "\"," + created_at + "," + kind + R"(,[],"c",")" + kSig + "\"," + tok + "]",
          "{\"x\":" + tok + ",\"kind\":" + kind + ",\"created_at\":" + created_at + "}",
      };
      for (const auto& text : texts) {
        accepted += compare(text).second ? 1 : 0;
        ++total;
      }
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, total);
}

// Exponents of ten million beside numbers of a million digits, in texts
// under the fast reader's 1 MiB: a number's own length must not turn where
// such an exponent puts it, so both readers decide alike.
TEST(EventText, AgreesOnExponentsPastAMillionBesideAMillionDigits) {
  const std::string ones = "1" + std::string(1'000'400, '0');
  const std::string tenths = "0." + std::string(999'700, '0') + "1";
  const struct {
    std::string number;
    bool read;  // by the record layer
  } rows[] = {
      {ones + "e-10000000", true},  // zero as a double
      {ones + "e-1000000", false},  // 10^400
      {ones + "e-" + std::string(30, '9'), true},
      {tenths + "e10000000", false},  // far beyond a double
      {tenths + "e1000000", true},    // 10^299
      {tenths + "e-10000000", true},
      {tenths + "e+" + std::string(30, '9'), false},
  };
  for (const auto& row : rows) {
    const std::string text = event("\"x\":" + row.number + ",");
    ASSERT_LT(text.size(), kFastLimit);
    EXPECT_EQ(compare(text), std::pair(row.read, row.read)) << "..." << row.number.substr(row.number.size() - 12);
  }
}

// A thread's first reading allocates its parser, also for a text with
// nothing to read: empty, NUL first, or a byte order mark alone.
TEST(EventText, ATextWithNothingInItIsRefusedAsTheFirstReadingOfAThread) {
  const std::string texts[] = {"", std::string("\0", 1), std::string("\0[\"EOSE\"]", 9), "\xEF\xBB\xBF",
                               std::string("\xEF\xBB\xBF\0", 4)};
  for (const auto& text : texts) {
    for (int reader = 0; reader < 4; ++reader) {
      bool refused = false;
      std::thread([&] {
        switch (reader) {
          case 0: refused = !read_event_text(text, true); break;
          case 1: refused = !read_event_text(text, false); break;
          case 2: refused = !read_message_text(text); break;
          case 3: refused = !read_message_text(text, {}, 64); break;
        }
      }).join();
      EXPECT_TRUE(refused) << "reader " << reader << " of " << testing::PrintToString(text);
    }
  }
}

// `levels` arrays (or objects) one in another, the innermost holding
// `inner`.
std::string nest(int levels, bool objects, const std::string& inner) {
  if (inner.empty()) return levels == 0 ? "" : nest(levels - 1, objects, objects ? "{}" : "[]");
  std::string out;
  for (int i = 0; i < levels; ++i) out += objects ? "{\"a\":" : "[";
  return out + inner + std::string(static_cast<std::size_t>(levels), objects ? '}' : ']');
}

// At the depth limit the two readers decide alike, whether the innermost
// level is empty or not: 127 levels are read, 128 refused.
TEST(EventText, BothReadersDecideAlikeAtTheDepthLimit) {
  for (const int levels : {126, 127, 128}) {
    for (const bool objects : {false, true}) {
      for (const std::string inner : {"", "1", "\"s\"", "[]"}) {
        // `inner` "[]" adds a level of its own.
        const int total = levels + (inner == "[]" ? 1 : 0);
        if (total > 128) continue;
        const std::string deep = nest(levels - 1, objects, inner);  // below the event's object
        const std::string ev = event("\"deep\":" + deep + ",");
        const auto [as_event, as_rumor] = compare(ev);
        EXPECT_EQ(as_event, total <= 127) << total << " levels, objects " << objects << ", inner " << inner;
        EXPECT_EQ(as_rumor, as_event);
        const std::string message = R"(["EVENT","s",)" + event("\"deep\":" + nest(levels - 2, objects, inner) + ",") + "]";
        for (const auto& text : {message, nest(levels, false, inner)}) {
          const auto tree = json::parse(text);
          const auto fast = read_message_text(text);
          EXPECT_EQ(fast.has_value(), tree.has_value()) << total << " levels, objects " << objects << ", inner " << inner;
          EXPECT_EQ(fast.has_value(), total <= 127) << total << " levels, objects " << objects << ", inner " << inner;
          if (fast && text == message) {
            EXPECT_TRUE(fast->event) << total << " levels";
          }
        }
      }
    }
  }
}

}  // namespace
