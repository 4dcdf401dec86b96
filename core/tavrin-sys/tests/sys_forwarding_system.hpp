#pragma once
// A system layer that hands every port to an inner one. A test derives from
// it and overrides only what it changes: the clock it drives, a store it
// records, or the port it wants to fail. The inner layer lives as long as
// this one.

#include <memory>
#include <utility>

#include "tavrin/sys/layer.hpp"

namespace tavrin::sys::testing {

class ForwardingSystem : public SystemLayer {
 public:
  explicit ForwardingSystem(std::unique_ptr<SystemLayer> inner) : inner_(std::move(inner)) {}
  ForwardingSystem(const ForwardingSystem&) = delete;
  ForwardingSystem& operator=(const ForwardingSystem&) = delete;

  Clock& clock() override { return inner_->clock(); }
  ClauseStore& clause_store() override { return inner_->clause_store(); }
  ChildClauseStore& child_clause_store() override { return inner_->child_clause_store(); }
  CuratorListStore& curator_store() override { return inner_->curator_store(); }
  ConsumedIdStore& consumed_store() override { return inner_->consumed_store(); }
  PendingStore& pending_store() override { return inner_->pending_store(); }
  PairingStore& pairing_store() override { return inner_->pairing_store(); }
  UsageStore& usage_store() override { return inner_->usage_store(); }
  ExtensionStore& extension_store() override { return inner_->extension_store(); }
  effects::ApprovedExecStore& approved_store() override { return inner_->approved_store(); }
  effects::CgroupFreezer& freezer() override { return inner_->freezer(); }
  effects::WebPolicyOps& web_policy() override { return inner_->web_policy(); }
  effects::DnsFilterOps& dns_plan() override { return inner_->dns_plan(); }
  effects::VtControl& vt_control() override { return inner_->vt_control(); }

 protected:
  // The layer given at construction, for a test that reaches past the ports.
  SystemLayer& inner() { return *inner_; }

 private:
  std::unique_ptr<SystemLayer> inner_;
};

}  // namespace tavrin::sys::testing
