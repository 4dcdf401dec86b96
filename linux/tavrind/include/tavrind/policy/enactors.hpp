#pragma once
// The daemon's enactors for "exec.allow" (a program file from the child's
// home becomes an approved, trusted, launchable copy) and "install.flatpak"
// (an app installed system-wide from flathub).
//
// Both keep no state between calls and take no locks; their ports run
// files and programs to completion on the calling thread, so a long install
// holds up the broker's poll that awaits it.

#include <memory>

#include "tavrin/spine/enactor.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/effects.hpp"

namespace tavrind::policy::enactors {

// The file is read only from the path the bus service bound to the request
// (EnactContext::source_path), never from the grant, and only a copy whose
// bytes hash to the granted "sha256" is trusted. A hash already approved is
// not copied again: trust and launcher are re-asserted.
class ExecAllowEnactor final : public tavrin::spine::Enactor {
 public:
  ExecAllowEnactor(std::unique_ptr<tavrin::sys::effects::ApprovedExecStore> store,
                   std::unique_ptr<tavrin::sys::effects::TrustDb> trust)
      : store_(std::move(store)), trust_(std::move(trust)) {}

  tavrin::proto::OpType op() const override { return tavrin::proto::OpType::ExecAllow; }
  // "approved" or "re-asserted"; terminal for the grant's own faults
  // ("hash mismatch", "invalid display name", "source missing"), transient
  // for the system's.
  tavrin::spine::EnactResult enact(const tavrin::verify::VerifiedGrant& grant,
                                   const tavrin::spine::EnactContext& ctx) override;

 private:
  std::unique_ptr<tavrin::sys::effects::ApprovedExecStore> store_;
  std::unique_ptr<tavrin::sys::effects::TrustDb> trust_;
};

// A ref that does not parse runs nothing. The installed check uses the
// ref's application id, since that is what the installed list names.
class InstallFlatpakEnactor final : public tavrin::spine::Enactor {
 public:
  explicit InstallFlatpakEnactor(std::unique_ptr<tavrin::sys::effects::FlatpakOps> flatpak)
      : flatpak_(std::move(flatpak)) {}

  tavrin::proto::OpType op() const override { return tavrin::proto::OpType::InstallFlatpak; }
  // "already installed" or "installed {ref}"; terminal "invalid flatpak
  // ref"; system failures transient.
  tavrin::spine::EnactResult enact(const tavrin::verify::VerifiedGrant& grant,
                                   const tavrin::spine::EnactContext& ctx) override;

 private:
  std::unique_ptr<tavrin::sys::effects::FlatpakOps> flatpak_;
};

}  // namespace tavrind::policy::enactors
