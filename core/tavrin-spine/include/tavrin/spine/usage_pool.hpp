#pragma once
// The child's usage on its other devices, from the last usage sync stored
// for it.

#include <optional>
#include <string_view>

#include "tavrin/schedule/budget.hpp"
#include "tavrin/sys/persistence.hpp"

namespace tavrin::spine::usage_pool {

// None when nothing is stored, the store fails or the message does not read.
std::optional<schedule::ConsolidatedUsage> load_consolidated(sys::ChildClauseStore& store,
                                                             std::string_view subject);

}  // namespace tavrin::spine::usage_pool
