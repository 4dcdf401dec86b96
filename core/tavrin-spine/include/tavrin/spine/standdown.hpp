#pragma once
// A guardian's stand-down: finish up now, with a short grace. The grace is
// counted from the first pass that saw the clause in force; that start is
// kept in the child's store so that a restart does not renew the grace.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavrin/sys/persistence.hpp"

namespace tavrin::spine::standdown {

// Longest span from issue to expiry of a stand-down that is honoured.
inline constexpr std::uint64_t kMaxSpanSecs = 129600;

// The grace seconds left now, or none when no stand-down is in force.
// Records the start on the first pass that sees a clause.
std::optional<std::uint64_t> stand_down_now(sys::ChildClauseStore& store, std::string_view subject,
                                            std::uint64_t now);

}  // namespace tavrin::spine::standdown
