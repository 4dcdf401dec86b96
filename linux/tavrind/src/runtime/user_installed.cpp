/*
 * Builds the set of package ids flagged as user-installed, or no set at all when no inventory is
 * present, so missing data stays distinct from an empty set.
 */
#include "tavrind/runtime/user_installed.hpp"

namespace tavrind::runtime {

policy::focus::UserInstalled user_installed_for_classify(bool inventory_present,
                                                 std::span<const tavrin::proto::AppRef> entries) {
  if (!inventory_present) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& e : entries)
    if (e.user_installed == true) ids.insert(e.pkg);
  return ids;
}

}  // namespace tavrind::runtime
