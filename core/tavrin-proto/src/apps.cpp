/*
 * Reads the guardian's app grant and its per-app holds, then works out which lists apply at a
 * given moment. read_json only reads the record's shape. from_value turns reader faults into
 * BadParams and then checks v. effective_at takes the holds that are in force and folds them into
 * either the blocked or the allowed list, picked by the posture, and returns a copy with the holds
 * cleared. push_unique stops those folds from adding duplicates.
 */
#include "tavrin/proto/apps.hpp"

#include <algorithm>

#include "internal.hpp"
#include "tavrin/primitives/sat.hpp"

namespace tavrin::proto {

json::Result<AppHold> AppHold::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "AppHold", {"pkg", "state", "untilUnix"}));
  TAVRIN_TRY(auto pkg, r.req<std::string>("pkg"));
  TAVRIN_TRY(auto state, r.req<HoldState>("state"));
  TAVRIN_TRY(auto until, r.req<std::uint64_t>("untilUnix"));
  return AppHold{std::move(pkg), state, until};
}

json::Result<GrantApps> GrantApps::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(
                          v, ctx, "GrantApps",
                          {"v", "posture", "blocked", "allowed", "paused", "holds", "askFirst", "issuedAt"}));
  GrantApps g;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto posture, r.req<AppPosture>("posture"));
  // blocked, allowed, holds and askFirst fall back to empty lists when absent. paused stays unset
  // so that a missing value can be told apart from false.
  TAVRIN_TRY(auto blocked, r.def<std::vector<std::string>>("blocked", {}));
  TAVRIN_TRY(auto allowed, r.def<std::vector<std::string>>("allowed", {}));
  TAVRIN_TRY(auto paused, r.opt<bool>("paused"));
  TAVRIN_TRY(auto holds, r.def<std::vector<AppHold>>("holds", {}));
  TAVRIN_TRY(auto ask, r.def<std::vector<std::string>>("askFirst", {}));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  g.v = ver;
  g.posture = posture;
  g.blocked = std::move(blocked);
  g.allowed = std::move(allowed);
  g.paused = paused;
  g.holds = std::move(holds);
  g.ask_first = std::move(ask);
  g.issued_at = issued;
  return g;
}

ProtoResult<GrantApps> GrantApps::from_value(const json::Value& v) {
  auto rec = json::read<GrantApps>(v, json::Ctx{});
  if (!rec) return std::unexpected(ProtoError::bad_params(rec.error().message));
  // The version is judged only after the record has read cleanly. So a malformed record that
  // carries v 2 reports BadParams, not BadVersion.
  if (rec->v != 1) return std::unexpected(ProtoError::bad_version(rec->v));
  return std::move(*rec);
}

ProtoResult<GrantApps> GrantApps::from_text(std::string_view text) {
  auto rec = json::from_text<GrantApps>(text);
  if (!rec) return std::unexpected(ProtoError::json(rec.error().message));
  return std::move(*rec);
}

// When paused, the lists are returned unchanged and without holds. Otherwise, holds are applied in
// list order, so a later hold on the same package wins. Example: in allowlist posture with
// allowed=["a"], a future hold {b, allowed} followed by {a, blocked} gives allowed=["b"].
GrantApps GrantApps::effective_at(std::uint64_t now) const {
  GrantApps out = *this;
  out.holds.clear();
  if (is_paused()) return out;
  // A saturating add, so an issuedAt near the top of the range cannot wrap and make every hold
  // look past the horizon.
  const std::uint64_t horizon = primitives::sat::add(issued_at, apps::kHoldHorizonSecs);
  std::vector<const AppHold*> in_force;
  for (const auto& h : holds) {
    // At most kMaxHolds holds take effect, counted in list order. Holds that have lapsed or lie
    // past the horizon do not use up a place.
    if (in_force.size() >= apps::kMaxHolds) break;
    // The end must be strictly after now, so a hold whose untilUnix equals now has lapsed. A hold
    // ending beyond issuedAt plus the horizon is ignored entirely.
    if (now < h.until_unix && h.until_unix <= horizon) in_force.push_back(&h);
  }
  const bool allowlist = posture == AppPosture::Allowlist;
  // Only the list that matches the posture is touched. A hold in the posture's own state adds the
  // package, and any other state removes it.
  auto& list = allowlist ? out.allowed : out.blocked;
  const HoldState adds = allowlist ? HoldState::Allowed : HoldState::Blocked;
  for (const AppHold* h : in_force) {
    if (h->state == adds) {
      apps::push_unique(list, h->pkg);
    } else {
      list.erase(std::remove(list.begin(), list.end(), h->pkg), list.end());
    }
  }
  return out;
}

namespace apps {
void push_unique(std::vector<std::string>& list, std::string_view pkg) {
  if (std::find(list.begin(), list.end(), pkg) == list.end()) list.emplace_back(pkg);
}
}  // namespace apps

}  // namespace tavrin::proto
