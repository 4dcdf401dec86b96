#pragma once
// The content clause: the guardian's device-wide rule for web browsing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/primitives/json.hpp"

namespace tavrin::content {

namespace json = primitives::json;

enum class Posture { Allowlist, Blocklist };
enum class AgeTier { Young, Older };
enum class YoutubeRestrict { Off, Moderate, Strict };

// Body of a "content" clause. Read only; the device never writes one.
struct GrantContent {
  std::uint32_t v = 0;
  std::optional<std::string> tz;
  Posture posture = Posture::Allowlist;
  AgeTier age_tier = AgeTier::Young;
  std::vector<std::string> curators;            // trusted curator keys, as given
  std::optional<std::uint32_t> quorum_n;        // allowlist endorsements needed
  std::vector<std::string> block_categories;    // blocklist posture only
  std::optional<bool> safe_search;              // none = true
  std::optional<YoutubeRestrict> youtube_restrict;  // none = off
  std::vector<std::string> parent_allow;
  std::vector<std::string> parent_deny;
  std::optional<bool> paused;                   // none = false
  std::optional<bool> revoked;                  // none = false
  std::uint64_t issued_at = 0;

  static json::Result<GrantContent> read_json(const json::Value& v, const json::Ctx& ctx);
  // Strict read of a whole clause text.
  static json::Result<GrantContent> from_text(std::string_view text);

  friend bool operator==(const GrantContent&, const GrantContent&) = default;
};

}  // namespace tavrin::content

namespace tavrin::primitives::json {
template <>
struct EnumWords<content::Posture> {
  static constexpr std::array<std::pair<content::Posture, std::string_view>, 2> words{{
      {content::Posture::Allowlist, "allowlist"},
      {content::Posture::Blocklist, "blocklist"},
  }};
};
template <>
struct EnumWords<content::AgeTier> {
  static constexpr std::array<std::pair<content::AgeTier, std::string_view>, 2> words{{
      {content::AgeTier::Young, "young"},
      {content::AgeTier::Older, "older"},
  }};
};
template <>
struct EnumWords<content::YoutubeRestrict> {
  static constexpr std::array<std::pair<content::YoutubeRestrict, std::string_view>, 3> words{{
      {content::YoutubeRestrict::Off, "off"},
      {content::YoutubeRestrict::Moderate, "moderate"},
      {content::YoutubeRestrict::Strict, "strict"},
  }};
};
}  // namespace tavrin::primitives::json
