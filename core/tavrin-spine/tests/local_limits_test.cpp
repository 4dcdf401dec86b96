/*
 * Tests the child config reader and writer, where the config holds an optional subject, device
 * limits and learning, and the limits may be wrapped under "limits" or given bare. It also covers
 * the order in which DeviceLimits validation rules apply, how limits become a weekly schedule, and
 * the readers for passwd- and group-style colon-separated tables. For every name, these readers
 * use that name's first line.
 */
#include "tavrin/spine/local_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::spine {
namespace {

// The bare limits form: a zone, a wake and bedtime in HH:MM, and the daily minutes.
const std::string kLimits = R"({"tz":"Europe/Berlin","wake":"07:00","bedtime":"20:00","dailyMinutes":90})";
const std::string kLearning =
    R"({"v":1,"apps":[{"id":"math","label":"Math","kind":"native","exec":"/usr/bin/gcompris"}],"capMinutes":30,"issuedAt":5})";
// A valid subject is 64 hex digits; the upper-case form is read and stored lower-case.
const std::string kUpperSubject(64, 'A');
const std::string kLowerSubject(64, 'a');

DeviceLimits berlin() { return DeviceLimits{"Europe/Berlin", "07:00", "20:00", 90, std::nullopt}; }

proto::GrantLearning math_learning() {
  auto v = json::parse_value(kLearning);
  return *proto::GrantLearning::from_value(*v);
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<ChildConfig> want;
};

TEST(LocalLimitsParse, TableOfFiles) {
  // From the cases: the subject, limits and learning are each dropped on their own when invalid,
  // and the whole result is nullopt when nothing remains. It is also nullopt when the text is not
  // a JSON object, or when a top-level key repeats. Zero minutes, a bad weekend, a repeated key
  // inside limits, or minutes above the u32 range drop the limits. A subject that is not text
  // makes the reader fall back to the bare form.
  const ParseCase cases[] = {
      {"bare limits object", kLimits, ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"limits only", R"({"limits":)" + kLimits + "}", ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"learning kept, limits with 0 minutes dropped",
       R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":0},"learning":)" + kLearning + "}",
       ChildConfig{std::nullopt, std::nullopt, math_learning()}},
      {"upper-case subject lowered", R"({"subject":")" + kUpperSubject + R"(","limits":)" + kLimits + "}",
       ChildConfig{kLowerSubject, berlin(), std::nullopt}},
      {"63-digit subject dropped, limits kept",
       R"({"subject":")" + std::string(63, 'a') + R"(","limits":)" + kLimits + "}",
       ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"non-hex subject dropped", R"({"subject":")" + std::string(63, 'a') + R"(g","limits":)" + kLimits + "}",
       ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"subject alone", R"({"subject":")" + kLowerSubject + R"("})", ChildConfig{kLowerSubject, std::nullopt, std::nullopt}},
      {"only a bad subject", R"({"subject":"abc"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"all null", R"({"subject":null,"limits":null,"learning":null})", std::nullopt},
      {"not JSON", "tz=UTC", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a JSON string", R"("hello")", std::nullopt},
      {"non-text subject falls back to the bare form",
       R"({"subject":5,"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60})",
       ChildConfig{std::nullopt, DeviceLimits{"UTC", "07:00", "20:00", 60, std::nullopt}, std::nullopt}},
      {"a top-level key twice", R"({"limits":)" + kLimits + R"(,"limits":)" + kLimits + "}", std::nullopt},
      {"a limits key twice drops the limits",
       R"({"subject":")" + kLowerSubject +
           R"(","limits":{"tz":"UTC","tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})",
       ChildConfig{kLowerSubject, std::nullopt, std::nullopt}},
      {"weekend null is no weekend",
       R"({"limits":{"tz":"Europe/Berlin","wake":"07:00","bedtime":"20:00","dailyMinutes":90,"weekend":null}})",
       ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"weekend kept, keys in any order, unknown keys ignored",
       R"({"extra":1,"limits":{"weekend":{"bedtime":"21:00","wake":"09:00"},"dailyMinutes":90,"bedtime":"20:00","wake":"07:00","tz":"Europe/Berlin","x":[]}})",
       ChildConfig{std::nullopt, DeviceLimits{"Europe/Berlin", "07:00", "20:00", 90, DayWindow{"09:00", "21:00"}},
                   std::nullopt}},
      {"bad weekend drops the limits",
       R"({"subject":")" + kLowerSubject +
           R"(","limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60,"weekend":{"wake":"9:00","bedtime":"21:00"}}})",
       ChildConfig{kLowerSubject, std::nullopt, std::nullopt}},
      {"refused learning dropped",
       R"({"limits":)" + kLimits + R"(,"learning":{"v":1,"apps":[{"id":"Math","label":"M","kind":"native","exec":"/x"}],"issuedAt":1}})",
       ChildConfig{std::nullopt, berlin(), std::nullopt}},
      {"minutes above u32 drop the limits", R"({"subject":")" + kLowerSubject +
           R"(","limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":4294967296}})",
       ChildConfig{kLowerSubject, std::nullopt, std::nullopt}},
      {"bare form that fails validation", R"({"tz":"UTC","wake":"24:00","bedtime":"20:00","dailyMinutes":60})",
       std::nullopt},
      {"bare form missing a key", R"({"tz":"UTC","wake":"07:00","dailyMinutes":60})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_limits::parse_child_config(c.text), c.want);
  }
}

TEST(LocalLimitsValidate, FirstFailingRuleWins) {
  struct Case {
    DeviceLimits limits;
    std::optional<std::string> error;
  };
  const std::optional<std::string> ok;
  const std::string hhmm = "wake/bedtime must be HH:MM";
  // HH:MM needs exactly two digits on each side of a colon, with hours up to 23 and minutes up to
  // 59, and no spaces or signs. The daily minutes must be 1 to 1440. The zone only has to be
  // non-blank, so an unknown zone name passes.
  const Case cases[] = {
      {{"UTC", "07:00", "20:00", 60, std::nullopt}, ok},
      {{"UTC", "00:00", "23:59", 1440, std::nullopt}, ok},
      {{"UTC", "7:05", "20:00", 60, std::nullopt}, hhmm},
      {{"UTC", "07:60", "20:00", 60, std::nullopt}, hhmm},
      {{"UTC", "07:00", "24:00", 60, std::nullopt}, hhmm},
      {{"UTC", "07-00", "20:00", 60, std::nullopt}, hhmm},
      {{"UTC", "07:00 ", "20:00", 60, std::nullopt}, hhmm},
      {{"UTC", "+7:00", "20:00", 60, std::nullopt}, hhmm},
      {{"UTC", "07:00", "20:00", 60, DayWindow{"09:00", "9:30"}}, "weekend wake/bedtime must be HH:MM"},
      {{"UTC", "07:00", "20:00", 0, std::nullopt}, "dailyMinutes must be between 1 and 1440"},
      {{"UTC", "07:00", "20:00", 1441, std::nullopt}, "dailyMinutes must be between 1 and 1440"},
      {{"  ", "07:00", "20:00", 60, std::nullopt}, "tz is required"},
      {{"", "07:00", "20:00", 60, std::nullopt}, "tz is required"},
      {{"Not/AZone", "07:00", "20:00", 60, std::nullopt}, ok},
      // Order: clock times first, then the weekend, then minutes, then tz.
      {{"", "7:00", "20:00", 0, DayWindow{"x", "y"}}, hhmm},
      {{"", "07:00", "20:00", 0, DayWindow{"x", "y"}}, "weekend wake/bedtime must be HH:MM"},
      {{"", "07:00", "20:00", 0, std::nullopt}, "dailyMinutes must be between 1 and 1440"},
      // Bedtime before wake is used as it is.
      {{"UTC", "20:00", "07:00", 60, std::nullopt}, ok},
  };
  for (const auto& c : cases) {
    // The serialized limits label each case, since the cases have no names.
    SCOPED_TRACE(c.limits.serialize());
    EXPECT_EQ(c.limits.validate(), c.error);
  }
}

TEST(LocalLimitsWrite, KeyOrderAndAbsentKeys) {
  // An empty config writes "{}"; serialize pretty-prints with two-space indents and leaves out
  // absent keys.
  EXPECT_EQ(ChildConfig{}.serialize(), "{}");
  EXPECT_EQ((ChildConfig{std::nullopt, berlin(), std::nullopt}.serialize()),
            "{\n  \"limits\": {\n    \"tz\": \"Europe/Berlin\",\n    \"wake\": \"07:00\",\n"
            "    \"bedtime\": \"20:00\",\n    \"dailyMinutes\": 90\n  }\n}");
  ChildConfig full{kLowerSubject, DeviceLimits{"UTC", "07:00", "20:00", 60, DayWindow{"09:00", "21:00"}},
                   math_learning()};
  // write_json orders the keys as subject, limits, learning, writes the weekend last inside
  // limits, and writes the learning app's default domains and trusted flag.
  EXPECT_EQ(json::dump(full.write_json()),
            R"({"subject":")" + kLowerSubject +
                R"(","limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60,"weekend":{"wake":"09:00","bedtime":"21:00"}},"learning":{"v":1,"apps":[{"id":"math","label":"Math","kind":"native","domains":[],"exec":"/usr/bin/gcompris","trusted":false}],"capMinutes":30,"issuedAt":5}})");
  // What is written reads back the same.
  EXPECT_EQ(local_limits::parse_child_config(full.serialize()), full);
}

TEST(LocalLimitsSchedule, WeekendChangesOnlySaturdayAndSunday) {
  const schedule::WindowList weekday{{"07:00", "20:00"}};
  // to_schedule takes the issue time; without a weekend every day gets the same wake-to-bedtime
  // window, and there are no pause or overrides.
  const auto plain = berlin().to_schedule(1);
  EXPECT_EQ(plain.v, 1u);
  EXPECT_EQ(plain.tz, "Europe/Berlin");
  EXPECT_FALSE(plain.paused.has_value());
  EXPECT_FALSE(plain.overrides.has_value());
  EXPECT_EQ(plain.issued_at, 1u);
  for (unsigned d = 0; d < 7; ++d) EXPECT_EQ(plain.weekly.day(d), weekday) << d;

  auto limits = berlin();
  limits.weekend = DayWindow{"09:00", "21:30"};
  const auto s = limits.to_schedule(7);
  EXPECT_EQ(s.issued_at, 7u);
  // With a weekend, days 1 to 5 keep the weekday window while sat and sun take the weekend one.
  for (unsigned d = 1; d <= 5; ++d) EXPECT_EQ(s.weekly.day(d), weekday) << d;
  const schedule::WindowList weekend{{"09:00", "21:30"}};
  EXPECT_EQ(s.weekly.sat, weekend);
  EXPECT_EQ(s.weekly.sun, weekend);
}

TEST(LocalLimitsPasswd, Readers) {
  // The lines cover a CRLF ending, an empty password field, a name repeated with an empty uid on
  // its first line, a short line, a blank line, five fields, a uid with a plus sign, and a last
  // line without a newline.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\r\n"
      "ann::1001:1001:Ann:/home/ann:/bin/bash\n"
      "bob:x::1002::/home/bob:/bin/sh\n"
      "bob:x:1003:1003::/home/bob2:/bin/sh\n"
      "short:x\n"
      "\n"
      "cat:x:1004:1004:Cat\n"
      "dan:x:+1005:1005::/home/dan:/bin/sh\n"
      "eve:x:1006:1006::/home/eve:/bin/sh";
  EXPECT_EQ(local_limits::uid_for_user(passwd, "root"), 0u);
  EXPECT_EQ(local_limits::uid_for_user(passwd, "ann"), 1001u);
  // The first line for a name decides, even when a later one is well formed.
  EXPECT_EQ(local_limits::uid_for_user(passwd, "bob"), std::nullopt);
  EXPECT_EQ(local_limits::uid_for_user(passwd, "short"), std::nullopt);
  // A plus sign in the uid field is not read as a number.
  EXPECT_EQ(local_limits::uid_for_user(passwd, "dan"), std::nullopt);
  EXPECT_EQ(local_limits::uid_for_user(passwd, "eve"), 1006u);
  EXPECT_EQ(local_limits::uid_for_user(passwd, "nobody"), std::nullopt);

  // Lookups by uid match any line with that uid: 1003 is on bob's second line, and cat's
  // five-field line still yields a name.
  EXPECT_EQ(local_limits::user_for_uid(passwd, 1003), "bob");
  EXPECT_EQ(local_limits::user_for_uid(passwd, 1004), "cat");
  EXPECT_EQ(local_limits::user_for_uid(passwd, 9), std::nullopt);
  EXPECT_EQ(local_limits::home_for_uid(passwd, 0), "/root");
  EXPECT_EQ(local_limits::home_for_uid(passwd, 1003), "/home/bob2");
  // Fewer than six fields: no home.
  EXPECT_EQ(local_limits::home_for_uid(passwd, 1004), std::nullopt);
}

TEST(LocalLimitsGroup, MembersTrimmedAndEmptyPartsDropped) {
  // The members field is the fourth; members are trimmed and empty entries dropped, CRLF is
  // stripped, and the second tavrin-managed line is ignored.
  const std::string group =
      "sudo:x:27:\n"
      "tavrin-managed:x:990: ann ,   , bob\r\n"
      "tavrin-managed:x:991:zed\n"
      "short:x:5\n";
  EXPECT_EQ(local_limits::parse_group_members(group, "tavrin-managed"), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_TRUE(local_limits::parse_group_members(group, "sudo").empty());
  // A line with only three fields has no members.
  EXPECT_TRUE(local_limits::parse_group_members(group, "short").empty());
  EXPECT_TRUE(local_limits::parse_group_members(group, "absent").empty());
}

// A lookup given a name's first line alone answers as it does given the
// whole table: repeated names, CRLF (twice), a line without fields.
TEST(LocalLimitsGroup, FirstLinesAnswerAsTheWholeTable) {
  const std::string group =
      "sudo:x:27:ann\r\n"
      "sudo:x:28:bob\n"
      "crcr:x:5\r\r\n"
      "bare\n"
      "tavrin-managed:x:990: ann , bob\r\n"
      "last:x:7:zed";
  const std::vector<std::string_view> names = {"sudo", "crcr", "bare", "tavrin-managed", "last", "absent"};
  // first_lines maps each name to its first line; "absent" has no line, which leaves five entries.
  const auto lines = local_limits::first_lines(group, names);
  EXPECT_EQ(lines.size(), 5u);
  for (auto name : names) {
    auto it = lines.find(name);
    // A missing name is looked up in an empty view, which must answer the same as the whole table
    // does.
    const std::string_view line = it == lines.end() ? std::string_view{} : it->second;
    EXPECT_EQ(local_limits::parse_group_members(line, name), local_limits::parse_group_members(group, name)) << name;
    EXPECT_EQ(local_limits::line_fields(line, name), local_limits::line_fields(group, name)) << name;
    EXPECT_EQ(local_limits::uid_for_user(line, name), local_limits::uid_for_user(group, name)) << name;
  }
}

TEST(LocalLimitsPasswd, FieldsPrimaryGroupAndMemberships) {
  const std::string passwd =
      "ann:x:1001:1001::/home/ann:/bin/sh\r\n"
      "bob:x:1002\n"
      "\n"
      "bob:x:1002:77::/home/bob:/bin/sh\n"
      "cat:x:1003:\n"
      "dan:x:1004:x1\n"
      "eve::1005:1005:";
  using Fields = std::vector<std::string_view>;
  struct FieldsRow {
    std::string_view name;
    std::optional<Fields> want;
  };
  // line_fields splits the name's first line on every colon and keeps empty fields, including a
  // trailing one. A blank line matches the empty name as one empty field.
  for (const auto& r : std::vector<FieldsRow>{
           {"ann", Fields{"ann", "x", "1001", "1001", "", "/home/ann", "/bin/sh"}},
           {"bob", Fields{"bob", "x", "1002"}},  // the first line for a name decides
           {"cat", Fields{"cat", "x", "1003", ""}},
           {"eve", Fields{"eve", "", "1005", "1005", ""}},
           {"", Fields{""}},  // a blank line is one empty field
           {"zed", std::nullopt},
       })
    EXPECT_EQ(local_limits::line_fields(passwd, r.name), r.want) << r.name;

  struct GidRow {
    std::uint32_t uid;
    std::optional<std::uint32_t> gid;
  };
  // The gid lookup is not bound to the first line: 1002 gets 77 from bob's later line. An empty or
  // non-numeric gid gives none.
  for (const auto& r : std::vector<GidRow>{{1001, 1001},
                                           {1002, 77},  // the short first line has no fourth field
                                           {1003, std::nullopt},
                                           {1004, std::nullopt},
                                           {1005, 1005},
                                           {9, std::nullopt}})
    EXPECT_EQ(local_limits::gid_for_uid(passwd, r.uid), r.gid) << r.uid;

  const std::string group =
      "sudo:x:27:ann,bob\n"
      "users:x:100: bob , cat\r\n"
      "short:x:5\n"
      "odd:x:abc:bob\n"
      "last:x:300:bob";
  struct MemberRow {
    std::string_view user;
    std::vector<std::uint32_t> gids;
  };
  // Every line listing the user counts, with members trimmed; the line whose gid is "abc" and the
  // short line add nothing.
  for (const auto& r : std::vector<MemberRow>{{"ann", {27}},
                                              {"bob", {27, 100, 300}},
                                              {"cat", {100}},
                                              {"zed", {}}})
    EXPECT_EQ(local_limits::gids_with_member(group, r.user), r.gids) << r.user;
}

TEST(LocalLimitsSubject, HexOfEitherCase) {
  // Either case is accepted, but the length must be exactly 64 and every character a hex digit.
  EXPECT_TRUE(local_limits::valid_subject_hex(kUpperSubject));
  EXPECT_TRUE(local_limits::valid_subject_hex(std::string(32, 'f') + std::string(32, '0')));
  EXPECT_FALSE(local_limits::valid_subject_hex(std::string(63, 'a')));
  EXPECT_FALSE(local_limits::valid_subject_hex(std::string(65, 'a')));
  EXPECT_FALSE(local_limits::valid_subject_hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace tavrin::spine
