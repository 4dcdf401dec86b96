#pragma once
// The web policy in force, from the content clause and the stored curator lists.

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/content/clause.hpp"
#include "tavrin/content/curator.hpp"

namespace tavrin::content {

enum class WebMode { Allowlist, Blocklist, Unrestricted, Locked };

using DomainSet = std::set<std::string, std::less<>>;  // ascending byte order

struct EffectiveWebPolicy {
  DomainSet allow_domains;
  DomainSet block_domains;
  DomainSet block_categories;  // ASCII lower case
  DomainSet allow_exceptions;  // the guardian's own allowed domains
  WebMode mode = WebMode::Unrestricted;
  YoutubeRestrict youtube_restrict = YoutubeRestrict::Off;
  bool locked = false;  // every renderer then blocks all browsing
  bool safe_search = false;

  friend bool operator==(const EffectiveWebPolicy&, const EffectiveWebPolicy&) = default;
};

namespace evaluate {

// Everything blocked: the result of a paused or unreadable clause.
EffectiveWebPolicy locked_policy();
// Nothing filtered: the result of a revoked clause.
EffectiveWebPolicy open_policy();

EffectiveWebPolicy evaluate_content(const GrantContent& clause, std::span<const CuratorList> lists);
// An unreadable clause text gives the locked policy.
EffectiveWebPolicy evaluate_content_json(std::string_view clause_text, std::span<const CuratorList> lists);

}  // namespace evaluate
}  // namespace tavrin::content

namespace tavrin::primitives::json {
template <>
struct EnumWords<content::WebMode> {
  static constexpr std::array<std::pair<content::WebMode, std::string_view>, 4> words{{
      {content::WebMode::Allowlist, "allowlist"},
      {content::WebMode::Blocklist, "blocklist"},
      {content::WebMode::Unrestricted, "unrestricted"},
      {content::WebMode::Locked, "locked"},
  }};
};
}  // namespace tavrin::primitives::json
