#include "tavrind/helpers/managed_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"

namespace tavrind {

namespace text = tavrin::primitives::text;
namespace local_limits = tavrin::spine::local_limits;

namespace helpers::managed_guard {

namespace {

// The numeric field `index` of the first line named `name`, when that line
// has it and it reads as a 32-bit number.
std::optional<std::uint32_t> numeric_field(std::string_view table, std::string_view name, std::size_t index) {
  auto fields = local_limits::line_fields(table, name);
  if (!fields || fields->size() <= index) return std::nullopt;
  return text::parse_u32((*fields)[index]);
}

std::string_view line_of(const std::map<std::string_view, std::string_view>& lines, std::string_view name) {
  auto it = lines.find(name);
  return it == lines.end() ? std::string_view{} : it->second;
}

// The administrator groups' members and gids, from the first line of each.
struct Admins {
  std::set<std::string, std::less<>> names;
  std::set<std::uint32_t> gids;

  explicit Admins(const std::map<std::string_view, std::string_view>& group_lines) {
    for (std::string_view g : kAdminGroups) {
      const auto line = line_of(group_lines, g);
      for (auto& m : local_limits::parse_group_members(line, g)) names.insert(std::move(m));
      if (auto gid = numeric_field(line, g, 2)) gids.insert(*gid);
    }
  }

  // Whether the account `name`, whose first passwd line is `passwd_line`,
  // can be managed at all, whatever groups it is in: none of the
  // administrator groups lists it or is its primary group, and `uid` lies
  // in the managed range.
  bool may_manage(std::string_view passwd_line, std::string_view name, std::optional<std::uint32_t> uid) const {
    if (names.contains(name)) return false;
    if (auto gid = numeric_field(passwd_line, name, 3); gid && gids.contains(*gid)) return false;
    return uid && *uid >= kFirstManagedUid && *uid <= kLastManagedUid;
  }
};

std::vector<std::string_view> groups_read() {
  std::vector<std::string_view> names(kAdminGroups.begin(), kAdminGroups.end());
  names.push_back(kManagedGroup);
  return names;
}

}  // namespace

ManagedRoster ManagedRoster::from_system(std::string_view passwd, std::string_view group) {
  // Each table read once; every lookup below is given the one line it would
  // find first in the whole table.
  const auto group_lines = local_limits::first_lines(group, groups_read());
  const Admins admins(group_lines);
  const auto members = local_limits::parse_group_members(line_of(group_lines, kManagedGroup), kManagedGroup);
  const auto passwd_lines =
      local_limits::first_lines(passwd, std::vector<std::string_view>(members.begin(), members.end()));
  ManagedRoster roster;
  for (const auto& name : members) {
    const auto line = line_of(passwd_lines, name);
    auto uid = local_limits::uid_for_user(line, name);
    if (admins.may_manage(line, name, uid)) roster.uids_.insert(*uid);
  }
  return roster;
}

}  // namespace helpers::managed_guard

namespace helpers::managed_guard {

Standing standing_of(std::string_view passwd, std::string_view group, std::string_view user, std::uint32_t uid) {
  if (ManagedRoster::from_system(passwd, group).is_lockable(uid)) return Standing::Managed;
  // An account that no group makes a child is told so before it is told to
  // join one.
  const auto line = local_limits::first_lines(passwd, {user});
  if (!Admins(local_limits::first_lines(group, groups_read())).may_manage(line_of(line, user), user, uid))
    return Standing::NeverManaged;
  const auto members = local_limits::parse_group_members(group, kManagedGroup);
  return std::find(members.begin(), members.end(), user) == members.end() ? Standing::NotInGroup
                                                                          : Standing::NeverManaged;
}

std::string join_group_hint(std::string_view user) {
  return fmt::format("Add it with: sudo usermod -aG {1} {0} (or sudo adduser {0} {1}).", user, kManagedGroup);
}

bool caller_is_managed_child(std::string_view passwd, std::string_view group, std::optional<std::uint32_t> caller) {
  return caller && ManagedRoster::from_system(passwd, group).is_lockable(*caller);
}

}  // namespace helpers::managed_guard

}  // namespace tavrind
