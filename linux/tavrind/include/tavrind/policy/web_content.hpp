#pragma once
// Web-content enforcement: the guardian's content clause, evaluated against
// the stored curator lists, written as the browser's enterprise policy and
// the DNS filter's plan. When writing fails the caller falls back to the
// locked-down policy, which blocks all browsing.
//
// Only the main loop (and start-up before it) calls these, one at a time,
// so the remembered policy needs no lock. Nothing here prints.

#include <cstdint>
#include <optional>
#include <vector>

#include "tavrin/content/curator.hpp"
#include "tavrin/content/evaluate.hpp"
#include "tavrin/spine/enforce_mode.hpp"
#include "tavrin/sys/layer.hpp"

namespace tavrind::policy::web_content {

// The device clause store's code of the content clause.
inline constexpr std::uint16_t kContentCode = 3;

enum class Outcome { Applied, Failed };
enum class Reconcile { NotConfigured, Unchanged, Applied, Failed };

// Every stored curator list that parses, in the store's order.
std::vector<tavrin::content::CuratorList> cached_lists(tavrin::sys::SystemLayer& system);

class WebContentEnforcer {
 public:
  // A content clause is stored (a store that cannot be read: false).
  static bool is_configured(tavrin::sys::SystemLayer& system);

  // Writes the browser policy, then the DNS plan; remembers the policy only
  // when both were written. A failed browser write skips the DNS plan.
  Outcome materialize(tavrin::sys::SystemLayer& system, const tavrin::content::EffectiveWebPolicy& policy);
  // materialize with the locked-down policy.
  Outcome force_lock(tavrin::sys::SystemLayer& system);
  // Evaluates the stored clause; writes only when the policy differs from
  // the one last written.
  Reconcile reconcile(tavrin::sys::SystemLayer& system);

  // Start-up, Enforce only: the locked-down documents when a clause is
  // stored, before anything else is enforced.
  void on_startup(tavrin::sys::SystemLayer& system, tavrin::spine::EnforceMode mode);
  // A full pass, Enforce only: reconcile, and the locked-down documents at
  // once when that failed.
  void on_full_pass(tavrin::sys::SystemLayer& system, tavrin::spine::EnforceMode mode);

  const std::optional<tavrin::content::EffectiveWebPolicy>& last_written() const { return last_; }

 private:
  std::optional<tavrin::content::EffectiveWebPolicy> last_;
};

}  // namespace tavrind::policy::web_content
