#include "tavrind/policy/enforcer_runtime.hpp"

#include <string>

namespace tavrind::policy::enforcer_runtime {

std::string managed_freeze_target(std::uint32_t uid) { return "user.slice/user-" + std::to_string(uid) + ".slice"; }

}  // namespace tavrind::policy::enforcer_runtime
