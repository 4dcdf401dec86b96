/*
 * Derives the web policy in force from a content clause and the stored curator lists. A paused
 * clause gives the locked policy and a revoked one gives the open policy; otherwise the posture
 * chooses a blocklist or an allowlist build. Only lists whose curator key appears in the clause's
 * curators contribute. Every domain passes through parse_domain, and one that fails is dropped. In
 * both postures a domain on the parent deny list ends up blocked even when it is also on the
 * parent allow list.
 */
#include "tavrin/content/evaluate.hpp"

#include <map>

#include "tavrin/content/domain.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::content::evaluate {

namespace {

// Invalid entries are dropped without error, and spellings that normalise alike collapse into one
// entry.
DomainSet parsed_domains(const std::vector<std::string>& raw) {
  DomainSet out;
  for (const auto& s : raw)
    if (auto d = domain::parse_domain(s)) out.insert(std::move(*d));
  return out;
}

}  // namespace

// mode stays Unrestricted; it is the locked flag that blocks browsing, with safe search on.
EffectiveWebPolicy locked_policy() {
  EffectiveWebPolicy p;
  p.mode = WebMode::Unrestricted;
  p.youtube_restrict = YoutubeRestrict::Off;
  p.locked = true;
  p.safe_search = true;
  return p;
}

EffectiveWebPolicy open_policy() {
  EffectiveWebPolicy p;
  p.mode = WebMode::Unrestricted;
  p.youtube_restrict = YoutubeRestrict::Off;
  p.locked = false;
  p.safe_search = false;
  return p;
}

EffectiveWebPolicy evaluate_content(const GrantContent& c, std::span<const CuratorList> lists) {
  // Paused is checked first, so a clause that is both paused and revoked locks rather than opens.
  if (c.paused.value_or(false)) return locked_policy();
  if (c.revoked.value_or(false)) return open_policy();

  EffectiveWebPolicy p;
  // A missing safeSearch means on.
  p.safe_search = c.safe_search.value_or(true);
  p.youtube_restrict = c.youtube_restrict.value_or(YoutubeRestrict::Off);
  p.locked = false;

  const DomainSet allow = parsed_domains(c.parent_allow);
  const DomainSet deny = parsed_domains(c.parent_deny);
  // Curator keys match byte for byte, as the guardian wrote them.
  const DomainSet trusted(c.curators.begin(), c.curators.end());
  // A list whose curator is not trusted is skipped entirely.
  auto takes_part = [&](const CuratorList& l) { return trusted.contains(l.curator); };

  if (c.posture == Posture::Blocklist) {
    DomainSet blocked;
    for (const auto& l : lists) {
      if (!takes_part(l)) continue;
      for (const auto& e : l.entries) {
        // Only Block ratings count here; KidSafe and Category entries add nothing. Blocked
        // categories come from the clause alone.
        if (e.rating.kind != Rating::Kind::Block) continue;
        if (auto d = domain::parse_domain(e.domain)) blocked.insert(std::move(*d));
      }
    }
    // Allowed domains are removed before denied ones are added, so a domain on both parent lists
    // stays blocked.
    for (const auto& d : allow) blocked.erase(d);
    blocked.insert(deny.begin(), deny.end());
    p.block_domains = std::move(blocked);
    for (const auto& cat : c.block_categories) p.block_categories.insert(primitives::text::ascii_lower(cat));
    p.allow_exceptions = allow;
    p.mode = WebMode::Blocklist;
    return p;
  }

  // Allowlist: a domain needs endorsements from q distinct trusted curators.
  std::uint32_t q = 2;
  // An absent quorum means 2 and a quorum of 0 is raised to 1. With q = 2, a domain rated KidSafe
  // by curators A and B is allowed, while one rated only by A is not.
  if (c.quorum_n) q = *c.quorum_n == 0 ? 1 : *c.quorum_n;
  std::map<std::string, DomainSet, std::less<>> endorsers;
  for (const auto& l : lists) {
    if (!takes_part(l)) continue;
    for (const auto& e : l.entries) {
      if (e.rating.kind != Rating::Kind::KidSafe) continue;
      // Endorsers are kept as a set of curator keys, so two lists from the same curator count
      // once.
      if (auto d = domain::parse_domain(e.domain)) endorsers[std::move(*d)].insert(l.curator);
    }
  }
  DomainSet allowed;
  for (const auto& [d, who] : endorsers)
    if (who.size() >= q) allowed.insert(d);
  // Parent-allowed domains skip the quorum; the deny pass runs after them, so deny wins.
  allowed.insert(allow.begin(), allow.end());
  for (const auto& d : deny) allowed.erase(d);
  p.allow_domains = std::move(allowed);
  p.allow_exceptions = allow;
  p.mode = WebMode::Allowlist;
  return p;
}

EffectiveWebPolicy evaluate_content_json(std::string_view clause_text, std::span<const CuratorList> lists) {
  auto c = GrantContent::from_text(clause_text);
  // An unreadable clause locks browsing rather than opening it.
  if (!c) return locked_policy();
  return evaluate_content(*c, lists);
}

}  // namespace tavrin::content::evaluate
