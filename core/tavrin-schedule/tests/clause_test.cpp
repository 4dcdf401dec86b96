/*
 * Exercises the JSON readers of the grant clauses, the validity limits of the bucket clause, and
 * the helpers that parse site: and cmdline: app ids. Reader tables go through run_cases, where
 * each case either reads or fails with a message holding a given fragment; other tests read one
 * text and inspect the fields it yields. The cases pin how the readers treat null, duplicate keys,
 * number ranges and trailing text, and the exact wording of their refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavrin/schedule/clause.hpp"

using namespace tavrin::schedule;

namespace {

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

// T needs a static from_json that returns a value-or-error with has_value() and error().message.
template <class T>
void run_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto r = T::from_json(c.text);
    if (c.error.empty()) {
      // error() is read only on failure, so a passing case prints nothing extra.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      // The ASSERT leaves run_cases at the first wrongly accepted case, before error() could be
      // read from a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

}  // namespace

TEST(ScheduleReader, AcceptsAndRefuses) {
  // Nulls are treated differently by field: a null tz or a null inside overrides is refused, and a
  // null weekly is refused as not a WeeklySchedule, while a null day, paused or overrides reads as
  // absent. An issuedAt of 2^64 fails as a type rather than a range, and anything after the
  // closing brace is a parse error.
  run_cases<GrantSchedule>({
      {"minimal", R"({"v":1,"tz":"UTC","issuedAt":5})", ""},
      {"array form", R"([1,"UTC",null,{"mon":[{"start":"08:00","end":"09:00"}]},null,5])", ""},
      {"unknown keys skipped", R"({"v":1,"tz":"UTC","issuedAt":5,"extra":[1,2]})", ""},
      {"missing tz", R"({"v":1,"issuedAt":5})", "missing field `tz`"},
      {"tz null", R"({"v":1,"tz":null,"issuedAt":5})", "invalid type: null"},
      {"duplicate tz", R"({"v":1,"tz":"UTC","tz":"UTC","issuedAt":5})", "duplicate field `tz`"},
      {"weekly null", R"({"v":1,"tz":"UTC","weekly":null,"issuedAt":5})", "struct WeeklySchedule"},
      {"weekly day null", R"({"v":1,"tz":"UTC","weekly":{"mon":null},"issuedAt":5})", ""},
      {"paused null", R"({"v":1,"tz":"UTC","paused":null,"issuedAt":5})", ""},
      {"overrides null", R"({"v":1,"tz":"UTC","overrides":null,"issuedAt":5})", ""},
      {"null inside overrides", R"({"v":1,"tz":"UTC","overrides":{"2025-03-09":null},"issuedAt":5})",
       "invalid type: null"},
      {"window not a record", R"({"v":1,"tz":"UTC","weekly":{"mon":[5]},"issuedAt":5})",
       "struct GrantScheduleWindow"},
      {"window without end", R"({"v":1,"tz":"UTC","weekly":{"mon":[{"start":"08:00"}]},"issuedAt":5})",
       "missing field `end`"},
      {"not an object", R"("schedule")", "struct GrantSchedule"},
      {"negative version", R"({"v":-1,"tz":"UTC","issuedAt":5})", "invalid value"},
      {"issuedAt beyond 64 bits", R"({"v":1,"tz":"UTC","issuedAt":18446744073709551616})", "invalid type"},
      // The first "junk" object is freed by the second; its repeated key must
      // not stick to the "weekly" object read later.
      {"repeated key inside a dropped value",
       R"({"junk":{"mon":1,"mon":2},"junk":0,"v":1,"tz":"UTC","weekly":{"mon":[]},"issuedAt":1})", ""},
      {"text after the record", R"({"v":1,"tz":"UTC","issuedAt":5} x)", "parse error"},
  });
}

// Window times such as "7:5" and "x" are kept as written. A repeated override date keeps the later
// list, hence the size of 1.
TEST(ScheduleReader, KeepsFieldsAndLaterOverride) {
  auto s = GrantSchedule::from_json(
      R"({"v":1,"tz":"Europe/Berlin","paused":true,"weekly":{"sun":[{"start":"7:5","end":"x"}]},)"
      R"("overrides":{"2025-03-09":[],"2025-03-09":[{"start":"01:00","end":"02:00"}]},"issuedAt":99})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->tz, "Europe/Berlin");
  EXPECT_TRUE(s->is_paused());
  ASSERT_TRUE(s->weekly.sun);
  EXPECT_EQ((*s->weekly.sun)[0].start, "7:5");
  ASSERT_TRUE(s->overrides);
  ASSERT_EQ(s->overrides->at("2025-03-09").size(), 1u);
  EXPECT_EQ(s->issued_at, 99u);
  EXPECT_EQ(s->clone(), *s);

  // The optional reader takes a bare null as a success that holds no schedule.
  auto none = GrantSchedule::from_json_optional("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Only the lower-case word is accepted, either bare or as the key of a one-key object whose value
// is null. Capitalised words and numbers are refused with the messages below, and writing gives
// back the quoted word.
TEST(WeekStartReader, WordsOnly) {
  namespace json = tavrin::primitives::json;
  EXPECT_EQ(json::from_text<WeekStart>(R"("sun")").value(), WeekStart::Sun);
  EXPECT_EQ(json::from_text<WeekStart>(R"({"mon":null})").value(), WeekStart::Mon);
  auto upper = json::from_text<WeekStart>(R"("Sun")");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "unknown variant `Sun`, expected `sun` or `mon`");
  auto num = json::from_text<WeekStart>("5");
  ASSERT_FALSE(num);
  EXPECT_NE(num.error().message.find("variant identifier"), std::string::npos);
  EXPECT_EQ(json::to_text(WeekStart::Sun), R"("sun")");
}

TEST(BudgetReader, AcceptsAndRefuses) {
  // The model takes a lower-case word or a one-key object. Minute figures must be whole numbers
  // that fit in 32 bits, so 1.0 is refused as a type and 2^32 as a value. An empty array fails on
  // its length rather than its type.
  run_cases<GrantBudget>({
      {"full",
       R"({"v":1,"tz":"UTC","dailyMinutes":60,"weeklyMinutes":600,"weekStart":"sun","paused":false,)"
       R"("revoked":null,"model":"named","issuedAt":1})",
       ""},
      {"missing tz", R"({"v":1,"issuedAt":1})", "missing field `tz`"},
      {"model in capitals", R"({"v":1,"tz":"UTC","model":"Named","issuedAt":1})",
       "unknown variant `Named`, expected `session` or `named`"},
      {"model as one-key object", R"({"v":1,"tz":"UTC","model":{"session":null},"issuedAt":1})", ""},
      {"minutes beyond 32 bits", R"({"v":1,"tz":"UTC","dailyMinutes":4294967296,"issuedAt":1})", "invalid value"},
      {"minutes fractional", R"({"v":1,"tz":"UTC","dailyMinutes":1.0,"issuedAt":1})", "invalid type"},
      {"not an object", "[]", "invalid length"},
      {"wrong type", "true", "struct GrantBudget"},
  });
  // An explicit null leaves dailyMinutes absent, just like the model that is left out.
  auto b = GrantBudget::from_json(R"({"v":1,"tz":"UTC","dailyMinutes":null,"issuedAt":1})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->daily_minutes);
  EXPECT_FALSE(b->model);
}

TEST(BucketsReader, AcceptsAndRefuses) {
  // Unlike the budget and schedule readers, this one lets tz be left out, reading it as an empty
  // string, but refuses it as null. Bucket minutes must fit in 16 bits, so 70000 is refused.
  run_cases<GrantBuckets>({
      {"no tz", R"({"v":1,"issuedAt":1})", ""},
      {"tz null", R"({"v":1,"tz":null,"issuedAt":1})", "invalid type: null"},
      {"buckets null", R"({"v":1,"buckets":null,"issuedAt":1})", "invalid type: null"},
      {"minutes beyond 16 bits",
       R"({"v":1,"buckets":[{"id":"a","label":"A","apps":["x"],"dailyMinutes":70000}],"issuedAt":1})",
       "invalid value"},
      {"bucket without label", R"({"v":1,"buckets":[{"id":"a"}],"issuedAt":1})", "missing field `label`"},
      {"bucket wrong type", R"({"v":1,"buckets":["a"],"issuedAt":1})", "struct AppBucket"},
  });
  auto b = GrantBuckets::from_json(R"({"v":1,"issuedAt":1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tz, "");
  EXPECT_TRUE(b->buckets.empty());
}

TEST(AppRulesReader, AcceptsAndRefuses) {
  // blocked may be left out but not given as null, while a null schedule reads as absent. A nested
  // schedule keeps its own rule that tz is required.
  run_cases<GrantAppRules>({
      {"rule without blocked", R"({"v":1,"rules":[{"pkg":"a"}],"issuedAt":1})", ""},
      {"blocked null", R"({"v":1,"rules":[{"pkg":"a","blocked":null}],"issuedAt":1})", "invalid type: null"},
      {"schedule without tz", R"({"v":1,"rules":[{"pkg":"a","schedule":{"v":1,"issuedAt":1}}],"issuedAt":1})",
       "missing field `tz`"},
      {"schedule null", R"({"v":1,"rules":[{"pkg":"a","schedule":null}],"issuedAt":1})", ""},
      {"rule wrong type", R"({"v":1,"rules":[7],"issuedAt":1})", "struct AppRule"},
      {"body wrong type", R"(7)", "struct GrantAppRules"},
  });
}

namespace {

// The defaults give a valid bucket, with one app, 30 daily minutes and no weekly limit, so each
// case can break a single rule by overriding one argument.
AppBucket bucket(std::string id, std::string label = "Games", std::vector<std::string> apps = {"org.game"},
                 std::optional<std::uint16_t> daily = 30, std::optional<std::uint16_t> weekly = std::nullopt) {
  return AppBucket{std::move(id), std::move(label), std::move(apps), daily, weekly};
}

}  // namespace

// The table pins these limits: version 1 or 2; at most 12 buckets; ids lower-case, unique and at
// most 40 bytes; labels at most 32 characters and not blank; 1 to 64 apps, none blank; at least
// one minute key; daily 1 to 1440; weekly at most 10080 (7 × 1440). Labels count characters rather
// than bytes, so 32 "é" (64 bytes) pass.
TEST(BucketsValidity, Table) {
  struct Case {
    const char* name;
    GrantBuckets clause;
    bool valid;
  };
  GrantBuckets twelve{1, {}, {}, {}, "", 0};
  for (int i = 0; i < 12; ++i) twelve.buckets.push_back(bucket("b" + std::to_string(i)));
  // thirteen starts as a copy of twelve, so the two lists differ by one bucket, b12.
  GrantBuckets thirteen = twelve;
  thirteen.buckets.push_back(bucket("b12"));
  std::vector<std::string> many_apps(65, "x");
  const std::vector<Case> cases = {
      {"empty list", GrantBuckets{1, {}, {}, {}, "", 0}, true},
      {"version 2", GrantBuckets{2, {bucket("a")}, {}, {}, "", 0}, true},
      {"version 3", GrantBuckets{3, {bucket("a")}, {}, {}, "", 0}, false},
      {"twelve buckets", twelve, true},
      {"thirteen buckets", thirteen, false},
      {"upper-case id", GrantBuckets{1, {bucket("Games")}, {}, {}, "", 0}, false},
      {"41-byte id", GrantBuckets{1, {bucket(std::string(41, 'a'))}, {}, {}, "", 0}, false},
      {"40-byte id with dash", GrantBuckets{1, {bucket(std::string(39, 'a') + "-")}, {}, {}, "", 0}, true},
      {"same id twice", GrantBuckets{1, {bucket("a"), bucket("a")}, {}, {}, "", 0}, false},
      {"33-character label", GrantBuckets{1, {bucket("a", std::string(33, 'L'))}, {}, {}, "", 0}, false},
      {"32 two-byte characters", GrantBuckets{1, {bucket("a", [] {
                                                std::string s;
                                                for (int i = 0; i < 32; ++i) s += "é";
                                                return s;
                                              }())},
                                              {}, {}, "", 0},
       true},
      {"blank label", GrantBuckets{1, {bucket("a", " \t")}, {}, {}, "", 0}, false},
      {"no apps", GrantBuckets{1, {bucket("a", "A", {})}, {}, {}, "", 0}, false},
      {"65 apps", GrantBuckets{1, {bucket("a", "A", many_apps)}, {}, {}, "", 0}, false},
      {"blank app", GrantBuckets{1, {bucket("a", "A", {"x", "  "})}, {}, {}, "", 0}, false},
      {"neither minute key", GrantBuckets{1, {bucket("a", "A", {"x"}, std::nullopt)}, {}, {}, "", 0}, false},
      {"daily 1441", GrantBuckets{1, {bucket("a", "A", {"x"}, 1441)}, {}, {}, "", 0}, false},
      {"daily 0", GrantBuckets{1, {bucket("a", "A", {"x"}, 0)}, {}, {}, "", 0}, false},
      {"weekly 10080 only", GrantBuckets{1, {bucket("a", "A", {"x"}, std::nullopt, 10080)}, {}, {}, "", 0}, true},
      {"weekly 10081", GrantBuckets{1, {bucket("a", "A", {"x"}, std::nullopt, 10081)}, {}, {}, "", 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.clause.is_valid(), c.valid) << c.name;
}

// The site: prefix is matched case-sensitively at the start. is_site_id needs only the prefix,
// while site_id also trims spaces, including Unicode no-break and ideographic spaces, and gives
// nullopt when nothing is left.
TEST(AppIds, SiteAndCmdlineForms) {
  EXPECT_TRUE(clause::is_site_id("site:maths"));
  EXPECT_EQ(clause::site_id("site:maths"), "maths");
  EXPECT_TRUE(clause::is_site_id("site:  "));
  EXPECT_EQ(clause::site_id("site:  "), std::nullopt);
  EXPECT_FALSE(clause::is_site_id("Site:maths"));
  EXPECT_EQ(clause::site_id("Site:maths"), std::nullopt);
  EXPECT_FALSE(clause::is_site_id("site"));
  EXPECT_EQ(clause::site_id("site:\u00a0maths\u3000"), "maths");

  // cmdline_needle trims as well. Of the rests shown, only homework yields a needle; maths, an
  // empty rest or a rest holding a NUL yield none.
  EXPECT_EQ(clause::cmdline_needle("cmdline:  homework "), "homework");
  EXPECT_EQ(clause::cmdline_needle("cmdline:maths"), std::nullopt);
  EXPECT_TRUE(clause::is_cmdline_id("cmdline:"));
  EXPECT_EQ(clause::cmdline_needle("cmdline:"), std::nullopt);
  // A NUL, as a clause id's "\u0000" reads: no word of a command line holds one.
  using namespace std::string_literals;
  EXPECT_EQ(clause::cmdline_needle("cmdline:home\0work"s), std::nullopt);
  EXPECT_EQ(clause::cmdline_needle("cmdline:homework\0"s), std::nullopt);
  EXPECT_FALSE(clause::is_cmdline_id("cmdline"));
  // The prefix is not found when it follows leading spaces.
  EXPECT_FALSE(clause::is_cmdline_id(" cmdline:homework"));
}
