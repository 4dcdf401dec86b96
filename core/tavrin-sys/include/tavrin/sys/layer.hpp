#pragma once
// The system layer: the one value through which the daemon's logic reaches
// the machine's clock, its JSON stores and its effect adapters. Logic takes a SystemLayer& so it
// runs over RealSystem in production and over temporary roots or fakes in
// tests.
//
// Two RealSystem values over the same root do not exclude each other: each
// has its own store locks, and they meet only in the files, which are
// replaced whole.

#include <filesystem>

#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/consumed.hpp"
#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/persistence.hpp"

namespace tavrin::sys {

class SystemLayer {
 public:
  virtual ~SystemLayer() = default;
  virtual Clock& clock() = 0;
  virtual ClauseStore& clause_store() = 0;
  virtual ChildClauseStore& child_clause_store() = 0;
  virtual CuratorListStore& curator_store() = 0;
  virtual ConsumedIdStore& consumed_store() = 0;
  virtual PendingStore& pending_store() = 0;
  virtual PairingStore& pairing_store() = 0;
  virtual UsageStore& usage_store() = 0;
  virtual ExtensionStore& extension_store() = 0;
  virtual effects::ApprovedExecStore& approved_store() = 0;
  virtual effects::CgroupFreezer& freezer() = 0;
  virtual effects::WebPolicyOps& web_policy() = 0;
  virtual effects::DnsFilterOps& dns_plan() = 0;
  virtual effects::VtControl& vt_control() = 0;
};

class RealSystem : public SystemLayer {
 public:
  // The machine's own paths: stores over "/var/lib/tavrin", the freezer over
  // "/sys/fs/cgroup", the browser policy in "/etc/firefox/policies" made
  // immutable, the consoles "/dev/console" and "/dev/tty0". Creates no file
  // and starts no program.
  RealSystem() : RealSystem(effects::EffectPaths{}, /*immutable=*/true) {}
  // Stores over another state root and every effect path under it, with no
  // immutable files (tests).
  explicit RealSystem(const std::filesystem::path& state_root);
  // Every path given.
  RealSystem(const effects::EffectPaths& paths, bool immutable);
  RealSystem(const RealSystem&) = delete;
  RealSystem& operator=(const RealSystem&) = delete;

  const std::filesystem::path& state_root() const { return state_root_; }

  Clock& clock() override { return clock_; }
  ClauseStore& clause_store() override { return clauses_; }
  ChildClauseStore& child_clause_store() override { return child_clauses_; }
  CuratorListStore& curator_store() override { return curator_; }
  ConsumedIdStore& consumed_store() override { return consumed_; }
  PendingStore& pending_store() override { return pending_; }
  PairingStore& pairing_store() override { return pairing_; }
  UsageStore& usage_store() override { return usage_; }
  ExtensionStore& extension_store() override { return extension_; }
  effects::ApprovedExecStore& approved_store() override { return approved_; }
  effects::CgroupFreezer& freezer() override { return freezer_; }
  effects::WebPolicyOps& web_policy() override { return web_policy_; }
  effects::DnsFilterOps& dns_plan() override { return dns_plan_; }
  effects::VtControl& vt_control() override { return vt_; }

  // The concrete components, for callers that need more than the port.
  RealClock& real_clock() { return clock_; }
  RealClauseStore& real_clause_store() { return clauses_; }
  RealChildClauseStore& real_child_clause_store() { return child_clauses_; }
  RealCuratorListStore& real_curator_store() { return curator_; }
  RealConsumedIdStore& real_consumed_store() { return consumed_; }
  RealPendingStore& real_pending_store() { return pending_; }
  RealPairingStore& real_pairing_store() { return pairing_; }
  RealUsageStore& real_usage_store() { return usage_; }
  RealExtensionStore& real_extension_store() { return extension_; }

 private:
  std::filesystem::path state_root_;
  RealClock clock_;
  RealClauseStore clauses_;
  RealChildClauseStore child_clauses_;
  RealCuratorListStore curator_;
  RealConsumedIdStore consumed_;
  RealPendingStore pending_;
  RealPairingStore pairing_;
  RealUsageStore usage_;
  RealExtensionStore extension_;
  effects::RealApprovedExecStore approved_;
  effects::RealCgroupFreezer freezer_;
  effects::RealWebPolicyOps web_policy_;
  effects::RealDnsFilterOps dns_plan_;
  effects::RealVtControl vt_;
};

}  // namespace tavrin::sys
