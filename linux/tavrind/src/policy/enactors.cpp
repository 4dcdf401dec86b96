#include "tavrind/policy/enactors.hpp"

#include "tavrin/proto/flatpak_ref.hpp"
#include "tavrin/proto/params.hpp"

namespace tavrind::policy::enactors {

using tavrin::spine::EnactError;
using tavrin::spine::EnactResult;
using tavrin::sys::SysError;

namespace {

template <class P>
const P* allowed_params(const tavrin::verify::VerifiedGrant& grant) {
  if (!grant.outcome.is_allow()) return nullptr;
  return grant.outcome.params->get<P>();
}

std::unexpected<EnactError> transient(const SysError& e) { return std::unexpected(EnactError::transient(e.to_string())); }

// The store's verdicts on the grant itself end the request; everything else
// is the machine's trouble and may pass on a later attempt.
std::unexpected<EnactError> admit_failure(const SysError& e) {
  switch (e.kind()) {
    case SysError::Kind::Conflict:
    case SysError::Kind::Unsupported: return std::unexpected(EnactError::terminal(e.message()));
    case SysError::Kind::NotFound: return std::unexpected(EnactError::terminal("source missing"));
    default: return transient(e);
  }
}

}  // namespace

EnactResult ExecAllowEnactor::enact(const tavrin::verify::VerifiedGrant& grant,
                                    const tavrin::spine::EnactContext& ctx) {
  const auto* p = allowed_params<tavrin::proto::ExecAllowParams>(grant);
  if (!p) return std::unexpected(EnactError::terminal("not an exec.allow allow"));
  if (!ctx.source_path) return std::unexpected(EnactError::terminal("no source path bound to reqId"));
  const std::string hash = p->sha256.to_hex();

  auto known = store_->contains(hash);
  if (!known) return transient(known.error());
  if (!*known) {
    tavrin::sys::effects::AdmitMeta meta{p->name, p->origin, p->size};
    if (auto ok = store_->admit(*ctx.source_path, hash, meta); !ok) return admit_failure(ok.error());
  }
  if (auto ok = trust_->trust_hash(hash); !ok)
    return std::unexpected(EnactError::transient("trust failed: " + ok.error().to_string()));
  if (auto ok = store_->launcher(hash, p->name); !ok) return transient(ok.error());
  return std::string(*known ? "re-asserted" : "approved");
}

EnactResult InstallFlatpakEnactor::enact(const tavrin::verify::VerifiedGrant& grant,
                                         const tavrin::spine::EnactContext&) {
  const auto* p = allowed_params<tavrin::proto::InstallFlatpakParams>(grant);
  if (!p) return std::unexpected(EnactError::terminal("not an install.flatpak allow"));
  auto ref = tavrin::proto::FlatpakRef::parse(p->ref);
  if (!ref) return std::unexpected(EnactError::terminal("invalid flatpak ref"));

  auto installed = flatpak_->is_installed_system(ref->id());
  if (!installed) return transient(installed.error());
  if (*installed) return std::string("already installed");
  if (auto ok = flatpak_->install_system(ref->text()); !ok) return transient(ok.error());
  return "installed " + ref->text();
}

}  // namespace tavrind::policy::enactors
