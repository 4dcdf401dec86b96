/*
 * Turns the stored content clause and the cached curator lists into a browser policy file and a
 * DNS filter plan, and falls back to a locked policy when that fails. reconcile evaluates the
 * clause and skips all work when the result equals the last policy applied; otherwise it
 * materializes the new one. Both hooks act only in Enforce mode: startup locks any configured
 * system first, and a full pass locks when reconcile fails.
 */
#include "tavrind/policy/web_content.hpp"

#include <exception>
#include <string>

#include "tavrin/primitives/json.hpp"
#include "tavrin/webpolicy/dns.hpp"
#include "tavrin/webpolicy/firefox.hpp"

namespace tavrind::policy::web_content {

namespace content = tavrin::content;

std::vector<content::CuratorList> cached_lists(tavrin::sys::SystemLayer& system) {
  std::vector<content::CuratorList> out;
  auto texts = system.curator_store().all_lists();
  // An unreadable store gives no lists, and a list that fails to parse is dropped.
  if (!texts) return out;
  for (const auto& t : *texts)
    if (auto list = content::CuratorList::from_text(t)) out.push_back(std::move(*list));
  return out;
}

bool WebContentEnforcer::is_configured(tavrin::sys::SystemLayer& system) {
  auto rec = system.clause_store().get_clause(kContentCode);
  // Configured means the store read succeeded and a clause is present.
  return rec && rec->has_value();
}

Outcome WebContentEnforcer::materialize(tavrin::sys::SystemLayer& system, const content::EffectiveWebPolicy& policy) {
  std::string browser, plan;
  try {
    browser = tavrin::primitives::json::dump(tavrin::webpolicy::firefox::render_firefox_policies(policy));
    plan = tavrin::webpolicy::dns::render_dns_filter(policy).to_text();
  } catch (const std::exception&) {
    return Outcome::Failed;
  }
  if (!system.web_policy().write_policies(browser)) return Outcome::Failed;
  // If the DNS plan fails after the browser policy was written, last_ is left unchanged, so the
  // next reconcile tries both again.
  if (!system.dns_plan().apply_plan(plan)) return Outcome::Failed;
  last_ = policy;
  return Outcome::Applied;
}

Outcome WebContentEnforcer::force_lock(tavrin::sys::SystemLayer& system) {
  return materialize(system, content::evaluate::locked_policy());
}

Reconcile WebContentEnforcer::reconcile(tavrin::sys::SystemLayer& system) {
  auto rec = system.clause_store().get_clause(kContentCode);
  if (!rec || !rec->has_value()) return Reconcile::NotConfigured;
  const auto lists = cached_lists(system);
  auto policy = content::evaluate::evaluate_content_json((*rec)->json, lists);
  // The comparison is with the last policy applied, not with what is on disk.
  if (last_ && *last_ == policy) return Reconcile::Unchanged;
  return materialize(system, policy) == Outcome::Applied ? Reconcile::Applied : Reconcile::Failed;
}

void WebContentEnforcer::on_startup(tavrin::sys::SystemLayer& system, tavrin::spine::EnforceMode mode) {
  if (mode != tavrin::spine::EnforceMode::Enforce) return;
  // After this lock, last_ holds the locked policy, so the first full pass applies the evaluated
  // policy unless the two are equal.
  if (is_configured(system)) (void)force_lock(system);
}

void WebContentEnforcer::on_full_pass(tavrin::sys::SystemLayer& system, tavrin::spine::EnforceMode mode) {
  if (mode != tavrin::spine::EnforceMode::Enforce) return;
  if (reconcile(system) == Reconcile::Failed) (void)force_lock(system);
}

}  // namespace tavrind::policy::web_content
