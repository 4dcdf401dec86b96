/*
 * Tests GrantLearning, read from parsed values through from_value. Duplicate keys are not refused
 * there, and the last one wins. Each app id must be a lowercase slug that does not start with a
 * hyphen. Site apps need a url and non-empty domains, and native apps need a non-empty exec. Other
 * tests check how defaults and omissions are written back and which apps a paused clause still
 * defines.
 */
#include <gtest/gtest.h>

#include "outcome.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/learning.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;
using testing::matches;
using testing::outcome;
using testing::Row;

// Builds a clause from the app objects, trailing keys and the version text. The default trailing
// text supplies only issuedAt 10.
std::string doc(const std::string& apps, const std::string& rest = R"(,"issuedAt":10)", const char* v = "1") {
  return std::string(R"({"v":)") + v + R"(,"apps":[)" + apps + "]" + rest + "}";
}
const std::string kSite = R"({"id":"maths-1","label":"Maths","kind":"site","domains":["m.example"],"url":"https://m.example/"})";
const std::string kNative = R"({"id":"gcompris","label":"GCompris","kind":"native","exec":"/usr/bin/gcompris"})";

// id is inserted as raw JSON, so callers pass it with its own quotes.
std::string site(const std::string& id) {
  return R"({"id":)" + id + R"(,"label":"L","kind":"site","domains":["d"],"url":"u"})";
}

TEST(GrantLearning, ReaderTable) {
  const Row rows[] = {
      {"site and native", doc(kSite + "," + kNative), "ok"},
      {"no apps", doc(""), "ok"},
      {"array form", R"([1,[],null,null,5])", "ok"},
      {"array form without the optionals at the end cannot skip issuedAt", R"([1,[]])",
       "bad params: invalid length 2, expected struct GrantLearning with 5 elements"},
      {"extra keys ignored", doc(kSite, R"(,"issuedAt":10,"colour":"blue")"), "ok"},
      {"capMinutes null", doc(kSite, R"(,"capMinutes":null,"issuedAt":10)"), "ok"},
      {"digits-only id", doc(site("\"123\"")), "ok"},
      {"site with exec too", doc(R"({"id":"s","label":"L","kind":"site","domains":["d"],"url":"u","exec":"x"})"),
       "ok"},
      {"version 2", doc(kSite, R"(,"issuedAt":10)", "2"), "unsupported version: 2"},
      {"version 2 without issuedAt", doc(kSite, "", "2"), "bad params: missing field `issuedAt`"},
      {"apps twice", R"({"v":1,"apps":[],"apps":[],"issuedAt":1})", "ok"},  // a value, not text: last wins
      {"unknown kind", doc(R"({"id":"a","label":"L","kind":"Site"})"),
       "bad params: unknown variant `Site`, expected `site` or `native`"},
      {"trusted null", doc(R"({"id":"a","label":"L","kind":"native","exec":"x","trusted":null})"),
       "bad params: invalid type: null, expected a boolean"},
      {"domains null", doc(R"({"id":"a","label":"L","kind":"native","exec":"x","domains":null})"),
       "bad params: invalid type: null, expected a sequence"},
      {"empty id", doc(site("\"\"")), "bad params: learning app id \"\" is not a [a-z0-9-] slug"},
      {"capital letter", doc(site("\"Maths\"")), "bad params: learning app id \"Maths\" is not a [a-z0-9-] slug"},
      {"underscore", doc(site("\"m_1\"")), "bad params: learning app id \"m_1\" is not a [a-z0-9-] slug"},
      {"space", doc(site("\"m 1\"")), "bad params: learning app id \"m 1\" is not a [a-z0-9-] slug"},
      {"non-ASCII", doc(site("\"mäths\"")), "bad params: learning app id \"mäths\" is not a [a-z0-9-] slug"},
      {"quote in id", doc(site(R"("a\"b")")), R"(bad params: learning app id "a\"b" is not a [a-z0-9-] slug)"},
      // The id becomes a program argument: never one that reads as an option.
      {"leading hyphen", doc(site("\"--help\"")), "bad params: learning app id \"--help\" is not a [a-z0-9-] slug"},
      {"hyphens only", doc(site("\"---\"")), "bad params: learning app id \"---\" is not a [a-z0-9-] slug"},
      {"inner hyphen", doc(site("\"a-b-\"")), "ok"},
      {"site with empty domains",
       doc(R"({"id":"s","label":"L","kind":"site","domains":[],"url":"u"})"),
       "bad params: site learning app \"s\" needs url + non-empty domains"},
      {"site without domains", doc(R"({"id":"s","label":"L","kind":"site","url":"u"})"),
       "bad params: site learning app \"s\" needs url + non-empty domains"},
      {"site without url", doc(R"({"id":"s","label":"L","kind":"site","domains":["d"]})"),
       "bad params: site learning app \"s\" needs url + non-empty domains"},
      {"native with empty exec", doc(R"({"id":"n","label":"L","kind":"native","exec":""})"),
       "bad params: native learning app \"n\" needs exec"},
      {"native with url only", doc(R"({"id":"n","label":"L","kind":"native","url":"u"})"),
       "bad params: native learning app \"n\" needs exec"},
      {"only the first bad app", doc(R"({"id":"n","label":"L","kind":"native"},{"id":"X","label":"L","kind":"site"})"),
       "bad params: native learning app \"n\" needs exec"},
      {"id judged before the kind's fields", doc(R"({"id":"X","label":"L","kind":"native"})"),
       "bad params: learning app id \"X\" is not a [a-z0-9-] slug"},
      {"not an object", "[]", "bad params: invalid length 0, expected struct GrantLearning with 5 elements"},
  };
  for (const auto& row : rows) {
    auto value = json::parse_value(row.text).value();
    EXPECT_TRUE(matches(outcome(GrantLearning::from_value(value)), row.want)) << row.name;
  }
}

TEST(GrantLearning, WrittenBackWithItsDefaultsAndOmissions) {
  auto g = GrantLearning::from_value(
               json::parse_value(
                   R"({"v":1,"apps":[{"id":"n","label":"N","kind":"native","exec":"/bin/n","free":null}],"capMinutes":null,"issuedAt":9})")
                   .value())
               .value();
  // An absent domains is written as [] and an absent trusted as false. Null free and null
  // capMinutes are left out.
  EXPECT_EQ(json::dump(g.write_json()),
            R"({"v":1,"apps":[{"id":"n","label":"N","kind":"native","domains":[],"exec":"/bin/n","trusted":false}],"issuedAt":9})");
  g.cap_minutes = 30;
  g.paused = false;
  g.apps[0].free = true;
  g.apps[0].url = "https://x/";
  // url is written between domains and exec, and capMinutes and paused follow apps once set.
  EXPECT_EQ(
      json::dump(g.write_json()),
      R"({"v":1,"apps":[{"id":"n","label":"N","kind":"native","domains":[],"url":"https://x/","exec":"/bin/n","trusted":false,"free":true}],"capMinutes":30,"paused":false,"issuedAt":9})");
  // The written form read back through to_generic equals the changed clause.
  EXPECT_EQ(GrantLearning::from_value(json::to_generic(g.write_json())).value(), g);
}

// Only paused == true filters the list. It then keeps only apps whose free is explicitly false,
// and drops apps with free true or unset.
TEST(GrantLearning, DefinedAppsOfAPausedClauseAreOnlyTheNotFreeOnes) {
  GrantLearning g;
  for (const char* id : {"a", "b", "c"}) g.apps.push_back(LearningApp{id, id, LearningAppKind::Native, {}, {}, "x", false, {}});
  g.apps[1].free = true;
  g.apps[2].free = false;

  auto ids = [](const std::vector<LearningApp>& apps) {
    std::string s;
    for (const auto& a : apps) s += a.id;
    return s;
  };
  EXPECT_EQ(ids(g.defined_apps()), "abc");
  g.paused = false;
  EXPECT_EQ(ids(g.defined_apps()), "abc");
  g.paused = true;
  EXPECT_EQ(ids(g.defined_apps()), "c");
  g.apps[2].free.reset();
  // With free reset on "c", no app is explicitly not free, so a paused clause defines none.
  EXPECT_EQ(ids(g.defined_apps()), "");
}

}  // namespace
}  // namespace tavrin::proto
