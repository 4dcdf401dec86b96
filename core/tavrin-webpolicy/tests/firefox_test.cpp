/*
 * Checks that render_firefox_policies produces exact JSON text for each web mode: in every case
 * the document opens with the same fixed policy block, and only the WebsiteFilter entry after it
 * differs. Rendering the same policy twice must give identical bytes. Locked mode closes the web
 * whatever lists are set. Each domain becomes two match patterns, one for the bare host and one
 * for any subdomain.
 */
#include "tavrin/webpolicy/firefox.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavrin/content/evaluate.hpp"

namespace {

using namespace tavrin::content;
using tavrin::primitives::json::dump;
using tavrin::webpolicy::firefox::host_patterns;
using tavrin::webpolicy::firefox::render_firefox_policies;

// The prefix every case shares. It is left open so that each case's tail can add a WebsiteFilter
// entry, or nothing, and then close both objects.
const std::string kFixed =
    R"({"policies":{"BlockAboutConfig":true,"DNSOverHTTPS":{"Enabled":false,"Locked":true},)"
    R"("DisableDeveloperTools":true,"DisableEncryptedClientHello":true,"DisableFirefoxStudies":true,)"
    R"("DisablePrivateBrowsing":true,"DisableSafeMode":true,"DisableTelemetry":true,)"
    R"("Preferences":{"network.http.http3.enabled":{"Status":"locked","Value":false},)"
    R"("network.trr.mode":{"Status":"locked","Value":5}})";

EffectiveWebPolicy with_mode(WebMode m) {
  EffectiveWebPolicy p;
  p.mode = m;
  p.safe_search = true;
  return p;
}

TEST(FirefoxPolicies, DocumentsByteForByte) {
  EffectiveWebPolicy locked_with_lists = evaluate::locked_policy();
  // An allowlist entry added to the locked policy must not show up: the expected tail blocks
  // "<all_urls>" and has no Exceptions.
  locked_with_lists.mode = WebMode::Allowlist;
  locked_with_lists.allow_domains = {"kids.org"};

  EffectiveWebPolicy blocklist = with_mode(WebMode::Blocklist);
  // The expected Block list puts alpha.net before zeta.com, so domains come out sorted rather than
  // in the order given.
  blocklist.block_domains = {"zeta.com", "alpha.net"};
  // The exception and the category are set, but the expected tail names neither, so they leave a
  // blocklist document unchanged.
  blocklist.allow_exceptions = {"not-in-document.org"};
  blocklist.block_categories = {"games"};

  EffectiveWebPolicy allowlist = with_mode(WebMode::Allowlist);
  allowlist.allow_domains = {"school.edu"};

  // An empty allowlist still blocks everything and carries an empty Exceptions array. An empty
  // blocklist blocks nothing. Open mode adds no WebsiteFilter key at all.
  const struct {
    const char* name;
    EffectiveWebPolicy policy;
    std::string tail;
  } cases[] = {
      {"locked", evaluate::locked_policy(), R"(,"WebsiteFilter":{"Block":["<all_urls>"]}}})"},
      {"locked wins over lists", locked_with_lists, R"(,"WebsiteFilter":{"Block":["<all_urls>"]}}})"},
      {"open", evaluate::open_policy(), "}}"},
      {"empty allowlist", with_mode(WebMode::Allowlist),
       R"(,"WebsiteFilter":{"Block":["<all_urls>"],"Exceptions":[]}}})"},
      {"empty blocklist", with_mode(WebMode::Blocklist), R"(,"WebsiteFilter":{"Block":[]}}})"},
      {"blocklist", blocklist,
       R"(,"WebsiteFilter":{"Block":["*://alpha.net/*","*://*.alpha.net/*","*://zeta.com/*","*://*.zeta.com/*"]}}})"},
      {"allowlist", allowlist,
       R"(,"WebsiteFilter":{"Block":["<all_urls>"],"Exceptions":["*://school.edu/*","*://*.school.edu/*"]}}})"},
  };
  for (const auto& c : cases) {
    const auto doc = render_firefox_policies(c.policy);
    EXPECT_EQ(dump(doc), kFixed + c.tail) << c.name;
    // A second render must match the first byte for byte, so the output depends only on the
    // policy.
    EXPECT_EQ(dump(render_firefox_policies(c.policy)), dump(doc)) << c.name;
  }
}

TEST(FirefoxPolicies, ModeLockedAloneAlsoClosesTheWeb) {
  const auto doc = render_firefox_policies(with_mode(WebMode::Locked));
  EXPECT_EQ(dump(doc), kFixed + R"(,"WebsiteFilter":{"Block":["<all_urls>"]}}})");
}

TEST(FirefoxPolicies, HostPatterns) {
  EXPECT_EQ(host_patterns("example.com"), (std::vector<std::string>{"*://example.com/*", "*://*.example.com/*"}));
}

}  // namespace
