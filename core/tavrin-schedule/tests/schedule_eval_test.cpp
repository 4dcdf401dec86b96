/*
 * Table tests for parse_hhmm, windows_for, evaluate_grant_schedule and evaluate_app_rules.
 * Fixtures are JSON text read by GrantSchedule::from_json or GrantAppRules::from_json, built by
 * helpers that join a zone, a weekly object and extra keys. show turns each ScheduleState into a
 * short string, so each row needs only one EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal.hpp"
#include "tavrin/schedule/schedule_eval.hpp"

using namespace tavrin::schedule;

namespace {

GrantSchedule sched(const std::string& body) {
  auto s = GrantSchedule::from_json(body);
  // A fixture that fails to parse is reported, but a default schedule is returned so the rest of
  // the table still runs.
  if (!s) ADD_FAILURE() << "bad fixture: " << s.error().message << " in " << body;
  return s ? *s : GrantSchedule{};
}

// A clause in `zone` with `weekly` as its "weekly" object (and optional extra keys).
std::string body(const std::string& zone, const std::string& weekly, const std::string& extra = "") {
  // extra goes straight after the weekly object and must begin with a comma. The zone is inserted
  // without escaping.
  return R"({"v":1,"tz":")" + zone + R"(","weekly":)" + weekly + extra + R"(,"issuedAt":1})";
}

// Puts the same windows text under all seven weekday keys.
std::string every_day(const std::string& windows) {
  std::string out = "{";
  for (const char* d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
    if (out.size() > 1) out += ",";
    out += std::string("\"") + d + "\":" + windows;
  }
  return out + "}";
}

// Open shows the seconds left in the current window. Closed shows the seconds until the next
// opening, or none when there is no opening.
std::string show(const ScheduleState& s) {
  if (std::holds_alternative<ScheduleUnlimited>(s)) return "Unlimited";
  if (auto* o = std::get_if<ScheduleOpen>(&s)) return "Open(" + std::to_string(o->secs_left) + ")";
  if (auto* c = std::get_if<ScheduleClosed>(&s))
    return c->opens_in_secs ? "Closed(" + std::to_string(*c->opens_in_secs) + ")" : "Closed(none)";
  return "BadTimeZone";
}

}  // namespace

TEST(ParseHhmm, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> minute;
  };
  // Accepted input is an optional single '+', digits, a colon and digits, with leading zeros
  // allowed, an hour below 24 and a minute below 60. The result is hour × 60 + minute, so 7:5
  // gives 425. 4294967296 is 2^32 and is refused even though it wraps to 0 in 32 bits.
  const Case cases[] = {
      {"7:5", 425},     {"07:05", 425},    {"+07:05", 425}, {"0007:0005", 425}, {"23:59", 1439},
      {"00:00", 0},     {"24:00", {}},     {"23:60", {}},   {"7", {}},          {"07:05:00", {}},
      {"-1:00", {}},    {":30", {}},       {" 07:05", {}},  {"07: 05", {}},     {"+:05", {}},
      {"++7:05", {}},   {"4294967296:0", {}}, {"07:5a", {}}, {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.minute) << '"' << c.text << '"';
}

TEST(WindowsFor, OverrideWeekdayAndDroppedWindows) {
  auto s = sched(body("UTC", R"({"mon":[{"start":"09:00","end":"08:00"},{"start":"x","end":"10:00"},)"
                             R"({"start":"10:00","end":"11:30"}],"tue":[]})",
                      R"(,"overrides":{"2025-03-10":[{"start":"01:00","end":"02:00"}]})"));
  // Weekday 1 is Monday. Windows that end before they start, or that have an unreadable time, are
  // dropped, which leaves 10:00–11:30 as 600–690. An override date replaces the weekly list. A
  // listed but empty day gives an empty list, and an absent day gives nullopt.
  EXPECT_EQ(windows_for(s, "2025-03-17", 1), (std::vector<EvalWindow>{{600, 690}}));
  EXPECT_EQ(windows_for(s, "2025-03-10", 1), (std::vector<EvalWindow>{{60, 120}}));
  EXPECT_EQ(windows_for(s, "2025-03-11", 2), std::vector<EvalWindow>{});
  EXPECT_EQ(windows_for(s, "2025-03-12", 3), std::nullopt);
}

// With no windows at all the clause is Unlimited unless paused. A paused clause is Closed(none)
// even with a bad zone, so the pause is checked first. A null pause counts as not paused.
TEST(EvaluateSchedule, Table) {
  // Touching windows are not merged: at 11:59:30 only 30 seconds remain. On 10 March, 13:00 UTC is
  // 09:00 EDT, so the US/Eastern row has 3 hours, 10800, until noon.
  const std::string work = every_day(R"([{"start":"08:00","end":"12:00"},{"start":"12:00","end":"16:00"}])");
  // The end minute is excluded, so at 23:59:30 the next opening is midnight, 30 seconds away.
  // Waits can span days: Monday 10:00 with only a Monday 08:00 window waits 7 days less 2 hours,
  // 597600. An empty override at 09:00 waits 15 hours, 54000, and a Thursday override waits 3
  // days, 259200.
  const std::string allday = every_day(R"([{"start":"00:00","end":"23:59"}])");
  struct Case {
    const char* name;
    std::string clause;
    std::int64_t now;
    std::string expected;
  };
  // Case changes, paths, prefixes, table files, directories and names without a zone file all give
  // BadTimeZone, while the link names Etc/UTC and US/Eastern resolve. A window across midnight is
  // dropped, and a clause left with only dropped windows, or with an override whose key never
  // matches, is Closed(none), not Unlimited. Overlapping windows use the first listed one that
  // holds now. 16:00 UTC is 01:00 on 11 March in Tokyo, 8 hours before 09:00.
  const std::vector<Case> cases = {
      {"no windows", body("UTC", "{}"), cal::utc(2025, 3, 10, 12), "Unlimited"},
      {"no windows, paused", body("UTC", "{}", R"(,"paused":true)"), cal::utc(2025, 3, 10, 12), "Closed(none)"},
      {"paused null", body("UTC", "{}", R"(,"paused":null)"), cal::utc(2025, 3, 10, 12), "Unlimited"},
      {"unknown zone", body("Mars/Base", "{}"), cal::utc(2025, 3, 10, 12), "BadTimeZone"},
      {"lower-case utc", body("utc", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"empty zone", body("", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"machine link", body("localtime", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"database default rules", body("posixrules", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"placeholder zone", body("Factory", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"posix tree", body("posix/Europe/Berlin", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"leap-second tree", body("right/UTC", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"parent directory", body("../zoneinfo/UTC", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"dot component", body("Europe/../UTC", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"absolute path", body("/usr/share/zoneinfo/UTC", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"file prefix", body("file:UTC", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"fixed-offset form", body("Fixed/UTC+01:00:00", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"built-in name without a file", body("UTC0", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"table file", body("zone.tab", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"directory", body("Europe", work), cal::utc(2025, 3, 10, 9), "BadTimeZone"},
      {"old link name", body("US/Eastern", work), cal::utc(2025, 3, 10, 13), "Open(10800)"},
      {"paused beats bad zone", body("utc", work, R"(,"paused":true)"), cal::utc(2025, 3, 10, 9), "Closed(none)"},
      {"link name", body("Etc/UTC", work), cal::utc(2025, 3, 10, 9), "Open(10800)"},
      {"end of first of two touching windows", body("UTC", work), cal::utc(2025, 3, 10, 11, 59, 30), "Open(30)"},
      {"start of second window", body("UTC", work), cal::utc(2025, 3, 10, 12), "Open(14400)"},
      {"second before opening", body("UTC", work), cal::utc(2025, 3, 10, 7, 59, 59), "Closed(1)"},
      {"first listed of overlapping windows",
       body("UTC", every_day(R"([{"start":"09:00","end":"17:00"},{"start":"08:00","end":"10:00"}])")),
       cal::utc(2025, 3, 10, 9, 30), "Open(27000)"},
      {"overlap listed the other way",
       body("UTC", every_day(R"([{"start":"08:00","end":"10:00"},{"start":"09:00","end":"17:00"}])")),
       cal::utc(2025, 3, 10, 9, 30), "Open(1800)"},
      {"window across midnight is dropped", body("UTC", every_day(R"([{"start":"22:00","end":"06:00"}])")),
       cal::utc(2025, 3, 10, 23), "Closed(none)"},
      {"only invalid windows is not unlimited", body("UTC", R"({"mon":[{"start":"a","end":"b"}]})"),
       cal::utc(2025, 3, 10, 9), "Closed(none)"},
      {"last minute of the day is outside", body("UTC", allday), cal::utc(2025, 3, 10, 23, 59, 30), "Closed(30)"},
      {"window ending 23:59", body("UTC", allday), cal::utc(2025, 3, 10, 23, 58, 30), "Open(30)"},
      {"same weekday a week later", body("UTC", R"({"mon":[{"start":"08:00","end":"09:00"}]})"),
       cal::utc(2025, 3, 10, 10), "Closed(597600)"},
      {"empty override closes today",
       body("UTC", allday, R"(,"overrides":{"2025-03-10":[]})"), cal::utc(2025, 3, 10, 9),
       "Closed(54000)"},
      {"unpadded override key never matches",
       body("UTC", "{}", R"(,"overrides":{"2025-3-10":[{"start":"08:00","end":"09:00"}]})"),
       cal::utc(2025, 3, 10, 8, 30), "Closed(none)"},
      {"override supplies the next opening",
       body("UTC", "{}", R"(,"overrides":{"2025-03-13":[{"start":"08:00","end":"09:00"}]})"),
       cal::utc(2025, 3, 10, 8), "Closed(259200)"},
      {"override in another zone's date",
       body("Asia/Tokyo", "{}", R"(,"overrides":{"2025-03-11":[{"start":"00:00","end":"09:00"}]})"),
       cal::utc(2025, 3, 10, 16), "Open(28800)"},
      // Europe/Berlin: 2025-03-30 02:00 CET jumps to 03:00 CEST.
      {"Berlin: next opening on the short Sunday",
       body("Europe/Berlin", R"({"sun":[{"start":"10:00","end":"11:00"}]})"),
       cal::utc(2025, 3, 29, 22, 30), "Closed(37800)"},
      {"Berlin: inside a window after the jump", body("Europe/Berlin", every_day(R"([{"start":"01:00","end":"04:00"}])")),
       cal::utc(2025, 3, 30, 1, 30), "Open(1800)"},
      {"Berlin: skipped hour's window opens later",
       body("Europe/Berlin", every_day(R"([{"start":"02:00","end":"02:30"}])")), cal::utc(2025, 3, 30, 0, 59, 59),
       "Closed(1)"},
      // 2025-10-26 03:00 CEST falls back to 02:00 CET: 02:15 happens twice.
      {"Berlin: repeated 02:15, first", body("Europe/Berlin", every_day(R"([{"start":"02:00","end":"02:30"}])")),
       cal::utc(2025, 10, 26, 0, 15), "Open(900)"},
      {"Berlin: repeated 02:15, second", body("Europe/Berlin", every_day(R"([{"start":"02:00","end":"02:30"}])")),
       cal::utc(2025, 10, 26, 1, 15), "Open(900)"},
      // America/Sao_Paulo: 2018-11-04 00:00 did not exist (straight to 01:00).
      {"Sao Paulo: window from the skipped midnight",
       body("America/Sao_Paulo", every_day(R"([{"start":"00:00","end":"01:30"}])")), cal::utc(2018, 11, 4, 3),
       "Open(1800)"},
      {"Sao Paulo: last second before the skipped midnight",
       body("America/Sao_Paulo", every_day(R"([{"start":"00:00","end":"01:30"}])")),
       cal::utc(2018, 11, 4, 2, 59, 59), "Closed(1)"},
      // America/Havana: 2025-03-09 midnight skipped, 2025-11-02 midnight hour repeated.
      {"Havana: Sunday window lost in the jump",
       body("America/Havana", R"({"sun":[{"start":"00:00","end":"00:30"}]})"), cal::utc(2025, 3, 9, 5),
       "Closed(601200)"},
      {"Havana: repeated 00:30, first", body("America/Havana", every_day(R"([{"start":"00:00","end":"01:00"}])")),
       cal::utc(2025, 11, 2, 4, 30), "Open(1800)"},
      {"Havana: repeated 00:30, second", body("America/Havana", every_day(R"([{"start":"00:00","end":"01:00"}])")),
       cal::utc(2025, 11, 2, 5, 30), "Open(1800)"},
      // 2040-07-04 09:30 EDT: beyond the zone file's listed transitions, its rule still applies.
      {"New York summer time after 2037",
       R"({"v":1,"tz":"America/New_York","weekly":{"wed":[{"start":"09:00","end":"10:00"}]},"issuedAt":0})",
       2225021400, "Open(1800)"},
  };
  // 22:30 UTC on 29 March is 23:30 CET. 37800 is the 10.5 hours to 10:00 read on the wall clock,
  // one hour more than the 9.5 real hours across the skipped hour. A window starting in a skipped
  // hour opens at the first real instant after it, and a repeated hour is open on both passes with
  // the same seconds left. Havana's Sunday window lies wholly in the jump, so the wait runs from
  // 01:00 to the next Sunday, 6 days and 23 hours.
  for (const auto& c : cases) EXPECT_EQ(show(evaluate_grant_schedule(sched(c.clause), c.now)), c.expected) << c.name;
}

// Gives one verdict per rule, in rule order, with duplicate packages kept. At Monday 08:30 UTC,
// blocked wins over a windowless schedule, no schedule allows and a pause blocks. org.d is allowed
// by its 08:00–09:00 rule and blocked by its 10:00–11:00 rule. An unknown zone blocks, and a
// windowless schedule allows.
TEST(EvaluateAppRules, VerdictPerRuleInOrder) {
  auto rules = GrantAppRules::from_json(
      R"({"v":1,"rules":[)"
      R"({"pkg":"org.a","blocked":true,"schedule":{"v":1,"tz":"UTC","issuedAt":1}},)"
      R"({"pkg":"org.b"},)"
      R"({"pkg":"org.c","schedule":{"v":1,"tz":"UTC","paused":true,"issuedAt":1}},)"
      R"({"pkg":"org.d","schedule":{"v":1,"tz":"UTC","weekly":{"mon":[{"start":"08:00","end":"09:00"}]},"issuedAt":1}},)"
      R"({"pkg":"org.d","schedule":{"v":1,"tz":"UTC","weekly":{"mon":[{"start":"10:00","end":"11:00"}]},"issuedAt":1}},)"
      R"({"pkg":"org.e","schedule":{"v":1,"tz":"Nowhere/City","issuedAt":1}},)"
      R"({"pkg":"org.f","schedule":{"v":1,"tz":"UTC","issuedAt":1}})"
      R"(],"issuedAt":1})");
  ASSERT_TRUE(rules) << rules.error().message;
  auto v = evaluate_app_rules(*rules, cal::utc(2025, 3, 10, 8, 30));
  using A = AppAccess;
  const std::vector<std::pair<std::string, AppAccess>> expected = {
      {"org.a", A::Blocked}, {"org.b", A::Allowed}, {"org.c", A::Blocked}, {"org.d", A::Allowed},
      {"org.d", A::Blocked}, {"org.e", A::Blocked}, {"org.f", A::Allowed},
  };
  EXPECT_EQ(v, expected);
}

// An instant beyond the calendar's range aborts with a message containing "valid timestamp".
// MinuteSet::mark_span, given the same instant, only marks nothing.
TEST(EvaluateScheduleDeathTest, InstantBeyondTheCalendarStops) {
  auto s = GrantSchedule::from_json(
      R"({"v":1,"tz":"UTC","weekly":{"mon":[{"start":"08:00","end":"09:00"}]},"issuedAt":1})");
  ASSERT_TRUE(s);
  EXPECT_DEATH(evaluate_grant_schedule(*s, INT64_MAX), "valid timestamp");
}
