#pragma once
// A system layer that hands every port to an inner one. A test derives from
// it and overrides only what it changes: the clock it drives, or the port it
// wants to fail. The inner layer lives as long as this one.

#include <memory>
#include <utility>

#include "tavrin/sys/layer.hpp"

namespace tavrind::testing {

class ForwardingSystem : public tavrin::sys::SystemLayer {
 public:
  explicit ForwardingSystem(std::unique_ptr<tavrin::sys::SystemLayer> inner) : inner_(std::move(inner)) {}
  ForwardingSystem(const ForwardingSystem&) = delete;
  ForwardingSystem& operator=(const ForwardingSystem&) = delete;

  tavrin::sys::Clock& clock() override { return inner_->clock(); }
  tavrin::sys::ClauseStore& clause_store() override { return inner_->clause_store(); }
  tavrin::sys::ChildClauseStore& child_clause_store() override { return inner_->child_clause_store(); }
  tavrin::sys::CuratorListStore& curator_store() override { return inner_->curator_store(); }
  tavrin::sys::ConsumedIdStore& consumed_store() override { return inner_->consumed_store(); }
  tavrin::sys::PendingStore& pending_store() override { return inner_->pending_store(); }
  tavrin::sys::PairingStore& pairing_store() override { return inner_->pairing_store(); }
  tavrin::sys::UsageStore& usage_store() override { return inner_->usage_store(); }
  tavrin::sys::ExtensionStore& extension_store() override { return inner_->extension_store(); }
  tavrin::sys::effects::ApprovedExecStore& approved_store() override { return inner_->approved_store(); }
  tavrin::sys::effects::CgroupFreezer& freezer() override { return inner_->freezer(); }
  tavrin::sys::effects::WebPolicyOps& web_policy() override { return inner_->web_policy(); }
  tavrin::sys::effects::DnsFilterOps& dns_plan() override { return inner_->dns_plan(); }
  tavrin::sys::effects::VtControl& vt_control() override { return inner_->vt_control(); }

 private:
  std::unique_ptr<tavrin::sys::SystemLayer> inner_;
};

}  // namespace tavrind::testing
