#pragma once
// The local DNS filter's plan ("plan.json") for a web policy.

#include <string>
#include <vector>

#include "tavrin/content/evaluate.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::webpolicy::dns {

namespace json = primitives::json;

// One forced answer: look-ups of `host` resolve `answer` instead.
struct DnsRewrite {
  std::string host;
  std::string answer;

  json::Ordered write_json() const;
  friend bool operator==(const DnsRewrite&, const DnsRewrite&) = default;
};

struct DnsFilterPlan {
  content::WebMode mode = content::WebMode::Locked;
  std::vector<std::string> allow_domains;
  std::vector<std::string> block_domains;  // always ends with the canary domain unless it is listed
  std::vector<std::string> block_categories;
  std::vector<std::string> allow_exceptions;
  bool safe_search = true;
  content::YoutubeRestrict youtube_restrict = content::YoutubeRestrict::Off;
  std::vector<DnsRewrite> rewrites;

  // Every key, in declaration order.
  json::Ordered write_json() const;
  // Compact text of write_json().
  std::string to_text() const;
  friend bool operator==(const DnsFilterPlan&, const DnsFilterPlan&) = default;
};

// The domain Firefox looks up before it switches on DNS over HTTPS itself.
inline constexpr const char* kCanaryDomain = "use-application-dns.net";

DnsRewrite rewrite(const std::string& host, const std::string& answer);

// Never fails.
DnsFilterPlan render_dns_filter(const content::EffectiveWebPolicy& policy);

}  // namespace tavrin::webpolicy::dns
