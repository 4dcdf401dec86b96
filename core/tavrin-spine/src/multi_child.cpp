/*
 * Keeps one ChildEnforcer per child uid; each holds a usage ledger, an extension ledger and the
 * child's current policy. sync makes the map match the listed children: it drops unlisted uids,
 * relimits existing enforcers while keeping their ledgers, and creates new ones, restoring saved
 * ledger snapshots. tick_open is the per-interval step: for each child it moves the ledgers to the
 * current calendar, charges the active child's seconds, burns schedule extension and runs
 * core_.tick. Query methods return nullopt or empty for unknown uids, and setters ignore unknown
 * uids.
 */
#include "tavrin/spine/multi_child.hpp"

#include <limits>
#include <set>
#include <variant>

namespace tavrin::spine {

namespace sch = schedule;

namespace {

sch::WeekStart budget_week_start(const std::optional<sch::GrantBudget>& b) {
  // Monday is used when there is no budget or the budget names no week start.
  return b && b->week_start ? *b->week_start : sch::WeekStart::Mon;
}

}  // namespace

// ---------------------------------------------------------------- ChildEnforcer

std::string ChildEnforcer::zone_of(const EffectivePolicy& policy) {
  // The schedule's zone wins if it is non-empty. Otherwise the budget's zone is used even if
  // empty, and UTC only when neither clause exists.
  if (policy.schedule && !policy.schedule->tz.empty()) return policy.schedule->tz;
  if (policy.budget) return policy.budget->tz;
  return "UTC";
}

ChildEnforcer ChildEnforcer::create(const EffectivePolicy& policy, std::int64_t now) {
  const std::string zone = zone_of(policy);
  // The ledgers get their zone and week start only here. relimit never rebuilds them; tick_open
  // reconciles them to the current calendar on each tick.
  ChildEnforcer e(sch::UsageLedger::create(zone, budget_week_start(policy.budget), now),
                  sch::ExtensionLedger::create(zone, now));
  e.relimit(policy);
  return e;
}

// Only the policy fields are replaced. Ledgers, stand_down_, consolidated_ and the buckets
// settings are left as they are, so usage counted so far survives a policy change.
void ChildEnforcer::relimit(const EffectivePolicy& policy) {
  zone_ = zone_of(policy);
  schedule_ = policy.schedule;
  budget_ = policy.budget;
  learning_ = policy.learning;
  source_ = policy.source;
}

void ChildEnforcer::restore_usage(std::string_view text) {
  // A snapshot that does not parse leaves the current ledger in place.
  if (auto ledger = sch::UsageLedger::from_snapshot(text)) usage_ = std::move(*ledger);
}

void ChildEnforcer::restore_extension(std::string_view text) {
  if (auto ledger = sch::ExtensionLedger::from_snapshot(text)) extension_ = std::move(*ledger);
}

sch::RemainingInputs ChildEnforcer::inputs(std::int64_t now) const {
  std::optional<std::int64_t> grace;
  // stand_down_ is unsigned, so it is clamped to the int64 maximum to keep a large grace value
  // from turning negative.
  if (stand_down_)
    grace = static_cast<std::int64_t>(std::min<std::uint64_t>(*stand_down_, std::numeric_limits<std::int64_t>::max()));
  // schedule, budget and consolidated point into this enforcer's own optionals. The result should
  // be used before the enforcer's policy or settings are changed.
  return sch::RemainingInputs{
      .stand_down_secs = grace,
      .usage = usage_,
      .extension = extension_,
      .now = now,
      .schedule = schedule_ ? &*schedule_ : nullptr,
      .budget = budget_ ? &*budget_ : nullptr,
      .consolidated = consolidated_ ? &*consolidated_ : nullptr,
  };
}

// ---------------------------------------------------------------- MultiChildEnforcer

ChildEnforcer* MultiChildEnforcer::get(std::uint32_t uid) {
  auto it = children_.find(uid);
  return it == children_.end() ? nullptr : &it->second;
}

const sch::Remaining* evaluation_of(const ChildDecision& d) {
  // The reason comes only from a Remaining action that sits last in the list; any other last
  // action gives nullptr.
  if (d.actions.empty()) return nullptr;
  const auto* r = std::get_if<sch::action::Remaining>(&d.actions.back());
  return r ? &r->remaining : nullptr;
}

const ChildEnforcer* MultiChildEnforcer::find(std::uint32_t uid) const {
  auto it = children_.find(uid);
  return it == children_.end() ? nullptr : &it->second;
}

void MultiChildEnforcer::sync(const std::vector<std::pair<std::uint32_t, EffectivePolicy>>& children,
                              std::int64_t now, const LedgerLoader& load_usage,
                              const LedgerLoader& load_extension) {
  std::set<std::uint32_t> listed;
  for (const auto& [uid, policy] : children) listed.insert(uid);
  // Unlisted children are erased with their ledgers before the loop. If one is listed again later,
  // it starts fresh or from whatever the loaders return.
  std::erase_if(children_, [&](const auto& kv) { return !listed.contains(kv.first); });

  for (const auto& [uid, policy] : children) {
    // An existing enforcer only takes the new policy; the loaders are not consulted for it.
    if (auto* e = get(uid)) {
      e->relimit(policy);
      continue;
    }
    ChildEnforcer e = ChildEnforcer::create(policy, now);
    // Either loader may be empty, and a loader returning nullopt leaves that ledger fresh.
    if (load_usage) {
      if (auto saved = load_usage(uid)) e.restore_usage(*saved);
    }
    if (load_extension) {
      if (auto saved = load_extension(uid)) e.restore_extension(*saved);
    }
    children_.emplace(uid, std::move(e));
  }
}

std::vector<ChildDecision> MultiChildEnforcer::tick_open(std::optional<std::uint32_t> active, std::int64_t now,
                                                         std::uint64_t secs, bool learning,
                                                         const std::vector<std::string>& open_bucket_ids,
                                                         bool unrecognised, bool charge) {
  std::vector<ChildDecision> out;
  // Every child gets a decision on each tick, not only the active one.
  out.reserve(children_.size());
  for (auto& [uid, e] : children_) {
    // The ledger's calendar: the budget's, else the buckets clause's, else
    // the enforcer's own zone.
    std::string ledger_zone = e.zone_;
    // For example, with no budget but a buckets zone and no buckets week start, the usage ledger
    // uses the buckets zone with Monday. The extension ledger always uses zone_.
    sch::WeekStart ledger_week = sch::WeekStart::Mon;
    if (e.budget_) {
      ledger_zone = e.budget_->tz;
      ledger_week = budget_week_start(e.budget_);
    } else if (e.buckets_zone_) {
      ledger_zone = *e.buckets_zone_;
      ledger_week = e.buckets_week_start_.value_or(sch::WeekStart::Mon);
    }
    // Reconciling before crediting puts this tick's seconds into the current day and week.
    e.usage_.reconcile(ledger_zone, ledger_week, now);
    e.extension_.reconcile(e.zone_, now);

    ChildDecision d;
    d.uid = uid;
    if (active && *active == uid) d.active = true;
    // Only the active child is charged, and only when charge is set.
    if (d.active && charge) {
      const bool named = e.budget_ && e.budget_->model == sch::TimeModel::Named;
      if (named) {
        // Under the Named model, time counts only while at least one bucket is open, and it never
        // counts as learning.
        if (!open_bucket_ids.empty()) {
          e.usage_.credit_bucket(now, false, secs);
          for (const auto& id : open_bucket_ids) e.usage_.credit_app_bucket(now, id, secs);
        }
      } else {
        bool as_learning = false;
        if (learning && e.learning_ && !e.learning_->paused.value_or(false)) {
          // The cap is compared before crediting. With a cap of 30 (1800 s) and 1790 s already
          // used, the whole tick is still counted as learning.
          as_learning = !e.learning_->cap_minutes ||
                        e.usage_.learning_today(now) < std::uint64_t{*e.learning_->cap_minutes} * 60;
        }
        e.usage_.credit_bucket(now, as_learning, secs);
        // Each open bucket gets the full secs, so overlapping buckets are each charged the same
        // time.
        for (const auto& id : open_bucket_ids) e.usage_.credit_app_bucket(now, id, secs);
      }
      if (unrecognised) e.usage_.credit_unrecognised(now, secs);
    }

    // Schedule extension burns for every child, active or not.
    sch::burn_schedule_extension(e.extension_, e.schedule_ ? &*e.schedule_ : nullptr, now, secs);

    // The tick runs after crediting, so the decision reflects this tick's usage.
    d.actions = e.core_.tick(e.inputs(now));
    d.locked = e.core_.locked;
    if (const auto* r = evaluation_of(d)) d.reason = r->reason;
    d.source = e.source_;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ChildDecision> MultiChildEnforcer::tick_attributed(std::optional<std::uint32_t> active,
                                                               std::int64_t now, std::uint64_t secs, bool learning,
                                                               const std::optional<std::string>& bucket_id,
                                                               bool unrecognised, bool charge) {
  std::vector<std::string> ids;
  if (bucket_id) ids.push_back(*bucket_id);
  // With no bucket the list is empty, so a Named-model child is not charged at all.
  return tick_open(active, now, secs, learning, ids, unrecognised, charge);
}

std::optional<sch::Remaining> MultiChildEnforcer::remaining(std::uint32_t uid, std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return sch::compute_remaining(e->inputs(now));
}

std::optional<std::uint64_t> MultiChildEnforcer::used_today(std::uint32_t uid, std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->usage_.used_today(now);
}

std::optional<std::uint64_t> MultiChildEnforcer::learning_today(std::uint32_t uid, std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->usage_.learning_today(now);
}

std::optional<std::uint64_t> MultiChildEnforcer::unrecognised_today(std::uint32_t uid, std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->usage_.unrecognised_today(now);
}

std::optional<std::uint64_t> MultiChildEnforcer::app_bucket_today(std::uint32_t uid, std::string_view bucket_id,
                                                                  std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->usage_.app_bucket_today_secs(now, bucket_id);
}

std::optional<std::uint64_t> MultiChildEnforcer::app_bucket_week(std::uint32_t uid, std::string_view bucket_id,
                                                                 std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->usage_.app_bucket_week_secs(now, bucket_id);
}

std::optional<std::uint64_t> MultiChildEnforcer::bucket_extra(std::uint32_t uid, std::string_view bucket_id,
                                                              std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  return e->extension_.bucket_extra_secs(now, bucket_id);
}

std::optional<std::string> MultiChildEnforcer::minutes_today_b64(std::uint32_t uid, std::int64_t now) const {
  const auto* e = find(uid);
  if (!e) return std::nullopt;
  const auto set = e->usage_.minutes_today(now);
  // An empty set gives nullopt rather than an encoded empty value.
  if (set.is_empty()) return std::nullopt;
  return set.to_b64url();
}

std::vector<proto::LearningApp> MultiChildEnforcer::learning_apps(std::uint32_t uid) const {
  const auto* e = find(uid);
  if (!e || !e->learning_) return {};
  return e->learning_->defined_apps();
}

std::vector<std::uint32_t> MultiChildEnforcer::uids() const {
  std::vector<std::uint32_t> out;
  out.reserve(children_.size());
  for (const auto& kv : children_) out.push_back(kv.first);
  return out;
}

std::vector<ChildSnapshot> MultiChildEnforcer::snapshots() const {
  std::vector<ChildSnapshot> out;
  out.reserve(children_.size());
  // These snapshots are the text that restore_usage and restore_extension parse when sync's
  // loaders return them.
  for (const auto& [uid, e] : children_) out.push_back({uid, e.usage_.snapshot(), e.extension_.snapshot()});
  return out;
}

void MultiChildEnforcer::set_stand_down(std::uint32_t uid, std::optional<std::uint64_t> grace_secs) {
  // Passing nullopt clears the grace.
  if (auto* e = get(uid)) e->stand_down_ = grace_secs;
}

void MultiChildEnforcer::set_consolidated(std::uint32_t uid, std::optional<sch::ConsolidatedUsage> usage) {
  if (auto* e = get(uid)) e->consolidated_ = std::move(usage);
}

void MultiChildEnforcer::set_buckets_policy(std::uint32_t uid, std::optional<std::string> zone,
                                            std::optional<sch::WeekStart> week_start) {
  if (auto* e = get(uid)) {
    // tick_open reads these only when the child has no budget.
    e->buckets_zone_ = std::move(zone);
    e->buckets_week_start_ = week_start;
  }
}

bool MultiChildEnforcer::apply_extension(std::uint32_t uid, std::int64_t now, std::string_view grant_id,
                                         std::uint16_t minutes, sch::ExtensionTarget target) {
  auto* e = get(uid);
  if (!e) return false;
  // The baseline of today's and this week's usage is recorded only when apply reports the grant as
  // fresh and it targets the budget.
  const bool fresh = e->extension_.apply(now, grant_id, minutes, target);
  if (fresh && target == sch::ExtensionTarget::Budget)
    e->extension_.note_budget_baseline(now, e->usage_.used_today(now), e->usage_.used_week(now));
  return fresh;
}

bool MultiChildEnforcer::deduct_extension(std::uint32_t uid, std::int64_t now, std::string_view id,
                                          std::uint16_t minutes, sch::ExtensionTarget target) {
  auto* e = get(uid);
  // This returns false for an unknown uid without touching any ledger.
  return e && e->extension_.deduct(now, id, minutes, target);
}

bool MultiChildEnforcer::apply_bucket_extension(std::uint32_t uid, std::int64_t now, std::string_view grant_id,
                                                std::uint16_t minutes, std::string_view bucket_id) {
  auto* e = get(uid);
  return e && e->extension_.apply_bucket(now, grant_id, minutes, bucket_id);
}

}  // namespace tavrin::spine
