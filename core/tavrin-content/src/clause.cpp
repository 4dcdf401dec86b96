#include "tavrin/content/clause.hpp"

namespace tavrin::content {

namespace {
#define TRY_FIELD(dst, expr)                                \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = std::move(*r_);                                   \
  } while (0)
}  // namespace

json::Result<GrantContent> GrantContent::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "GrantContent",
                                    {"v", "tz", "posture", "ageTier", "curators", "quorumN", "blockCategories",
                                     "safeSearch", "youtubeRestrict", "parentAllow", "parentDeny", "paused",
                                     "revoked", "issuedAt"});
  if (!r) return std::unexpected(r.error());
  GrantContent c;
  using Strings = std::vector<std::string>;
  TRY_FIELD(c.v, r->req<std::uint32_t>("v"));
  TRY_FIELD(c.tz, r->opt<std::string>("tz"));
  TRY_FIELD(c.posture, r->req<Posture>("posture"));
  TRY_FIELD(c.age_tier, r->req<AgeTier>("ageTier"));
  TRY_FIELD(c.curators, r->def<Strings>("curators", {}));
  TRY_FIELD(c.quorum_n, r->opt<std::uint32_t>("quorumN"));
  TRY_FIELD(c.block_categories, r->def<Strings>("blockCategories", {}));
  TRY_FIELD(c.safe_search, r->opt<bool>("safeSearch"));
  TRY_FIELD(c.youtube_restrict, r->opt<YoutubeRestrict>("youtubeRestrict"));
  TRY_FIELD(c.parent_allow, r->def<Strings>("parentAllow", {}));
  TRY_FIELD(c.parent_deny, r->def<Strings>("parentDeny", {}));
  TRY_FIELD(c.paused, r->opt<bool>("paused"));
  TRY_FIELD(c.revoked, r->opt<bool>("revoked"));
  TRY_FIELD(c.issued_at, r->req<std::uint64_t>("issuedAt"));
  return c;
}

json::Result<GrantContent> GrantContent::from_text(std::string_view text) {
  return json::from_text<GrantContent>(text);
}

}  // namespace tavrin::content
