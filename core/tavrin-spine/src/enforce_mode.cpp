/*
 * Converts enforce modes to and from words, taking the mode from the TAVRIN_ENFORCE variable. It
 * also writes observe-mode lines that say what enforcement would have done for each child
 * decision.
 */
#include "tavrin/spine/enforce_mode.hpp"

#include <cstdlib>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"

namespace tavrin::spine {

namespace text = primitives::text;

std::string_view enforce_mode_word(EnforceMode m) {
  switch (m) {
    case EnforceMode::Observe: return "Observe";
    case EnforceMode::FreezeOnly: return "FreezeOnly";
    case EnforceMode::Enforce: return "Enforce";
  }
  return "";
}

namespace enforce_mode {

EnforceMode from_env() {
  const char* raw = std::getenv("TAVRIN_ENFORCE");
  std::string_view value = raw ? std::string_view(raw) : std::string_view();
  // Unset and non-UTF-8 values both read as empty, which from_label turns into Enforce.
  if (!text::is_valid_utf8(value)) value = {};
  return from_label(value);
}

EnforceMode from_label(std::string_view label) {
  // Matching ignores surrounding space and case, so " Freeze-Only " gives FreezeOnly. Any other
  // word, the empty one included, gives Enforce.
  const std::string word = text::ascii_lower(text::trim(label));
  if (word == "observe") return EnforceMode::Observe;
  if (word == "freeze" || word == "freeze-only") return EnforceMode::FreezeOnly;
  return EnforceMode::Enforce;
}

std::string_view lock_label(schedule::LockReason r) {
  switch (r) {
    case schedule::LockReason::Schedule: return "Outside allowed hours";
    case schedule::LockReason::Budget: return "Time's up for today";
    case schedule::LockReason::Malformed: return "Locked";
    case schedule::LockReason::StandDown: return "That's it for today";
  }
  return "Locked";
}

std::vector<std::string> observe_lines(const std::vector<ChildDecision>& decisions, std::string_view passwd) {
  std::vector<std::string> lines;
  for (const auto& d : decisions) {
    bool freeze = false;
    const schedule::action::Lock* first_lock = nullptr;
    for (const auto& a : d.actions) {
      if (std::holds_alternative<schedule::action::Freeze>(a)) freeze = true;
      if (const auto* l = std::get_if<schedule::action::Lock>(&a); l && !first_lock) first_lock = l;
    }
    // A lock is reported only for an active, locked decision that carries a lock action, and only
    // the first lock's reason is shown.
    const bool lock = d.active && d.locked && first_lock;
    if (!freeze && !lock) continue;

    std::string parts;
    if (freeze) parts = "freeze";
    if (lock) {
      if (!parts.empty()) parts += " + ";
      parts += "lock: ";
      parts += lock_label(first_lock->reason);
    }
    // A uid missing from the passwd text is shown as "?". A line reads like "observe: WOULD
    // enforce uid 1001 (kid) — freeze + lock: Time's up for today [source=guardian]".
    const std::string name = local_limits::user_for_uid(passwd, d.uid).value_or("?");
    lines.push_back("observe: WOULD enforce uid " + std::to_string(d.uid) + " (" + name + ") — " + parts +
                    " [source=" + std::string(policy_source_label(d.source)) + "]");
  }
  return lines;
}

}  // namespace enforce_mode

}  // namespace tavrin::spine
