#pragma once
// The user-installed set that learning classification reads.

#include <span>

#include "tavrin/proto/status.hpp"
#include "tavrind/policy/focus.hpp"

namespace tavrind::runtime {

// None without an inventory; else the ids of the entries whose
// `userInstalled` is true.
policy::focus::UserInstalled user_installed_for_classify(bool inventory_present,
                                                 std::span<const tavrin::proto::AppRef> entries);

}  // namespace tavrind::runtime
