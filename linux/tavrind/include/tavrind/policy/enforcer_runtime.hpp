#pragma once
// Where the daemon's enforcement meets the machine's cgroups.

#include <cstdint>
#include <string>

namespace tavrind::policy::enforcer_runtime {

// The cgroup frozen for a child, relative to the freezer's cgroup root:
// "user.slice/user-<uid>.slice".
std::string managed_freeze_target(std::uint32_t uid);

}  // namespace tavrind::policy::enforcer_runtime
