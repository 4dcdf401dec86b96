#pragma once
// The managed roster: which local users are managed children. It gates
// everything the daemon does to a user (freezing, locking, ending
// processes, notifications); a uid outside it is never touched, whatever
// limits file names it.
//
// A managed child is a member of "tavrin-managed" who is in none of the
// administrator groups, whose primary group is none of them, and whose uid
// lies in 1000..59999. Built from passwd and group texts the caller read;
// malformed lines and missing entries only leave names out.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrind::helpers::managed_guard {

inline constexpr std::string_view kManagedGroup = "tavrin-managed";
inline constexpr std::array<std::string_view, 6> kAdminGroups = {"sudo", "adm", "lpadmin", "wheel", "admin", "root"};
inline constexpr std::uint32_t kFirstManagedUid = 1000;
inline constexpr std::uint32_t kLastManagedUid = 59999;

class ManagedRoster {
 public:
  ManagedRoster() = default;
  static ManagedRoster from_system(std::string_view passwd, std::string_view group);

  bool is_lockable(std::uint32_t uid) const { return uids_.contains(uid); }
  // Ascending.
  std::vector<std::uint32_t> uids() const { return {uids_.begin(), uids_.end()}; }
  bool empty() const { return uids_.empty(); }

  friend bool operator==(const ManagedRoster&, const ManagedRoster&) = default;

 private:
  std::set<std::uint32_t> uids_;
};

// What the helpers that write limits or time for an account tell about it:
// a managed child; an account that is never managed, whatever groups it is
// in (an administrator, by membership or primary group, or a uid outside
// 1000..59999); or one that would be managed once in "tavrin-managed".
enum class Standing { Managed, NotInGroup, NeverManaged };
Standing standing_of(std::string_view passwd, std::string_view group, std::string_view user, std::uint32_t uid);

// "Add it with: sudo usermod -aG tavrin-managed {user} (or sudo adduser
// {user} tavrin-managed)."
std::string join_group_hint(std::string_view user);

// Whether the caller's uid is one of the roster's managed uids; false
// without a caller uid.
bool caller_is_managed_child(std::string_view passwd, std::string_view group, std::optional<std::uint32_t> caller);

}  // namespace tavrind::helpers::managed_guard

namespace tavrind {
using helpers::managed_guard::ManagedRoster;
}
