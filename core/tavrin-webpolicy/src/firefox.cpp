/*
 * Builds the browser's enterprise policy document: fixed hardening entries that are always
 * present, plus a website filter chosen by mode. A locked policy blocks every URL, a block list
 * blocks the listed domains, and an allow list blocks every URL except the listed domains.
 * Unrestricted adds no filter. Each domain becomes two patterns, one for the bare host and one for
 * its subdomains.
 */
#include "tavrin/webpolicy/firefox.hpp"

namespace tavrin::webpolicy::firefox {

using primitives::json::Value;

namespace {

Value patterns_of(const content::DomainSet& domains) {
  Value out = Value::array();
  // Both patterns of each domain, in the set's iteration order.
  for (const auto& d : domains)
    for (auto& p : host_patterns(d)) out.push_back(std::move(p));
  return out;
}

Value locked_pref(Value v) {
  Value p = Value::object();
  p["Status"] = "locked";
  p["Value"] = std::move(v);
  return p;
}

}  // namespace

std::vector<std::string> host_patterns(std::string_view domain) {
  const std::string d(domain);
  return {"*://" + d + "/*", "*://*." + d + "/*"};
}

Value render_firefox_policies(const content::EffectiveWebPolicy& policy) {
  Value p = Value::object();
  p["BlockAboutConfig"] = true;
  p["DNSOverHTTPS"] = Value{{"Enabled", false}, {"Locked", true}};
  p["DisableDeveloperTools"] = true;
  p["DisableEncryptedClientHello"] = true;
  p["DisableFirefoxStudies"] = true;
  p["DisablePrivateBrowsing"] = true;
  p["DisableSafeMode"] = true;
  p["DisableTelemetry"] = true;
  Value prefs = Value::object();
  prefs["network.http.http3.enabled"] = locked_pref(false);
  prefs["network.trr.mode"] = locked_pref(5);
  p["Preferences"] = std::move(prefs);

  // Shared by the locked and allow-list filters.
  const Value all_urls = Value::array({"<all_urls>"});
  // A policy that says "locked" in either field closes the web.
  if (policy.locked || policy.mode == content::WebMode::Locked) {
    p["WebsiteFilter"] = Value{{"Block", all_urls}};
  } else {
    switch (policy.mode) {
      case content::WebMode::Unrestricted:
      case content::WebMode::Locked:
        break;
      case content::WebMode::Blocklist:
        p["WebsiteFilter"] = Value{{"Block", patterns_of(policy.block_domains)}};
        break;
      case content::WebMode::Allowlist:
        // An allow list is a block on every URL, with the allowed domains' patterns listed as
        // exceptions.
        p["WebsiteFilter"] = Value{{"Block", all_urls}, {"Exceptions", patterns_of(policy.allow_domains)}};
        break;
    }
  }
  Value doc = Value::object();
  doc["policies"] = std::move(p);
  return doc;
}

}  // namespace tavrin::webpolicy::firefox
