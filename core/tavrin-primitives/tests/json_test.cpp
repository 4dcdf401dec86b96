/*
 * Exercises the json layer end to end: records read with RecordReader and written with
 * ObjectWriter, integer range checks, replacement of ill-formed UTF-8 on writing, in-place string
 * wiping, the nesting limit, text-level faults, escaping, key order in ordered versus generic
 * values, the direct writer matching the tree writer, and plain_problem's rewording of reader
 * errors. The local types Sample, Leaf, Wide and Pair supply records whose fields hit each of
 * these paths.
 */
#include <gtest/gtest.h>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/json_words.hpp"
#include "tavrin/primitives/text.hpp"

using namespace tavrin::primitives;
using json::Ctx;
using json::Result;
using json::Value;

namespace {

enum class Mode { Strict, Relaxed };

}  // namespace

// Maps each Mode to its JSON word for reading and writing. The unknown-variant message lists these
// words in this order. The specialisation sits outside the anonymous namespace because it must
// live in the library's namespace.
template <>
struct tavrin::primitives::json::EnumWords<Mode> {
  static constexpr std::array<std::pair<Mode, std::string_view>, 2> words{
      {{Mode::Strict, "strict"}, {Mode::Relaxed, "relaxed"}}};
};

namespace {

// A small record with one field of each kind.
struct Sample {
  std::string name;                       // required
  std::uint16_t count = 0;                // required
  std::optional<std::string> note;        // optional
  Mode mode = Mode::Strict;               // defaulted
  std::map<std::string, std::uint64_t> extra;  // defaulted map

  // Getters run in field order and return at the first failure, so the earliest bad field decides
  // the message. req fails when a field is absent, opt turns absent or null into nullopt, and def
  // falls back to its default.
  static Result<Sample> read_json(const Value& v, const Ctx& ctx) {
    // The name list also gives array positions: ["a",3] fills name and count. Per the table,
    // arrays of two and four elements are read, while one or six are refused with a message citing
    // 5 elements.
    auto r = json::RecordReader::open(v, ctx, "Sample", {"name", "count", "note", "mode", "extra"});
    if (!r) return std::unexpected(r.error());
    Sample s;
    auto name = r->req<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto count = r->req<std::uint16_t>("count");
    if (!count) return std::unexpected(count.error());
    auto note = r->opt<std::string>("note");
    if (!note) return std::unexpected(note.error());
    auto mode = r->def<Mode>("mode", Mode::Strict);
    if (!mode) return std::unexpected(mode.error());
    auto extra = r->def<std::map<std::string, std::uint64_t>>("extra", {});
    if (!extra) return std::unexpected(extra.error());
    s.name = *name;
    s.count = *count;
    s.note = *note;
    s.mode = *mode;
    s.extra = *extra;
    return s;
  }
  // Fields are written in this order. opt omits an empty note, as the "note":null case's output
  // shows, while mode and extra are always written.
  json::Ordered write_json() const {
    return json::ObjectWriter()
        .field("name", name)
        .field("count", count)
        .opt("note", note)
        .field("mode", mode)
        .field("extra", extra)
        .take();
  }
};

struct Case {
  const char* input;
  const char* error;  // nullptr = accepted
  const char* output = nullptr;  // compact re-serialisation when accepted
};

TEST(JsonLayer, RecordRulesTable) {
  // Unknown fields are ignored and duplicate record fields refused, yet a duplicate key inside the
  // extra map keeps the last value. -0 is refused for a u16 and reported as integer `0`.
  const std::vector<Case> cases = {
      {R"({"name":"a","count":1})", nullptr, R"({"name":"a","count":1,"mode":"strict","extra":{}})"},
      {R"({"count":1,"name":"a","zzz":[1,{"x":null}]})", nullptr,
       R"({"name":"a","count":1,"mode":"strict","extra":{}})"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
      {R"({"name":"a","count":1,"extra":{"k":1,"k":2}})", nullptr,
       R"({"name":"a","count":1,"mode":"strict","extra":{"k":2}})"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"(["a",3])", nullptr, R"({"name":"a","count":3,"mode":"strict","extra":{}})"},
      {R"(["a",3,null,"relaxed"])", nullptr, R"({"name":"a","count":3,"mode":"relaxed","extra":{}})"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a",3,null,"strict",{},7])", "invalid length 6, expected struct Sample with 5 elements"},
      {R"({"name":"a","count":1,"mode":{"relaxed":null}})", nullptr,
       R"({"name":"a","count":1,"mode":"relaxed","extra":{}})"},
      {R"({"name":"a","count":1,"mode":"Strict"})", "unknown variant `Strict`, expected `strict` or `relaxed`"},
      {R"({"name":"a","count":1,"mode":null})", "invalid type: null, expected a unit variant"},
      {R"({"name":"a","count":1,"note":null})", nullptr, R"({"name":"a","count":1,"mode":"strict","extra":{}})"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"name":"a","count":-0})", "invalid value: integer `0`, expected u16"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","count":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u16"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Sample>(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message;
      EXPECT_EQ(json::to_text(*r), c.output) << c.input;
    }
  }
}

TEST(JsonLayer, UnsignedWidths) {
  // Integers are range-checked per width: u64 max reads and one more fails, exponent form fails
  // even when whole, i64 min reads, and bool does not accept 1.
  EXPECT_EQ(*json::from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(json::from_text<std::uint64_t>("18446744073709551616"));
  EXPECT_FALSE(json::from_text<std::uint64_t>("1e3"));
  EXPECT_EQ(json::to_text(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(*json::from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(json::from_text<std::int64_t>("9223372036854775808"));
  EXPECT_FALSE(json::from_text<bool>("1"));
}

TEST(JsonLayer, WritingReplacesIllFormedText) {
  // Every ill-formed sequence, in keys and values alike, becomes U+FFFD in all three writing
  // paths, while a valid é is left as is.
  std::map<std::string, std::string> m{{"k\xFF", "v\xC3"}, {"ok", "\xC3\xA9"}};
  EXPECT_EQ(json::to_text(m), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\",\"ok\":\"\xC3\xA9\"}");
  EXPECT_EQ(json::to_pretty_text(std::vector<std::string>{"\x80"}), "[\n  \"\xEF\xBF\xBD\"\n]");
  EXPECT_EQ(json::dump(Value{{"a", std::vector<std::string>{"b\xE9"}}}), "{\"a\":[\"b\xEF\xBF\xBD\"]}");
}

TEST(JsonLayer, WipeStringsZeroesEveryStringInPlace) {
  // wipe_strings overwrites each string's bytes with NULs in place: the buffer pointer and size
  // are unchanged, and numbers and null are untouched.
  auto doc = json::parse(R"({"a":"secret","b":[1,"key",{"c":"x"}],"d":null})").value();
  const char* a = doc.root["a"].get_ref<const std::string&>().data();
  json::wipe_strings(doc.root);
  EXPECT_EQ(a, doc.root["a"].get_ref<const std::string&>().data());
  EXPECT_EQ(doc.root["a"], std::string(6, '\0'));
  EXPECT_EQ(doc.root["b"][1], std::string(3, '\0'));
  EXPECT_EQ(doc.root["b"][2]["c"], std::string(1, '\0'));
  EXPECT_EQ(doc.root["b"][0], 1);
  EXPECT_TRUE(doc.root["d"].is_null());
}

TEST(JsonLayer, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 nested arrays parse and 128 fail with "recursion limit exceeded". Objects count toward the
  // same limit.
  EXPECT_TRUE(json::parse(nested(127)));
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Objects count too.
  std::string obj;
  for (int i = 0; i < 200; ++i) obj += "{\"a\":";
  obj += "1" + std::string(200, '}');
  EXPECT_FALSE(json::parse(obj));
  // A hostile text of a million brackets is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(1000000, '[')));
}

TEST(JsonLayer, TextLevelFaults) {
  // Refused: empty or blank text, trailing text or commas, comments, single quotes, a cut UTF-8
  // sequence and a lone high-surrogate escape. Surrounding whitespace is accepted.
  for (const char* bad : {"", " ", "{\"a\":1} x", "{\"a\":1,}", "[1] // c", "{'a':1}"})
    EXPECT_FALSE(json::parse(bad)) << bad;
  EXPECT_FALSE(json::parse("\"\xC3\""));
  EXPECT_FALSE(json::parse("\"\\ud800\""));
  EXPECT_TRUE(json::parse(" {\"a\":1}\n"));
}

TEST(JsonLayer, EscapingOfEveryControlByteDelAndNonAscii) {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += "\"\\/\x7F\xC3\xA9\xF0\x9F\xA6\x84";
  std::string expected = "\"";
  const char* hex = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) {
    switch (c) {
      case 8: expected += "\\b"; break;
      case 9: expected += "\\t"; break;
      case 10: expected += "\\n"; break;
      case 12: expected += "\\f"; break;
      case 13: expected += "\\r"; break;
      default: expected += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    }
  }
  expected += "\\\"\\\\/\x7F\xC3\xA9\xF0\x9F\xA6\x84\"";
  EXPECT_EQ(json::to_text(s), expected);
}

TEST(JsonLayer, KeyOrderRegimesAndPrettyForm) {
  // ObjectWriter keeps insertion order. to_generic sorts keys by byte, so "Z" (0x5A) comes before
  // "a", "z" and "é" (first byte 0xC3). raw embeds the converted, already sorted value as given.
  json::Ordered o = json::ObjectWriter().field("z", 1).field("a", 2).field("é", 3).field("Z", 4).take();
  EXPECT_EQ(json::dump(o), R"({"z":1,"a":2,"é":3,"Z":4})");
  EXPECT_EQ(json::dump(json::to_generic(o)), R"({"Z":4,"a":2,"z":1,"é":3})");
  json::Ordered nested = json::ObjectWriter().raw("params", json::Ordered(json::to_generic(o))).take();
  EXPECT_EQ(json::dump(nested), R"({"params":{"Z":4,"a":2,"z":1,"é":3}})");
  json::Ordered p = json::ObjectWriter().field("a", std::vector<int>{}).field("b", std::map<std::string, int>{})
                        .field("c", std::vector<int>{1}).take();
  // Pretty form indents by two spaces and keeps empty arrays and objects on one line.
  EXPECT_EQ(json::dump_pretty(p), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");
}

TEST(JsonLayer, DuplicatesInGenericValuesKeepTheLast) {
  // Generic values keep the last duplicate at every level, which differs from records, where
  // duplicates are refused.
  auto v = json::from_text<Value>(R"({"a":1,"a":{"b":2,"b":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":{"b":3}})");
}

}  // namespace

namespace {

// A record with a field of every kind the direct writer takes, nested
// records and lists of them included, written through both writers.
struct Leaf {
  std::string id;
  std::int64_t n = 0;
  // Templated on the writer so one field list can drive both ObjectWriter and the direct writer.
  template <class W>
  void write_fields(W& w) const {
    w.field("id", id).field("n", n);
  }
  json::Ordered write_json() const {
    json::ObjectWriter w;
    write_fields(w);
    return w.take();
  }
};

struct Wide {
  std::string text;
  std::int64_t low = 0;
  std::uint64_t high = 0;
  std::int32_t small = 0;
  bool flag = false;
  Mode mode = Mode::Relaxed;
  std::optional<std::string> note;
  std::optional<std::uint64_t> maybe;
  std::optional<Leaf> one;
  std::vector<Leaf> leaves;
  std::vector<std::optional<std::string>> holes;
  std::map<std::string, std::uint64_t> counts;
  double ratio = 0.5;  // through the tree
  template <class W>
  void write_fields(W& w) const {
    w.field("text", text)
        .field("low", low)
        .field("high", high)
        .field("small", small)
        .field("flag", flag)
        .field("mode", mode)
        .opt("note", note)
        .nullable("maybe", maybe)
        .opt("one", one)
        .field("leaves", leaves)
        .field("holes", holes)
        .field("counts", counts)
        .field("ratio", ratio);
  }
  json::Ordered write_json() const {
    json::ObjectWriter w;
    write_fields(w);
    return w.take();
  }
};

TEST(JsonLayer, DirectTextIsTheTreesTextByteForByte) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // The ill-formed strings check that both writers mend bytes identically, not just escape them
  // alike.
  const std::vector<std::string> strings = {
      "",
      "plain",
      controls,
      "\"quoted\" back\\slash /solidus \x7F",
      "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA6\x84",
      "\xFF",                 // not UTF-8 at all
      "cut \xC3",             // a sequence cut short
      "\xED\xA0\x80 surrogate",
      "\xC0\xAF overlong",
      "mixed \xF0\x9F\xA6 and \x01",
  };
  for (const auto& s : strings) {
    Wide w;
    w.text = s;
    w.low = INT64_MIN;
    w.high = UINT64_MAX;
    w.small = -7;
    w.flag = true;
    w.note = s;
    w.one = Leaf{s, INT64_MAX};
    w.leaves = {Leaf{"a", 0}, Leaf{s, -1}};
    w.holes = {std::nullopt, s};
    w.counts = {{"a", 1}, {s, 2}};
    // Left at its defaults apart from text, so note, maybe and one are absent and the lists and
    // map are empty.
    Wide empty;  // the absent, null and empty forms
    empty.text = s;
    for (const Wide* rec : {&w, &empty}) {
      SCOPED_TRACE(testing::PrintToString(s));
      const json::Ordered tree = rec->write_json();
      bool utf8 = true;
      // to_text_direct reports through the flag whether every string was already UTF-8. It must be
      // false exactly when s is not.
      EXPECT_EQ(json::to_text_direct(*rec, &utf8), json::dump(tree));
      EXPECT_EQ(utf8, text::is_valid_utf8(s)) << "the writer tells a mended string";
    }
  }
  // Two keys that are not UTF-8 become the same key once mended: the tree
  // keeps one of them, and so does the direct text.
  Wide clash;
  // Both keys mend to the same U+FFFD key, so the direct text must keep the same one of the two
  // that the tree keeps.
  clash.counts = {{"\xFE", 1}, {"\xFF", 2}};
  bool utf8 = true;
  EXPECT_EQ(json::to_text_direct(clash, &utf8), json::dump(clash.write_json()));
  EXPECT_FALSE(utf8);
}

}  // namespace

namespace {

struct Pair {
  std::uint32_t n = 0;
  std::string s;
  static tavrin::primitives::json::Result<Pair> read_json(const tavrin::primitives::json::Value& v,
                                                          const tavrin::primitives::json::Ctx& ctx) {
    auto r = tavrin::primitives::json::RecordReader::open(v, ctx, "Pair", {"n", "s"});
    if (!r) return std::unexpected(r.error());
    auto n = r->req<std::uint32_t>("n");
    if (!n) return std::unexpected(n.error());
    auto s = r->req<std::string>("s");
    if (!s) return std::unexpected(s.error());
    return Pair{*n, *s};
  }
};

// What the reader says of a broken text, in the words of the person who
// wrote it: the reader's own messages, as they come, become a plain clause.
TEST(JsonWords, TheReadersMessagesInPlainWords) {
  namespace json = tavrin::primitives::json;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"limits":{"wake")", "it ends partway through, as if cut off"},
      {"", "it is empty"},
      {"{nope}", "it isn't valid JSON (line 1, column 3)"},
      {"{\"n\":1,\n\"s\":\"x\",}", "it isn't valid JSON (line 2, column 9)"},
      {R"({"s":"x"})", "\"n\" is missing"},
      {R"({"n":1,"n":2,"s":"x"})", "\"n\" is given twice"},
      {R"({"n":"five","s":"x"})", "\"five\" is text where a number belongs"},
      {R"({"n":1,"s":[1]})", "a value is a list where text belongs"},
      {"\"\xff\"", "it isn't plain text (it holds bytes that aren't UTF-8)"},
  };
  for (const auto& [text, plain] : cases) {
    auto read = json::from_text<Pair>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(json::plain_problem(read.error().message), plain) << text << " | " << read.error().message;
  }
  // A text cut short wherever it stops, in a string or after a key.
  for (const std::string& cut : {std::string(R"({"limits":{"tz":"UTC","wa)"), std::string("{\"s\":\"x\",\n\"n\"")}) {
    // Given the text as well, plain_problem recognises an end inside a string or right after a key
    // as a cut-off text.
    auto read = json::parse(cut);
    ASSERT_FALSE(read) << cut;
    EXPECT_EQ(json::plain_problem(read.error().message, cut), "it ends partway through, as if cut off")
        << cut << " | " << read.error().message;
  }
  // Whitespace alone counts as empty, like "".
  EXPECT_EQ(json::plain_problem(json::parse(" \n\t").error().message, " \n\t"), "it is empty");
  // Words that are already plain come back as they are.
  EXPECT_EQ(json::plain_problem("dailyMinutes must be between 1 and 1440"), "dailyMinutes must be between 1 and 1440");
}

}  // namespace
