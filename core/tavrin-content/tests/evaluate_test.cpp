/*
 * Tests `evaluate_content_json`, which turns a clause's JSON text and a set of curator lists into
 * an `EffectiveWebPolicy`. The helpers build curator lists and clause text that already holds the
 * required members, so each case only appends what it varies. The cases cover these behaviours: an
 * unreadable or paused clause gives the locked policy, and a revoked one gives the open policy.
 * Allowlist domains need a quorum of distinct trusted curators, while one trusted Block is enough
 * in blocklist posture. Guardian additions and removals apply on top of the curators. Categories
 * and switches are covered, and domains read from storage are normalised again.
 */
#include "tavrin/content/evaluate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavrin::content;
using tavrin::content::evaluate::evaluate_content_json;

// Three curator keys of 64 characters each, differing only in their letter. No list below is
// written by `kC`, so trusting it contributes nothing.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

CuratorList list(const std::string& curator, std::vector<CuratorEntry> entries) {
  return CuratorList{curator, std::move(entries)};
}
CuratorEntry safe(std::string d) { return {std::move(d), Rating::kid_safe()}; }
CuratorEntry blocked(std::string d) { return {std::move(d), Rating::block()}; }
CuratorEntry category(std::string d, std::string c) { return {std::move(d), Rating::named(std::move(c))}; }

// A clause text with the given extra members after the required ones.
std::string clause(const std::string& posture, const std::string& extra = "") {
  // `issuedAt` is fixed at 100 and `ageTier` at "young". `extra` must be whole JSON members with
  // no leading comma, because the comma is added here.
  std::string s = R"({"v":1,"posture":")" + posture + R"(","ageTier":"young","issuedAt":100)";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}
// Builds the JSON member `"curators":["k1","k2"]`. Given no keys, it yields `"curators":[]`.
std::string curators(std::initializer_list<std::string> keys) {
  std::string s = R"("curators":[)";
  bool first = true;
  for (const auto& k : keys) {
    s += (first ? "\"" : ",\"") + k + "\"";
    first = false;
  }
  return s + "]";
}

DomainSet set(std::initializer_list<const char*> xs) {
  DomainSet s;
  for (auto x : xs) s.insert(x);
  return s;
}

// Without a readable clause the result is the locked policy. Locked keeps safe search on even
// though the mode is `Unrestricted`, while open turns everything off.
TEST(EvaluateContent, FixedPolicies) {
  const auto locked = evaluate::locked_policy();
  EXPECT_TRUE(locked.locked);
  EXPECT_TRUE(locked.safe_search);
  EXPECT_EQ(locked.mode, WebMode::Unrestricted);
  EXPECT_EQ(locked.youtube_restrict, YoutubeRestrict::Off);
  const auto open = evaluate::open_policy();
  EXPECT_FALSE(open.locked);
  EXPECT_FALSE(open.safe_search);
  EXPECT_EQ(open.mode, WebMode::Unrestricted);

  // With no curator lists, only the clause itself decides the outcome.
  const std::vector<CuratorList> none;
  // Paused wins over revoked: paused plus revoked stays locked, while revoked alone opens. A
  // duplicated member or trailing text makes the clause unreadable, so that clause falls back to
  // locked.
  const struct {
    std::string text;
    EffectiveWebPolicy expected;
  } cases[] = {
      {"", locked},
      {"not json", locked},
      {"{}", locked},
      {clause("allowlist", R"("paused":true)"), locked},
      {clause("blocklist", R"("paused":true,"revoked":true)"), locked},
      {clause("blocklist", R"("revoked":true)"), open},
      {clause("allowlist", R"("revoked":true,"paused":false,"safeSearch":true)"), open},
      {clause("allowlist", R"("parentAllow":["x.com"],"parentAllow":["y.com"])"), locked},
      {clause("allowlist") + " trailing", locked},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_content_json(c.text, none), c.expected) << c.text;
}

// In `lists`, `one.org` is endorsed only by `kA`, because `kB`'s Block and Category ratings of it
// are not endorsements. `shared.org` is endorsed by both curators once `kB`'s "SHARED.org." is
// normalised.
TEST(EvaluateContent, AllowlistQuorum) {
  // kA endorses both domains, twice in two lists; kB endorses shared.org only.
  const std::vector<CuratorList> lists = {
      list(kA, {safe("one.org"), safe("shared.org"), safe("shared.org")}),
      list(kA, {safe("one.org")}),
      list(kB, {safe("SHARED.org."), blocked("one.org"), category("one.org", "games")}),
  };
  const auto trusted = curators({kA, kB});
  // An absent or null quorum acts like 2, and 0 acts like 1. A quorum of 3 is more than the two
  // distinct curators, and even the 32-bit maximum is accepted without error; both of these simply
  // allow nothing. Trust matches keys exactly, so an upper-case copy of `kA` or a missing curators
  // member matches no list.
  const struct {
    std::string extra;
    DomainSet allowed;
  } cases[] = {
      {trusted, set({"shared.org"})},                        // absent quorum = 2
      {trusted + R"(,"quorumN":null)", set({"shared.org"})},
      {trusted + R"(,"quorumN":0)", set({"one.org", "shared.org"})},
      {trusted + R"(,"quorumN":1)", set({"one.org", "shared.org"})},
      {trusted + R"(,"quorumN":2)", set({"shared.org"})},
      {trusted + R"(,"quorumN":3)", set({})},
      {trusted + R"(,"quorumN":4294967295)", set({})},
      // the same curator in two lists counts once
      {curators({kA}) + R"(,"quorumN":2)", set({})},
      {curators({kA}) + R"(,"quorumN":1)", set({"one.org", "shared.org"})},
      // untrusted or differently written curators take no part
      {curators({kC}) + R"(,"quorumN":1)", set({})},
      {curators({std::string(64, 'A')}) + R"(,"quorumN":1)", set({})},
      {R"("quorumN":1)", set({})},
  };
  // Whatever the quorum, an allowlist clause keeps `Allowlist` mode and never fills the block
  // sets.
  for (const auto& c : cases) {
    const auto p = evaluate_content_json(clause("allowlist", c.extra), lists);
    EXPECT_EQ(p.mode, WebMode::Allowlist) << c.extra;
    EXPECT_EQ(p.allow_domains, c.allowed) << c.extra;
    EXPECT_TRUE(p.block_domains.empty());
    EXPECT_TRUE(p.block_categories.empty());
  }
}

// `kA` rates `both.org` both Block and KidSafe, which lets each posture show which rating it
// honours.
TEST(EvaluateContent, GuardianListsAndDenyWins) {
  const std::vector<CuratorList> lists = {
      list(kA, {safe("safe.org"), blocked("bad.org"), blocked("both.org"), safe("both.org")}),
  };
  const struct {
    std::string posture;
    std::string extra;
    DomainSet allowed, blocked, exceptions;
  } cases[] = {
      // allowlist: parentAllow adds, parentDeny removes, deny wins over allow
      {"allowlist", R"("parentAllow":["HTTPS://Www.Extra.ORG/path"])", set({"extra.org"}), set({}),
       set({"extra.org"})},
      {"allowlist", curators({kA}) + R"(,"quorumN":1,"parentAllow":["x.org","bad_name"],"parentDeny":["safe.org"])",
       set({"both.org", "x.org"}), set({}), set({"x.org"})},
      {"allowlist", R"("parentAllow":["x.org"],"parentDeny":["x.org"])", set({}), set({}), set({"x.org"})},
      // blocklist: one trusted Block is enough; parentAllow unblocks, parentDeny re-blocks
      {"blocklist", curators({kA}), set({}), set({"bad.org", "both.org"}), set({})},
      {"blocklist", curators({kA}) + R"(,"quorumN":5)", set({}), set({"bad.org", "both.org"}), set({})},
      {"blocklist", curators({kA}) + R"(,"parentAllow":["bad.org"])", set({}), set({"both.org"}), set({"bad.org"})},
      {"blocklist", curators({kA}) + R"(,"parentAllow":["bad.org"],"parentDeny":["bad.org","new.org"])", set({}),
       set({"bad.org", "both.org", "new.org"}), set({"bad.org"})},
      {"blocklist", curators({kB}), set({}), set({}), set({})},
  };
  for (const auto& c : cases) {
    const auto p = evaluate_content_json(clause(c.posture, c.extra), lists);
    EXPECT_EQ(p.allow_domains, c.allowed) << c.posture << " " << c.extra;
    EXPECT_EQ(p.block_domains, c.blocked) << c.posture << " " << c.extra;
    EXPECT_EQ(p.allow_exceptions, c.exceptions) << c.posture << " " << c.extra;
    // Every clause here is readable and not paused, so none of them locks.
    EXPECT_FALSE(p.locked);
  }
}

// `kA` gives `games.org` only a Category rating, which neither blocks nor allows it.
TEST(EvaluateContent, CategoriesAndSwitches) {
  const std::vector<CuratorList> lists = {list(kA, {category("games.org", "games")})};
  // Blocklist posture lowercases and deduplicates categories: three entries become
  // {"adult","gambling"}. Allowlist posture drops them entirely.
  const std::string cats = R"("blockCategories":["Gambling","ADULT","adult"])";
  const auto bl = evaluate_content_json(clause("blocklist", curators({kA}) + "," + cats), lists);
  EXPECT_EQ(bl.block_categories, set({"adult", "gambling"}));
  EXPECT_TRUE(bl.block_domains.empty()) << "a category rating blocks nothing by itself";
  const auto al = evaluate_content_json(clause("allowlist", curators({kA}) + R"(,"quorumN":1,)" + cats), lists);
  EXPECT_TRUE(al.block_categories.empty());
  EXPECT_TRUE(al.allow_domains.empty()) << "a category rating allows nothing by itself";

  // Safe search is on when absent or null and off only when set to false. `youtubeRestrict`
  // accepts both the string form and the single-key object form, and is Off when absent. Both
  // postures give the same results.
  const struct {
    std::string extra;
    bool safe;
    YoutubeRestrict video;
  } switches[] = {
      {"", true, YoutubeRestrict::Off},
      {R"("safeSearch":false)", false, YoutubeRestrict::Off},
      {R"("safeSearch":null,"youtubeRestrict":"strict")", true, YoutubeRestrict::Strict},
      {R"("youtubeRestrict":{"moderate":null})", true, YoutubeRestrict::Moderate},
  };
  for (const auto& s : switches)
    for (const char* posture : {"allowlist", "blocklist"}) {
      const auto p = evaluate_content_json(clause(posture, s.extra), lists);
      EXPECT_EQ(p.safe_search, s.safe) << posture << " " << s.extra;
      EXPECT_EQ(p.youtube_restrict, s.video) << posture << " " << s.extra;
    }
}

TEST(EvaluateContent, StoredDomainsAreCheckedAgain) {
  // Lists read from storage may hold anything; bad names are skipped one by one.
  const std::vector<CuratorList> lists = {
      list(kA, {blocked("ok.org"), blocked("bad name"), blocked(""), blocked("Www.Upper.ORG")}),
  };
  const auto p = evaluate_content_json(clause("blocklist", curators({kA})), lists);
  EXPECT_EQ(p.block_domains, set({"ok.org", "upper.org"}));
}

}  // namespace
