#pragma once
// The enactors of "time.extend" and "app.open".

#include <memory>

#include "tavrin/spine/enactor.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"

namespace tavrin::spine {

// Records an allowed extension once per request in the device-wide ledger
// and queues it for the main loop.
class TimeExtendEnactor final : public Enactor {
 public:
  explicit TimeExtendEnactor(SharedEnforcerRuntime enforcer) : enforcer_(std::move(enforcer)) {}
  // Gives the enactor the inbox shared with the main loop (replacing any).
  TimeExtendEnactor& with_inbox(std::shared_ptr<ExtensionInbox> inbox) {
    inbox_ = std::move(inbox);
    return *this;
  }

  proto::OpType op() const override { return proto::OpType::TimeExtend; }
  EnactResult enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) override;

 private:
  SharedEnforcerRuntime enforcer_;
  std::shared_ptr<ExtensionInbox> inbox_;
};

// The permission of an allowed "app.open" arrives with the apps clause: this
// enactor only acknowledges the grant.
class AppOpenEnactor final : public Enactor {
 public:
  proto::OpType op() const override { return proto::OpType::AppOpen; }
  EnactResult enact(const verify::VerifiedGrant& grant, const EnactContext& ctx) override;
};

}  // namespace tavrin::spine
