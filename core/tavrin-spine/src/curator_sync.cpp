/*
 * Reads the stored content clause (code 3), turns its curator entries into public keys, polls the
 * transport for those curators' lists and stores each as text under "<author hex>:<list id>" with
 * its creation time. Any missing step ends the pass quietly, and entries that are not valid hex
 * keys are dropped.
 */
#include "tavrin/spine/curator_sync.hpp"

#include "tavrin/content/clause.hpp"

namespace tavrin::spine::curator_sync {

void refresh_curator_lists(sys::SystemLayer& system, TransportFacade& transport) {
  constexpr std::uint16_t kContentCode = 3;
  auto rec = system.clause_store().get_clause(kContentCode);
  if (!rec || !*rec) return;
  auto content = content::GrantContent::from_text((*rec)->json);
  if (!content) return;
  std::vector<primitives::PubKey> keys;
  for (const auto& c : content->curators)
    if (auto k = primitives::PubKey::from_hex(c)) keys.push_back(*k);
  if (keys.empty()) return;
  for (const auto& fetched : transport.poll_curator_lists(keys, 0)) {
    std::string json;
    try {
      json = fetched.list.to_text();
    } catch (...) {
      continue;  // a list that cannot be written is skipped
    }
    (void)system.curator_store().put_list(fetched.author.to_hex() + ":" + fetched.list_id, fetched.created_at, json);
  }
}

}  // namespace tavrin::spine::curator_sync
