#pragma once
// The per-child enforcers: one per local child, each with its effective
// policy, its usage and extension ledgers and its lock and warning flags.
// One pass charges the active child, brings every ledger up to date, runs
// every child's enforcer core and returns one decision per child. Nothing
// here does input or output; the saved ledger texts are asked for through
// loaders the caller gives.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/proto/learning.hpp"
#include "tavrin/schedule/budget.hpp"
#include "tavrin/schedule/buckets.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/schedule/usage.hpp"
#include "tavrin/spine/child_policy.hpp"

namespace tavrin::spine {

// What one pass decided for one child.
struct ChildDecision {
  std::uint32_t uid = 0;
  // The enforcer core's actions of this pass, in its order; the remaining
  // time breakdown last.
  std::vector<schedule::EnforcerAction> actions;
  bool active = false;  // the pass was charged to this child
  bool locked = false;  // the core's locked flag after the pass
  PolicySource source = PolicySource::Unconstrained;
  std::optional<schedule::LockReason> reason;
  friend bool operator==(const ChildDecision&, const ChildDecision&) = default;
};

// The remaining time the pass evaluated for the child (its last action);
// null for a decision without one.
const schedule::Remaining* evaluation_of(const ChildDecision& d);

// A child's saved ledger texts.
struct ChildSnapshot {
  std::uint32_t uid = 0;
  std::string usage;      // UsageLedger::snapshot
  std::string extension;  // ExtensionLedger::snapshot
  friend bool operator==(const ChildSnapshot&, const ChildSnapshot&) = default;
};

// A child's saved ledger text (its usage or its extension file), or none.
using LedgerLoader = std::function<std::optional<std::string>(std::uint32_t uid)>;

class ChildEnforcer {
 public:
  // Fresh ledgers in the policy's zone at now; flags clear.
  static ChildEnforcer create(const EffectivePolicy& policy, std::int64_t now);
  // Takes a new policy; ledgers, flags, stand-down, other devices' usage
  // and the buckets fields stay.
  void relimit(const EffectivePolicy& policy);
  // Replaces the usage ledger when the text is a readable snapshot.
  void restore_usage(std::string_view text);
  // Replaces the extension ledger when the text is a readable snapshot. It
  // is taken as saved: a ledger of an earlier day counts for nothing and is
  // emptied at its next change, one of another zone is re-keyed by the next
  // pass (ExtensionLedger::reconcile), as a kept ledger would be.
  void restore_extension(std::string_view text);

  // Schedule's zone, else budget's, else "UTC".
  static std::string zone_of(const EffectivePolicy& policy);

  const std::string& zone() const { return zone_; }
  const std::optional<schedule::GrantSchedule>& schedule() const { return schedule_; }
  const std::optional<schedule::GrantBudget>& budget() const { return budget_; }
  const std::optional<proto::GrantLearning>& learning() const { return learning_; }
  PolicySource source() const { return source_; }
  const schedule::UsageLedger& usage() const { return usage_; }
  const schedule::ExtensionLedger& extension() const { return extension_; }
  const schedule::EnforcerCore& core() const { return core_; }
  const std::optional<std::uint64_t>& stand_down() const { return stand_down_; }
  const std::optional<schedule::ConsolidatedUsage>& consolidated() const { return consolidated_; }
  const std::optional<std::string>& buckets_zone() const { return buckets_zone_; }
  const std::optional<schedule::WeekStart>& buckets_week_start() const { return buckets_week_start_; }

 private:
  friend class MultiChildEnforcer;
  ChildEnforcer(schedule::UsageLedger usage, schedule::ExtensionLedger extension)
      : usage_(std::move(usage)), extension_(std::move(extension)) {}

  schedule::RemainingInputs inputs(std::int64_t now) const;

  schedule::UsageLedger usage_;
  schedule::ExtensionLedger extension_;
  schedule::EnforcerCore core_;
  std::string zone_;
  std::optional<schedule::GrantSchedule> schedule_;
  std::optional<schedule::GrantBudget> budget_;
  std::optional<proto::GrantLearning> learning_;
  PolicySource source_ = PolicySource::Unconstrained;
  std::optional<std::uint64_t> stand_down_;
  std::optional<schedule::ConsolidatedUsage> consolidated_;
  std::optional<std::string> buckets_zone_;
  std::optional<schedule::WeekStart> buckets_week_start_;
};

// The enforcers by uid; every walk goes in ascending uid order. Accessors on
// a uid without an enforcer change nothing and answer none, false or empty.
class MultiChildEnforcer final : public schedule::BucketLookup {
 public:
  // Drops the enforcers whose uid is not listed, relimits those that exist
  // and creates the others, restoring their ledgers through `load_usage`
  // and `load_extension`.
  void sync(const std::vector<std::pair<std::uint32_t, EffectivePolicy>>& children, std::int64_t now,
            const LedgerLoader& load_usage, const LedgerLoader& load_extension = {});

  // One pass: `secs` are charged to `active` (when it is one of the
  // children), attributed to the open buckets. With `charge` false the
  // active child is still the active one (its lock panel stays up) but is
  // credited nothing: a session frozen through the pass was not in use, and
  // counting it would eat the time a guardian grants after the lock.
  // Granted schedule time burns either way.
  std::vector<ChildDecision> tick_open(std::optional<std::uint32_t> active, std::int64_t now, std::uint64_t secs,
                                       bool learning, const std::vector<std::string>& open_bucket_ids,
                                       bool unrecognised, bool charge = true);
  std::vector<ChildDecision> tick_attributed(std::optional<std::uint32_t> active, std::int64_t now,
                                             std::uint64_t secs, bool learning,
                                             const std::optional<std::string>& bucket_id, bool unrecognised,
                                             bool charge = true);

  // The breakdown a pass would compute now, changing nothing.
  std::optional<schedule::Remaining> remaining(std::uint32_t uid, std::int64_t now) const;
  std::optional<std::uint64_t> used_today(std::uint32_t uid, std::int64_t now) const;
  std::optional<std::uint64_t> learning_today(std::uint32_t uid, std::int64_t now) const;
  std::optional<std::uint64_t> unrecognised_today(std::uint32_t uid, std::int64_t now) const;
  std::optional<std::uint64_t> app_bucket_today(std::uint32_t uid, std::string_view bucket_id,
                                                std::int64_t now) const override;
  std::optional<std::uint64_t> app_bucket_week(std::uint32_t uid, std::string_view bucket_id,
                                               std::int64_t now) const override;
  std::optional<std::uint64_t> bucket_extra(std::uint32_t uid, std::string_view bucket_id,
                                            std::int64_t now) const override;
  // Today's used minutes as base64url; none when no minute is used.
  std::optional<std::string> minutes_today_b64(std::uint32_t uid, std::int64_t now) const;
  std::vector<proto::LearningApp> learning_apps(std::uint32_t uid) const;
  std::vector<std::uint32_t> uids() const;
  std::vector<ChildSnapshot> snapshots() const;
  const ChildEnforcer* find(std::uint32_t uid) const;

  void set_stand_down(std::uint32_t uid, std::optional<std::uint64_t> grace_secs);
  void set_consolidated(std::uint32_t uid, std::optional<schedule::ConsolidatedUsage> usage);
  void set_buckets_policy(std::uint32_t uid, std::optional<std::string> zone,
                          std::optional<schedule::WeekStart> week_start);

  bool apply_extension(std::uint32_t uid, std::int64_t now, std::string_view grant_id, std::uint16_t minutes,
                       schedule::ExtensionTarget target);
  bool deduct_extension(std::uint32_t uid, std::int64_t now, std::string_view id, std::uint16_t minutes,
                        schedule::ExtensionTarget target);
  bool apply_bucket_extension(std::uint32_t uid, std::int64_t now, std::string_view grant_id,
                              std::uint16_t minutes, std::string_view bucket_id);

 private:
  ChildEnforcer* get(std::uint32_t uid);
  std::map<std::uint32_t, ChildEnforcer> children_;
};

}  // namespace tavrin::spine
