#pragma once
// The daemon's mode, chosen once at start-up: report only, freeze without
// the lock panel, or enforce fully; and the report lines of the first.

#include <string>
#include <string_view>
#include <vector>

#include "tavrin/spine/multi_child.hpp"

namespace tavrin::spine {

enum class EnforceMode { Observe, FreezeOnly, Enforce };

// "Observe", "FreezeOnly", "Enforce"
std::string_view enforce_mode_word(EnforceMode m);

namespace enforce_mode {

// From TAVRIN_ENFORCE; unset or not UTF-8 counts as the empty text.
EnforceMode from_env();
// "observe" -> Observe; "freeze" / "freeze-only" -> FreezeOnly; anything
// else -> Enforce (trimmed, ASCII letters lower-cased first).
EnforceMode from_label(std::string_view label);

// The panel title of a lock reason as the report lines name it.
std::string_view lock_label(schedule::LockReason r);

// One "observe: WOULD enforce ..." line per decision that would freeze or
// lock; names come from the passwd text ("?" when the uid has none).
std::vector<std::string> observe_lines(const std::vector<ChildDecision>& decisions, std::string_view passwd);

}  // namespace enforce_mode

}  // namespace tavrin::spine
