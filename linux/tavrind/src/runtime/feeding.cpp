/*
 * Turns child clauses and kept grants into extensions on a MultiChildEnforcer, stores held grants
 * as JSON, and builds a bucket's usage view. A gift clause is parsed, checked by gift_usable, and
 * routed by gift_route either to a named bucket or to the schedule or budget pool before it is
 * applied. apply_pending gives today's kept grants and reports the rest as lapsed.
 * held_grants_to_json and held_grants_from_json round-trip the held list together with the given
 * and lapsed request ids. bucket_view derives limits and remaining seconds from the minutes, the
 * usage and the extra time.
 */
#include "tavrind/runtime/feeding.hpp"

#include <fmt/format.h>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrind::runtime {

namespace json = tavrin::primitives::json;
using tavrin::proto::GiftBody;
using tavrin::schedule::ExtensionTarget;
using tavrin::schedule::GrantBuckets;
using tavrin::schedule::LockReason;

// Both unparsable text and a parsed but invalid GrantBuckets give nothing.
std::optional<GrantBuckets> parse_buckets(std::string_view text) {
  auto b = GrantBuckets::from_json(text);
  if (!b || !b->is_valid()) return std::nullopt;
  return std::move(*b);
}

bool gift_usable(const GiftBody& gift, std::int64_t now) {
  // A gift needs version 1, a non-empty id, an expiry strictly after now (an expiry equal to now
  // is refused), and 1 to 1440 minutes. cmp_greater compares the two values correctly whatever
  // their signedness.
  return gift.v == 1 && !gift.id.empty() && std::cmp_greater(gift.expires_at, now) && gift.minutes >= 1 &&
         gift.minutes <= 1440;
}

// A group id that matches one of the buckets takes precedence. Otherwise a schedule lock sends the
// gift to the schedule pool, and any other reason, or no lock at all, sends it to the budget pool.
GiftRoute gift_route(const GiftBody& gift, std::optional<LockReason> reason, const GrantBuckets* buckets) {
  if (gift.group_id && buckets != nullptr)
    for (const auto& b : buckets->buckets)
      if (b.id == *gift.group_id) return BucketRoute{b.id};
  return reason == LockReason::Schedule ? ExtensionTarget::Schedule : ExtensionTarget::Budget;
}

std::optional<std::string> feed_gift(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid,
                                     std::string_view clause_text, std::int64_t now, const GrantBuckets* buckets) {
  auto gift = json::from_text<GiftBody>(clause_text);
  if (!gift || !gift_usable(*gift, now)) return std::nullopt;
  // The enforcer receives the gift's id with a "gift:" prefix.
  const std::string grant_id = "gift:" + gift->id;
  std::optional<LockReason> reason;
  // With no remaining-time answer, `reason` stays empty and the gift goes to the budget pool.
  if (auto r = enforcers.remaining(uid, now)) reason = r->reason;
  auto route = gift_route(*gift, reason, buckets);
  if (auto* b = std::get_if<BucketRoute>(&route)) {
    enforcers.apply_bucket_extension(uid, now, grant_id, gift->minutes, b->bucket_id);
    return std::nullopt;
  }
  std::optional<std::string> line;
  // A line is returned for the caller only when the gift named a group that no bucket matched,
  // including when `buckets` is null.
  if (gift->group_id)
    line = fmt::format(
        "tavrind: gift {} named unknown group Some({}) for uid {} — routing to the whole-device pool instead",
        gift->id, tavrin::primitives::text::debug_quote(*gift->group_id), uid);
  enforcers.apply_extension(uid, now, grant_id, gift->minutes, std::get<ExtensionTarget>(route));
  return line;
}

std::optional<std::uint32_t> inbox_uid(const LoadedLimits& limits, std::string_view subject_hex,
                                       std::string_view passwd) {
  // The first limits entry whose subject matches decides the result, even when its user has no uid
  // in passwd.
  for (const auto& [user, config] : limits) {
    if (config.subject && *config.subject == subject_hex)
      return tavrin::spine::local_limits::uid_for_user(passwd, user);
  }
  return std::nullopt;
}

PendingOutcome apply_pending(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid, std::int64_t now,
                             const std::vector<tavrin::spine::PendingExtension>& pending) {
  using tavrin::proto::LimitHit;
  PendingOutcome out;
  // A grant is for the day it was given on, in the child's own calendar: an
  // expiry a few minutes past midnight, or the skew it was accepted with,
  // never carries its time into the next day.
  const auto* child = enforcers.find(uid);
  // When no enforcer exists for `uid`, the zone falls back to whatever zone_or_utc gives for an
  // empty name.
  const auto zone = child ? child->extension().zone() : tavrin::schedule::tz::zone_or_utc("");
  const auto today = tavrin::schedule::extension::day_key(zone, now);
  for (const auto& p : pending) {
    // granted_at is clamped to INT64_MAX so that a huge unsigned value cannot turn negative. In
    // the same way, `now` is floored at 0 before the unsigned check.
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(p.granted_at, INT64_MAX));
    // A grant lapses if it is outside its kept terms or was granted on a different calendar day
    // than today in the child's zone.
    if (!tavrin::spine::kept_grant_in_terms(p, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))) ||
        tavrin::schedule::extension::day_key(zone, at) != today) {
      out.lapsed.push_back(p.grant_id);
      continue;
    }
    // A bucket id takes precedence over the limit that was hit.
    if (p.bucket_id)
      enforcers.apply_bucket_extension(uid, now, p.grant_id, p.minutes, *p.bucket_id);
    else if (p.limit_hit == LimitHit::Schedule)
      enforcers.apply_extension(uid, now, p.grant_id, p.minutes, ExtensionTarget::Schedule);
    else if (p.limit_hit == LimitHit::Budget)
      enforcers.apply_extension(uid, now, p.grant_id, p.minutes, ExtensionTarget::Budget);
    out.given.push_back(p.grant_id);
  }
  return out;
}

// Writes no given or lapsed ids.
std::string held_to_json(const std::vector<tavrin::spine::PendingExtension>& held) {
  return held_grants_to_json(HeldGrants{held, {}, {}});
}

// Keeps only the held list; the given and lapsed ids are dropped.
std::vector<tavrin::spine::PendingExtension> held_from_json(std::string_view text) {
  return held_grants_from_json(text).held;
}

std::string held_grants_to_json(const HeldGrants& grants) {
  const auto& held = grants.held;
  json::Value list = json::Value::array();
  for (const auto& p : held) {
    json::Value o{{"grantId", p.grant_id},
                  {"grantedAt", p.granted_at},
                  {"minutes", p.minutes},
                  {"limitHit", std::string(json::word_of(p.limit_hit))}};
    // An absent bucket and an expiry of 0 are omitted; the reader turns a missing expiresAt back
    // into 0.
    if (p.bucket_id) o["bucketId"] = *p.bucket_id;
    if (p.expires_at != 0) o["expiresAt"] = p.expires_at;
    list.push_back(std::move(o));
  }
  json::Value doc{{"v", 1}, {"held", std::move(list)}};
  // The given and lapsed arrays are written only when they are non-empty, and the reader defaults
  // them to empty.
  for (const auto& [key, ids] : {std::pair{"given", &grants.given}, std::pair{"lapsed", &grants.lapsed}}) {
    if (ids->empty()) continue;
    json::Value words = json::Value::array();
    for (const auto& id : *ids) words.push_back(id);
    doc[key] = std::move(words);
  }
  return json::dump(doc);
}

HeldGrants held_grants_from_json(std::string_view text) {
  using tavrin::spine::PendingExtension;
  auto doc = json::parse(text);
  // Any failure anywhere yields an empty HeldGrants, so a bad document is never half read.
  if (!doc || !doc->root.is_object()) return {};
  const auto ctx = doc->ctx();
  auto top = json::RecordReader::open(doc->root, ctx, "HeldGrants", {"v", "held", "given", "lapsed"});
  if (!top) return {};
  auto v = top->req<std::uint32_t>("v");
  auto given = top->def<std::vector<std::string>>("given", {});
  auto lapsed = top->def<std::vector<std::string>>("lapsed", {});
  const json::Value* list = top->find("held");
  // The version must be 1 and `held` must be an array.
  if (!v || *v != 1 || list == nullptr || !list->is_array() || !given || !lapsed) return {};
  HeldGrants grants{{}, std::move(*given), std::move(*lapsed)};
  auto& out = grants.held;
  for (const auto& e : *list) {
    auto r = json::RecordReader::open(e, ctx, "HeldGrant", {"grantId", "bucketId", "grantedAt", "expiresAt", "minutes", "limitHit"});
    // A single bad entry discards the whole document.
    if (!r) return {};
    auto id = r->req<std::string>("grantId");
    auto bucket = r->opt<std::string>("bucketId");
    auto at = r->req<std::uint64_t>("grantedAt");
    auto exp = r->opt<std::uint64_t>("expiresAt");
    auto minutes = r->req<std::uint16_t>("minutes");
    auto hit = r->req<tavrin::proto::LimitHit>("limitHit");
    // opt reports a read failure separately from an absent key. Only an absent key passes this
    // check; it becomes nullopt for the bucket and 0 for the expiry.
    if (!id || !bucket || !at || !exp || !minutes || !hit) return {};
    out.push_back(PendingExtension{std::move(*id), std::move(*bucket), *at, *minutes, *hit, exp->value_or(0)});
  }
  return grants;
}

tavrin::ipc::dto::BucketView bucket_view(const tavrin::schedule::AppBucket& bucket, bool paused,
                                         std::uint64_t used_today, std::uint64_t used_week,
                                         std::uint64_t extra_today) {
  // Saturates at UINT64_MAX instead of wrapping around.
  auto sat_add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  // Never goes below 0, even when usage exceeds the limit.
  auto left = [](std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; };
  auto clamp_i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  tavrin::ipc::dto::BucketView v;
  v.id = bucket.id;
  v.label = bucket.label;
  v.used_seconds = used_today;
  v.capped = !paused;
  if (paused) return v;  // limits 0, week -1, not spent
  const std::optional<std::uint64_t> day_limit =
      bucket.daily_minutes ? std::optional(sat_add(std::uint64_t{*bucket.daily_minutes} * 60, extra_today)) : std::nullopt;
  const std::optional<std::uint64_t> week_limit =
      bucket.weekly_minutes ? std::optional(sat_add(std::uint64_t{*bucket.weekly_minutes} * 60, extra_today)) : std::nullopt;
  // The daily limit is shown when one is set; otherwise the weekly limit, or 0 when neither is
  // set.
  v.limit_seconds = day_limit ? *day_limit : week_limit.value_or(0);
  const std::optional<std::uint64_t> day = day_limit ? std::optional(left(*day_limit, used_today)) : std::nullopt;
  const std::optional<std::uint64_t> week = week_limit ? std::optional(left(*week_limit, used_week)) : std::nullopt;
  v.remaining_seconds = day && week ? std::min(*day, *week) : day ? *day : week.value_or(0);
  if (week_limit) {
    // Clamped so that the signed fields never turn negative.
    v.week_limit_seconds = clamp_i64(*week_limit);
    v.week_remaining_seconds = clamp_i64(*week);
  }
  v.spent = v.remaining_seconds == 0;
  return v;
}

}  // namespace tavrind::runtime
