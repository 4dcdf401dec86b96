/*
 * Keeps the enforcer's extension and usage ledgers, restored from their snapshots, together with
 * the enactors for time.extend and app.open grants. TimeExtendEnactor checks a verified allow
 * against the clock and end-of-day supplied in its context. It applies the minutes to the shared
 * runtime while holding its lock, then queues a PendingExtension for the main loop.
 * kept_grant_in_terms later judges whether a queued one is still in time, and time_extend_eod
 * derives the end-of-day from the stored schedule and budget clauses.
 */
#include "tavrin/spine/enactors.hpp"

#include <algorithm>

#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/verify/verify.hpp"

namespace tavrin::spine {

EnforcerRuntime EnforcerRuntime::create(sys::SystemLayer& system, std::string tz) {
  const auto now = static_cast<std::int64_t>(system.clock().now_utc());
  std::optional<schedule::UsageLedger> usage;
  // For each ledger, a snapshot that is missing or fails to parse gives a fresh ledger in `tz`,
  // begun at the current time. The usage ledger's weeks start on Monday.
  if (auto text = system.usage_store().load_snapshot(); text && *text) usage = schedule::UsageLedger::from_snapshot(**text);
  if (!usage) usage = schedule::UsageLedger::create(tz, schedule::WeekStart::Mon, now);
  std::optional<schedule::ExtensionLedger> ext;
  if (auto text = system.extension_store().load_snapshot(); text && *text)
    ext = schedule::ExtensionLedger::from_snapshot(**text);
  if (!ext) ext = schedule::ExtensionLedger::create(tz, now);
  return EnforcerRuntime(std::move(*ext), std::move(*usage), std::move(tz));
}

bool EnforcerRuntime::apply_extension(std::int64_t now, std::string_view grant_id, std::uint16_t minutes,
                                      proto::LimitHit target) {
  // Any limit other than Schedule is treated as a budget extension.
  const auto t = target == proto::LimitHit::Schedule ? schedule::ExtensionTarget::Schedule
                                                     : schedule::ExtensionTarget::Budget;
  const bool fresh = extensions.apply(now, grant_id, minutes, t);
  // The usage baseline is noted only when a budget extension is newly applied, so repeating a
  // grant id does not move it.
  if (fresh && t == schedule::ExtensionTarget::Budget)
    extensions.note_budget_baseline(now, usage.used_today(now), usage.used_week(now));
  return fresh;
}

bool kept_grant_in_terms(const PendingExtension& p, std::uint64_t now) {
  constexpr std::uint64_t kDay = 86400;
  // With no expiry, the grant lasts until 300 s past the next multiple of 86400 after granted_at.
  // For example, granted_at 90000 gives (1 + 1) × 86400 + 300 = 173100. The subtraction after `||`
  // runs only when now is past exp, so it cannot wrap.
  const std::uint64_t exp = p.expires_at != 0 ? p.expires_at : (p.granted_at / kDay + 1) * kDay + 300;
  return now <= exp || now - exp <= verify::kClockSkewSecs;
}

SharedEnforcerRuntime make_shared_runtime(EnforcerRuntime runtime) {
  return std::make_shared<sys::Guarded<EnforcerRuntime>>("enforcer lock", std::move(runtime));
}

namespace enforcer_runtime {

std::int64_t time_extend_eod(sys::SystemLayer& system, std::int64_t now) {
  std::optional<schedule::GrantSchedule> sched;
  std::optional<schedule::GrantBudget> budget;
  if (auto rec = system.clause_store().get_clause(1); rec && *rec) {
    if (auto s = schedule::GrantSchedule::from_json((*rec)->json)) sched = std::move(*s);
  }
  if (auto rec = system.clause_store().get_clause(2); rec && *rec) {
    if (auto b = schedule::GrantBudget::from_json((*rec)->json)) budget = std::move(*b);
  }
  // When both clauses parse, the later of their separate end-of-days is used. Otherwise whichever
  // one parsed, or neither, is passed in alone.
  if (sched && budget)
    return std::max(schedule::enforcement_eod_unix(&*sched, nullptr, now),
                    schedule::enforcement_eod_unix(nullptr, &*budget, now));
  return schedule::enforcement_eod_unix(sched ? &*sched : nullptr, budget ? &*budget : nullptr, now);
}

}  // namespace enforcer_runtime

EnactResult TimeExtendEnactor::enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) {
  const proto::TimeExtendGrantParams* p = nullptr;
  if (grant.outcome.is_allow()) p = grant.outcome.params->get<proto::TimeExtendGrantParams>();
  if (!p) return std::unexpected(EnactError::terminal("not a time.extend allow"));
  if (auto ok = p->validate(); !ok) return std::unexpected(EnactError::terminal(ok.error().to_string()));
  // Zero minutes succeeds before the clock and end-of-day are needed.
  if (p->minutes_granted == 0) return std::string("no effect (0 minutes)");
  if (!ctx.now) return std::unexpected(EnactError::terminal("no clock in context"));
  if (!ctx.eod) return std::unexpected(EnactError::terminal("no enforcement eod in context"));
  // The wide type keeps the +300 from wrapping. An expiry up to exactly 300 s past end-of-day is
  // accepted.
  if (static_cast<__int128>(grant.exp) > static_cast<__int128>(*ctx.eod) + 300)
    return std::unexpected(EnactError::terminal("extension expiry beyond end-of-day"));
  const std::string grant_id = grant.req_id.to_hex();
  const auto now = static_cast<std::int64_t>(*ctx.now);

  bool fresh = false;
  std::optional<std::string> bucket;
  if (p->limit_hit == proto::LimitHit::Bucket) {
    if (!p->bucket_id) return std::unexpected(EnactError::terminal("bucket-routed time.extend missing bucketId"));
    bucket = *p->bucket_id;
    fresh = enforcer_->with([&](EnforcerRuntime& rt) {
      return rt.extensions.apply_bucket(now, grant_id, p->minutes_granted, *bucket);
    });
  } else {
    fresh = enforcer_->with([&](EnforcerRuntime& rt) {
      return rt.apply_extension(now, grant_id, p->minutes_granted, p->limit_hit);
    });
  }
  // A grant already applied is reported as success and is not queued again.
  if (!fresh) return std::string("already applied");
  // The ledger lock is released before the inbox lock is taken.
  if (inbox_) inbox_->append(PendingExtension{grant_id, bucket, *ctx.now, p->minutes_granted, p->limit_hit, grant.exp});
  // Recorded and queued all the same: the main loop hands the time over
  // once it can be used.
  if (ctx.hold) return std::string(kKeptPrefix) + *ctx.hold;
  return std::string("extended");
}

EnactResult AppOpenEnactor::enact(const verify::VerifiedGrant& grant, const EnactContext&) {
  if (grant.outcome.is_allow() && grant.outcome.params->get<proto::AppOpenGrantParams>())
    return std::string("no enact — the apps clause carries the hold");
  return std::unexpected(EnactError::terminal("not an app.open allow"));
}

}  // namespace tavrin::spine
