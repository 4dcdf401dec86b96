/*
 * Reads a content clause from JSON into GrantContent. RecordReader::open is given the fourteen
 * keys the record may hold, and its failure is returned as is. Fields are then read in declaration
 * order: req for required ones, opt for ones kept absent, and def for lists that default to empty.
 * from_text hands the whole text to json::from_text.
 */
#include "tavrin/content/clause.hpp"

namespace tavrin::content {

json::Result<GrantContent> GrantContent::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantContent",
                                    {"v", "tz", "posture", "ageTier", "curators", "quorumN", "blockCategories",
                                     "safeSearch", "youtubeRestrict", "parentAllow", "parentDeny", "paused",
                                     "revoked", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantContent c;
  using Strings = std::vector<std::string>;
  TAVRIN_TRY(c.v, r->req<std::uint32_t>("v"));
  // opt keeps an absent key as nullopt rather than a default. The evaluator relies on this to
  // apply its own defaults, for example safe search on and YouTube restriction off.
  TAVRIN_TRY(c.tz, r->opt<std::string>("tz"));
  TAVRIN_TRY(c.posture, r->req<Posture>("posture"));
  TAVRIN_TRY(c.age_tier, r->req<AgeTier>("ageTier"));
  // A missing list reads as empty, so a clause without curators trusts no curator list.
  TAVRIN_TRY(c.curators, r->def<Strings>("curators", {}));
  TAVRIN_TRY(c.quorum_n, r->opt<std::uint32_t>("quorumN"));
  TAVRIN_TRY(c.block_categories, r->def<Strings>("blockCategories", {}));
  TAVRIN_TRY(c.safe_search, r->opt<bool>("safeSearch"));
  TAVRIN_TRY(c.youtube_restrict, r->opt<YoutubeRestrict>("youtubeRestrict"));
  TAVRIN_TRY(c.parent_allow, r->def<Strings>("parentAllow", {}));
  TAVRIN_TRY(c.parent_deny, r->def<Strings>("parentDeny", {}));
  TAVRIN_TRY(c.paused, r->opt<bool>("paused"));
  TAVRIN_TRY(c.revoked, r->opt<bool>("revoked"));
  TAVRIN_TRY(c.issued_at, r->req<std::uint64_t>("issuedAt"));
  return c;
}

json::Result<GrantContent> GrantContent::from_text(std::string_view text) {
  return json::from_text<GrantContent>(text);
}

}  // namespace tavrin::content
