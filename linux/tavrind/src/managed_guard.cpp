/*
 * Decides which accounts may be locked. ManagedRoster::from_system reads the group and passwd
 * texts once. It gathers the members and gids of the admin groups, then keeps the uids of
 * managed-group members who are not admin-group members, whose primary gid is not an admin gid,
 * and whose uid lies in the managed range. standing_of and caller_is_managed_child build a fresh
 * roster on each call. standing_of also tells a user outside the group from one who is in it but
 * never managed. A uid is also mapped to its user slice path.
 */
#include "tavrind/managed_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrind/enforcer_runtime.hpp"

namespace tavrind {

namespace text = tavrin::primitives::text;
namespace local_limits = tavrin::spine::local_limits;

namespace managed_guard {

namespace {

// The numeric field `index` of the first line named `name`, when that line
// has it and it reads as a 32-bit number.
std::optional<std::uint32_t> numeric_field(std::string_view table, std::string_view name, std::size_t index) {
  // Field 0 is the name. The callers ask for index 2, the gid of a group line, and index 3, the
  // primary gid of a passwd line.
  auto fields = local_limits::line_fields(table, name);
  if (!fields || fields->size() <= index) return std::nullopt;
  return text::parse_u32((*fields)[index]);
}

}  // namespace

ManagedRoster ManagedRoster::from_system(std::string_view passwd, std::string_view group) {
  // Each table read once; every lookup below is given the one line it would
  // find first in the whole table.
  std::vector<std::string_view> group_names(kAdminGroups.begin(), kAdminGroups.end());
  group_names.push_back(kManagedGroup);
  // first_lines maps each wanted name to the first line naming it, so a later duplicate line never
  // counts.
  const auto group_lines = local_limits::first_lines(group, group_names);
  auto line_of = [](const auto& lines, std::string_view name) {
    auto it = lines.find(name);
    // A name with no line gives an empty view, on which the parsing and numeric_field then find
    // nothing.
    return it == lines.end() ? std::string_view{} : it->second;
  };

  std::set<std::string> admin_names;
  std::set<std::uint32_t> admin_gids;
  for (std::string_view g : kAdminGroups) {
    const auto line = line_of(group_lines, g);
    for (auto& m : local_limits::parse_group_members(line, g)) admin_names.insert(std::move(m));
    if (auto gid = numeric_field(line, g, 2)) admin_gids.insert(*gid);
  }

  const auto members = local_limits::parse_group_members(line_of(group_lines, kManagedGroup), kManagedGroup);
  const auto passwd_lines =
      local_limits::first_lines(passwd, std::vector<std::string_view>(members.begin(), members.end()));
  ManagedRoster roster;
  for (const auto& name : members) {
    // An admin-group member is skipped even if they are also in the managed group.
    if (admin_names.contains(name)) continue;
    const auto line = line_of(passwd_lines, name);
    // An account whose primary group is one of the admin groups is skipped too.
    if (auto gid = numeric_field(line, name, 3); gid && admin_gids.contains(*gid)) continue;
    auto uid = local_limits::uid_for_user(line, name);
    // The range check is inclusive at both ends; an unreadable uid adds nothing.
    if (uid && *uid >= kFirstManagedUid && *uid <= kLastManagedUid) roster.uids_.insert(*uid);
  }
  return roster;
}

}  // namespace managed_guard

namespace enforcer_runtime {

// For example, uid 1001 gives "user.slice/user-1001.slice".
std::string managed_freeze_target(std::uint32_t uid) { return "user.slice/user-" + std::to_string(uid) + ".slice"; }

}  // namespace enforcer_runtime

namespace managed_guard {

Standing standing_of(std::string_view passwd, std::string_view group, std::string_view user, std::uint32_t uid) {
  if (ManagedRoster::from_system(passwd, group).is_lockable(uid)) return Standing::Managed;
  // Here the members come from the whole group text. A listed user who is not lockable is
  // NeverManaged, and an unlisted one is NotInGroup.
  const auto members = local_limits::parse_group_members(group, kManagedGroup);
  return std::find(members.begin(), members.end(), user) == members.end() ? Standing::NotInGroup
                                                                          : Standing::NeverManaged;
}

std::string join_group_hint(std::string_view user) {
  // {1} is the group and {0} the user, so each appears in both suggested commands.
  return fmt::format("Add it with: sudo usermod -aG {1} {0} (or sudo adduser {0} {1}).", user, kManagedGroup);
}

bool caller_is_managed_child(std::string_view passwd, std::string_view group, std::optional<std::uint32_t> caller) {
  // With no caller uid, the answer is false without reading the roster.
  return caller && ManagedRoster::from_system(passwd, group).is_lockable(*caller);
}

}  // namespace managed_guard

}  // namespace tavrind
