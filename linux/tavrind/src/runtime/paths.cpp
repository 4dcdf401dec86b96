#include "tavrind/runtime/paths.hpp"

#include <cstdlib>
#include <optional>

#include "tavrin/primitives/text.hpp"

namespace tavrind::runtime {

namespace {

fs::path rebase(const fs::path& root, const fs::path& p) { return root / p.relative_path(); }

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !tavrin::primitives::text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

// A directory variable: an empty value counts as unset, as the modules and
// the helper programs that read the same variable take it.
std::optional<std::string> env_dir(const char* name) {
  auto v = env_text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

tavrin::sys::effects::EffectPaths Paths::effect_paths() const {
  tavrin::sys::effects::EffectPaths e;
  e.cgroup_root = cgroup_root;
  e.consoles = consoles;
  e.firefox_policies = firefox_policies;
  e.state_dir = state_root;
  return e;
}

Paths Paths::under(const fs::path& root) {
  Paths p;
  for (fs::path* f : {&p.passwd, &p.group, &p.timezone, &p.proc, &p.tty0_active, &p.cgroup_root, &p.urandom,
                      &p.state_root, &p.limits_dir, &p.firefox_policies, &p.run_dir, &p.state_dir, &p.adjust_dir,
                      &p.pause_flag, &p.apps_dir, &p.flatpak_apps_dir, &p.lock_bin})
    *f = rebase(root, *f);
  for (auto* list : {&p.consoles, &p.program_dirs})
    for (auto& f : *list) f = rebase(root, f);
  // The random source stays the kernel's: a scratch root has none.
  p.urandom = "/dev/urandom";
  return p;
}

Paths Paths::from_env() {
  Paths p;
  if (auto v = env_dir("TAVRIN_STATE_DIR")) p.state_dir = *v;
  if (auto v = env_dir("TAVRIN_ADJUST_DIR")) p.adjust_dir = *v;
  if (auto v = env_text("TAVRIN_PAUSE_FLAG")) p.pause_flag = *v;
  if (auto v = env_text("TAVRIN_LOCK_BIN")) p.lock_bin = *v;
  return p;
}

}  // namespace tavrind::runtime
