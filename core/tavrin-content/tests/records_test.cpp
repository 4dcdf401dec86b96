/*
 * Tests the JSON readers for grant clauses and curator lists, and the writer for curator lists. A
 * clause is read either as an object with named members or as a positional array, and unknown
 * members are ignored. Null marks an optional member as absent. Each refusal carries a message
 * naming the problem, such as a missing or duplicate field, an unknown variant, or an invalid
 * value or type. Curator lists are checked for a round trip through `to_text`, for every accepted
 * and rejected rating form, and for record-level rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavrin/content/clause.hpp"
#include "tavrin/content/curator.hpp"

namespace {

using namespace tavrin::content;

TEST(GrantContentReader, FullClauseAndDefaults) {
  // Every member is set here, with `ageTier` in its object form and an unknown `extra` member that
  // must be skipped without error.
  auto full = GrantContent::from_text(
      R"({"v":3,"tz":"Europe/Berlin","posture":"blocklist","ageTier":{"older":null},"curators":["aa"],)"
      R"("quorumN":4,"blockCategories":["Games"],"safeSearch":false,"youtubeRestrict":"strict",)"
      R"("parentAllow":["a.com"],"parentDeny":["b.com"],"paused":false,"revoked":true,"issuedAt":1700000000,)"
      R"("extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->v, 3u);
  EXPECT_EQ(full->tz, "Europe/Berlin");
  EXPECT_EQ(full->posture, Posture::Blocklist);
  EXPECT_EQ(full->age_tier, AgeTier::Older);
  EXPECT_EQ(full->curators, std::vector<std::string>{"aa"});
  EXPECT_EQ(full->quorum_n, 4u);
  EXPECT_EQ(full->safe_search, false);
  EXPECT_EQ(full->youtube_restrict, YoutubeRestrict::Strict);
  EXPECT_EQ(full->revoked, true);
  EXPECT_EQ(full->issued_at, 1700000000u);

  // Optional members given as null read back as absent, exactly as if they were missing. An absent
  // `curators` reads as an empty list.
  auto minimal = GrantContent::from_text(
      R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":5,"tz":null,"quorumN":null,"safeSearch":null})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->tz);
  EXPECT_TRUE(minimal->curators.empty());
  EXPECT_FALSE(minimal->quorum_n);
  EXPECT_FALSE(minimal->safe_search);
  EXPECT_FALSE(minimal->youtube_restrict);
  EXPECT_FALSE(minimal->paused);

  // In array form members are identified by position, and `issuedAt` is the fourteenth. A
  // six-element array stops before it and is refused.
  auto array_form = GrantContent::from_text(R"([1,null,"allowlist","young",["k"],0])");
  EXPECT_FALSE(array_form) << "issuedAt is required in the array form too";
  auto array_ok = GrantContent::from_text(
      R"([1,null,"allowlist","young",["k"],0,[],null,null,[],[],null,null,9])");
  ASSERT_TRUE(array_ok) << array_ok.error().message;
  // A quorum written as 0 is present with value 0, unlike null.
  EXPECT_EQ(array_ok->quorum_n, 0u);
  EXPECT_EQ(array_ok->issued_at, 9u);
}

// Each text must be refused with a message containing the given fragment. An empty fragment only
// requires refusal, since `find("")` matches at position 0.
TEST(GrantContentReader, Refusals) {
  const struct {
    const char* text;
    // Posture names are case-sensitive. `-1` and 4294967296 (one past the 32-bit maximum) are
    // invalid values, while `1.5` is an invalid type. `curators` may be omitted but not set to
    // null.
    const char* message_part;
  } cases[] = {
      {R"({"posture":"allowlist","ageTier":"young","issuedAt":1})", "missing field `v`"},
      {R"({"v":1,"ageTier":"young","issuedAt":1})", "missing field `posture`"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young"})", "missing field `issuedAt`"},
      {R"({"v":1,"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1})", "duplicate field `v`"},
      {R"({"v":1,"posture":"Allowlist","ageTier":"young","issuedAt":1})", "unknown variant `Allowlist`"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":-1})", "invalid value"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1.5})", "invalid type"},
      {R"({"v":4294967296,"posture":"allowlist","ageTier":"young","issuedAt":1})", "invalid value"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1,"curators":null})", "invalid type"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1,"parentAllow":[1]})", "invalid type"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1,"youtubeRestrict":"max"})", "unknown variant"},
      {R"({"v":1,"posture":"allowlist","ageTier":"young","issuedAt":1} x)", ""},
      {R"({})", "missing field"},
      {"not json", ""},
      {R"("allowlist")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = GrantContent::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.text << " -> " << r.error().message;
  }
}

// Members are written in declaration order. KidSafe and Block become bare strings, while Category
// becomes a one-key object holding its name. Reading the text back gives an equal list.
TEST(CuratorListJson, WritesDeclarationOrderAndReadsBack) {
  CuratorList l{std::string(64, 'a'),
                {{"kids.example", Rating::kid_safe()}, {"bad.example", Rating::block()},
                 {"games.example", Rating::named("games")}}};
  const std::string text = l.to_text();
  EXPECT_EQ(text, R"({"curator":")" + std::string(64, 'a') +
                      R"(","entries":[{"domain":"kids.example","rating":"KidSafe"},)"
                      R"({"domain":"bad.example","rating":"Block"},)"
                      R"({"domain":"games.example","rating":{"Category":"games"}}]})");
  auto back = CuratorList::from_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, l);
}

// KidSafe and Block are accepted either as a bare string or as `{"Name":null}`. Category needs a
// string value. Lower-case names, objects with two keys and bare numbers are all refused.
TEST(CuratorListJson, RatingForms) {
  const struct {
    const char* rating;
    std::optional<Rating> expected;
  } cases[] = {
      {R"("KidSafe")", Rating::kid_safe()},
      {R"("Block")", Rating::block()},
      {R"({"KidSafe":null})", Rating::kid_safe()},
      {R"({"Block":null})", Rating::block()},
      {R"({"Category":"Social"})", Rating::named("Social")},
      {R"("Category")", std::nullopt},
      {R"({"Category":null})", std::nullopt},
      {R"({"Block":1})", std::nullopt},
      {R"("kidsafe")", std::nullopt},
      {R"({"Category":"a","Block":null})", std::nullopt},
      {R"(7)", std::nullopt},
  };
  // Each rating is wrapped in a one-entry list, so refusal of the rating means refusal of the
  // whole list.
  for (const auto& c : cases) {
    auto l = CuratorList::from_text(std::string(R"({"curator":"c","entries":[{"domain":"d","rating":)") + c.rating +
                                    "}]}");
    if (c.expected) {
      ASSERT_TRUE(l) << c.rating << ": " << l.error().message;
      EXPECT_EQ(l->entries.at(0).rating, *c.expected) << c.rating;
    } else {
      EXPECT_FALSE(l) << c.rating;
    }
  }
}

// A list is refused if `entries` is missing, if a member is duplicated at either level, or if an
// entry lacks a rating. The positional form `["c",[["d","Block"]]]` is accepted, and unknown
// members are ignored at both levels.
TEST(CuratorListJson, RecordRules) {
  EXPECT_FALSE(CuratorList::from_text(R"({"curator":"c"})"));
  EXPECT_FALSE(CuratorList::from_text(R"({"curator":"c","curator":"d","entries":[]})"));
  EXPECT_FALSE(CuratorList::from_text(R"({"curator":"c","entries":[{"domain":"d"}]})"));
  EXPECT_FALSE(CuratorList::from_text(R"({"curator":"c","entries":[{"domain":"d","domain":"e","rating":"Block"}]})"));
  auto arr = CuratorList::from_text(R"(["c",[["d","Block"]]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->entries.at(0).domain, "d");
  auto extra = CuratorList::from_text(R"({"x":1,"curator":"c","entries":[{"domain":"d","rating":"Block","y":2}]})");
  ASSERT_TRUE(extra) << extra.error().message;
}

}  // namespace
