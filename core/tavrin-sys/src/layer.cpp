/*
 * Builds the RealSystem aggregate of record stores and effect controls. The single-path
 * constructor lays out the default effect paths under the state root, sets state_dir to that root
 * itself, and delegates with immutable off. The second constructor gives state_dir to every record
 * store; only the approved store and web policy receive the immutable flag.
 */
#include "tavrin/sys/layer.hpp"

namespace tavrin::sys {

namespace {
effects::EffectPaths paths_under(const std::filesystem::path& state_root) {
  auto p = effects::EffectPaths::under(state_root);
  p.state_dir = state_root;
  return p;
}
}  // namespace

RealSystem::RealSystem(const std::filesystem::path& state_root)
    : RealSystem(paths_under(state_root), /*immutable=*/false) {}

RealSystem::RealSystem(const effects::EffectPaths& paths, bool immutable)
    : state_root_(paths.state_dir),
      clauses_(paths.state_dir),
      child_clauses_(paths.state_dir),
      curator_(paths.state_dir),
      consumed_(paths.state_dir),
      pending_(paths.state_dir),
      pairing_(paths.state_dir),
      usage_(paths.state_dir),
      extension_(paths.state_dir),
      approved_(paths.state_dir, immutable),
      freezer_(paths.cgroup_root),
      web_policy_(paths.firefox_policies, immutable),
      dns_plan_(paths.dns_dir()),
      vt_(paths.consoles, &effects::RealVtControl::kernel_ioctl) {}

}  // namespace tavrin::sys
