/*
 * Checks render_dns_filter byte for byte against hand-written JSON for locked, open, allow-list
 * and block-list policies, and checks that rendering twice gives the same text. The expected
 * rewrite lists are written with the same host pairs as the renderer, in the same order, so
 * changing those tables or their order breaks these tests. A second test checks that rewrite
 * copies its arguments and writes host before answer.
 */
#include "tavrin/webpolicy/dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrin::content;
using namespace tavrin::webpolicy::dns;

// The three search rewrites in renderer order, with no trailing comma, so the video text can
// follow.
const std::string kSearch =
    R"({"host":"www.google.com","answer":"forcesafesearch.google.com"},)"
    R"({"host":"www.bing.com","answer":"strict.bing.com"},)"
    R"({"host":"duckduckgo.com","answer":"safe.duckduckgo.com"})";

// Points each video host at answer; each entry starts with a comma so it can follow kSearch
// directly.
std::string video(const std::string& answer) {
  std::string s;
  for (const char* h : {"www.youtube.com", "m.youtube.com", "youtubei.googleapis.com", "youtube.googleapis.com",
                        "www.youtube-nocookie.com"})
    s += R"(,{"host":")" + std::string(h) + R"(","answer":")" + answer + R"("})";
  return s;
}

// Sets only the mode, safe search and video level; every list stays empty.
EffectiveWebPolicy policy(WebMode m, bool safe, YoutubeRestrict y) {
  EffectiveWebPolicy p;
  p.mode = m;
  p.safe_search = safe;
  p.youtube_restrict = y;
  return p;
}

TEST(DnsFilterPlan, PlansByteForByte) {
  EffectiveWebPolicy allow = policy(WebMode::Allowlist, true, YoutubeRestrict::Strict);
  // Given out of order; the plan lists them in ascending order.
  allow.allow_domains = {"school.edu", "kids.org"};
  allow.allow_exceptions = {"kids.org"};

  EffectiveWebPolicy block = policy(WebMode::Blocklist, true, YoutubeRestrict::Moderate);
  block.block_domains = {"zz.com", "aa.com"};
  block.block_categories = {"gambling", "adult"};

  EffectiveWebPolicy block_canary = policy(WebMode::Blocklist, false, YoutubeRestrict::Strict);
  // The canary is already listed, so it keeps its sorted place and is not appended again.
  block_canary.block_domains = {"zz.com", "use-application-dns.net", "aa.com"};

  // A locked policy with a block list and strict video: the plan keeps both and still has no
  // rewrites.
  EffectiveWebPolicy locked_lists = evaluate::locked_policy();
  locked_lists.block_domains = {"x.com"};
  locked_lists.youtube_restrict = YoutubeRestrict::Strict;

  const struct {
    const char* name;
    EffectiveWebPolicy policy;
    std::string text;
  } cases[] = {
      {"locked", evaluate::locked_policy(),
       R"({"mode":"locked","allowDomains":[],"blockDomains":["use-application-dns.net"],"blockCategories":[],)"
       R"("allowExceptions":[],"safeSearch":true,"youtubeRestrict":"off","rewrites":[]})"},
      {"locked keeps its sets but no rewrites", locked_lists,
       R"({"mode":"locked","allowDomains":[],"blockDomains":["x.com","use-application-dns.net"],)"
       R"("blockCategories":[],"allowExceptions":[],"safeSearch":true,"youtubeRestrict":"strict","rewrites":[]})"},
      {"open", evaluate::open_policy(),
       R"({"mode":"unrestricted","allowDomains":[],"blockDomains":["use-application-dns.net"],"blockCategories":[],)"
       R"("allowExceptions":[],"safeSearch":false,"youtubeRestrict":"off","rewrites":[]})"},
      {"unrestricted with safe search", policy(WebMode::Unrestricted, true, YoutubeRestrict::Strict),
       R"({"mode":"unrestricted","allowDomains":[],"blockDomains":["use-application-dns.net"],"blockCategories":[],)"
       R"("allowExceptions":[],"safeSearch":true,"youtubeRestrict":"strict","rewrites":[]})"},
      {"allowlist strict", allow,
       R"({"mode":"allowlist","allowDomains":["kids.org","school.edu"],"blockDomains":["use-application-dns.net"],)"
       R"("blockCategories":[],"allowExceptions":["kids.org"],"safeSearch":true,"youtubeRestrict":"strict",)"
       R"("rewrites":[)" + kSearch + video("restrict.youtube.com") + "]}"},
      {"blocklist moderate", block,
       R"({"mode":"blocklist","allowDomains":[],"blockDomains":["aa.com","zz.com","use-application-dns.net"],)"
       R"("blockCategories":["adult","gambling"],"allowExceptions":[],"safeSearch":true,)"
       R"("youtubeRestrict":"moderate","rewrites":[)" + kSearch + video("restrictmoderate.youtube.com") + "]}"},
      {"blocklist video off", policy(WebMode::Blocklist, true, YoutubeRestrict::Off),
       R"({"mode":"blocklist","allowDomains":[],"blockDomains":["use-application-dns.net"],"blockCategories":[],)"
       R"("allowExceptions":[],"safeSearch":true,"youtubeRestrict":"off","rewrites":[)" + kSearch + "]}"},
      {"canary already blocked, safe search off", block_canary,
       R"({"mode":"blocklist","allowDomains":[],"blockDomains":["aa.com","use-application-dns.net","zz.com"],)"
       R"("blockCategories":[],"allowExceptions":[],"safeSearch":false,"youtubeRestrict":"strict","rewrites":[]})"},
  };
  // Unrestricted with safe search on still yields no rewrites; only allow-list and block-list
  // plans get them.
  for (const auto& c : cases) {
    const auto plan = render_dns_filter(c.policy);
    EXPECT_EQ(plan.to_text(), c.text) << c.name;
    EXPECT_EQ(render_dns_filter(c.policy).to_text(), plan.to_text()) << c.name;
  }
}

TEST(DnsFilterPlan, RewriteCopies) {
  std::string host = "a", answer = "b";
  const auto r = rewrite(host, answer);
  // Changing the source after the call leaves the rewrite as it was, because it holds its own
  // copies.
  host = "changed";
  EXPECT_EQ(r, (DnsRewrite{"a", "b"}));
  EXPECT_EQ(tavrin::primitives::json::dump(r.write_json()), R"({"host":"a","answer":"b"})");
}

}  // namespace
