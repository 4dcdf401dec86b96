/*
 * Turns an effective web policy into the local DNS filter's plan and serializes it as ordered
 * JSON. render_dns_filter chooses the mode, adds search and video rewrites only while filtering is
 * active, copies each domain set, and appends the canary domain to the block list. to_text dumps
 * write_json, whose keys come in a fixed order, so the same policy always gives the same bytes.
 */
#include "tavrin/webpolicy/dns.hpp"

#include <algorithm>

namespace tavrin::webpolicy::dns {

using content::WebMode;
using content::YoutubeRestrict;

namespace {

// Network-enforced safe search, as each service documents it.
constexpr const char* kSearchRewrites[][2] = {
    {"www.google.com", "forcesafesearch.google.com"},
    {"www.bing.com", "strict.bing.com"},
    {"duckduckgo.com", "safe.duckduckgo.com"},
};
// YouTube's restricted mode by DNS: the hosts to answer for.
constexpr const char* kYoutubeHosts[] = {
    "www.youtube.com",
    "m.youtube.com",
    "youtubei.googleapis.com",
    "youtube.googleapis.com",
    "www.youtube-nocookie.com",
};
constexpr const char* kYoutubeModerate = "restrictmoderate.youtube.com";
constexpr const char* kYoutubeStrict = "restrict.youtube.com";

// Copies in the set's own iteration order; no sorting happens here.
std::vector<std::string> sorted(const content::DomainSet& s) { return {s.begin(), s.end()}; }

}  // namespace

json::Ordered DnsRewrite::write_json() const {
  return json::ObjectWriter().field("host", host).field("answer", answer).take();
}

json::Ordered DnsFilterPlan::write_json() const {
  return json::ObjectWriter()
      .field("mode", mode)
      .field("allowDomains", allow_domains)
      .field("blockDomains", block_domains)
      .field("blockCategories", block_categories)
      .field("allowExceptions", allow_exceptions)
      .field("safeSearch", safe_search)
      .field("youtubeRestrict", youtube_restrict)
      .field("rewrites", rewrites)
      .take();
}

std::string DnsFilterPlan::to_text() const { return json::dump(write_json()); }

DnsRewrite rewrite(const std::string& host, const std::string& answer) { return DnsRewrite{host, answer}; }

DnsFilterPlan render_dns_filter(const content::EffectiveWebPolicy& policy) {
  DnsFilterPlan plan;
  // A locked policy gets Locked mode and no rewrites, but its lists, safe_search and
  // youtube_restrict are still copied below.
  if (policy.locked) {
    plan.mode = WebMode::Locked;
  } else {
    plan.mode = policy.mode;
    if (policy.mode != WebMode::Unrestricted && policy.mode != WebMode::Locked && policy.safe_search) {
      for (const auto& row : kSearchRewrites) plan.rewrites.push_back(rewrite(row[0], row[1]));
      // Video rewrites sit inside the safe-search branch, so with safe search off no video host is
      // rewritten, whatever youtube_restrict says.
      if (policy.youtube_restrict != YoutubeRestrict::Off) {
        const char* answer = policy.youtube_restrict == YoutubeRestrict::Strict ? kYoutubeStrict : kYoutubeModerate;
        for (const char* host : kYoutubeHosts) plan.rewrites.push_back(rewrite(host, answer));
      }
    }
  }
  plan.allow_domains = sorted(policy.allow_domains);
  plan.block_domains = sorted(policy.block_domains);
  // Appended after the copied entries unless the set already holds it, so it appears exactly once.
  if (!policy.block_domains.contains(kCanaryDomain)) plan.block_domains.emplace_back(kCanaryDomain);
  plan.block_categories = sorted(policy.block_categories);
  plan.allow_exceptions = sorted(policy.allow_exceptions);
  plan.safe_search = policy.safe_search;
  plan.youtube_restrict = policy.youtube_restrict;
  return plan;
}

}  // namespace tavrin::webpolicy::dns
