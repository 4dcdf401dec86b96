/*
 * Gives the audit tags, the status payload sent to the guardian and the device code's text forms.
 * build_status copies a pass's remaining-time breakdown into a version 1 status payload, clamping
 * negative counts to zero and mapping the schedule enums onto their protocol twins. The
 * device_code helpers go from the machine secret to a 64-digit hex code, read such a code back as
 * typed by a person, and split it into groups for display.
 */
#include "tavrin/spine/audit.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::spine {

std::string_view audit_outcome_word(AuditOutcome o) { return primitives::json::word_of(o); }

// Two tags in a fixed order: the outcome word, then the operation's wire name.
primitives::Tags AuditRecord::tags() const {
  return {{"outcome", std::string(audit_outcome_word(outcome))}, {"op", std::string(proto::op::wire(op))}};
}

namespace status_emit {

namespace {

// Clamps at zero: -30 becomes 0, 45 stays 45.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

proto::StatusLockReason status_reason(schedule::LockReason r) {
  switch (r) {
    case schedule::LockReason::Schedule: return proto::StatusLockReason::Schedule;
    case schedule::LockReason::Budget: return proto::StatusLockReason::Budget;
    case schedule::LockReason::Malformed: return proto::StatusLockReason::Malformed;
    case schedule::LockReason::StandDown: return proto::StatusLockReason::StandDown;
  }
  // Reached only for a value outside the listed enumerators, which is reported as a schedule lock.
  return proto::StatusLockReason::Schedule;
}

proto::StatusSource status_source(PolicySource s) {
  switch (s) {
    case PolicySource::Guardian: return proto::StatusSource::Guardian;
    case PolicySource::DeviceOnly: return proto::StatusSource::DeviceOnly;
    case PolicySource::Unconstrained: return proto::StatusSource::Unconstrained;
  }
  return proto::StatusSource::Unconstrained;
}

}  // namespace

// A negative remaining count is reported as 0 seconds, and lock_reason stays unset when the
// breakdown carries no reason.
proto::StatusPayload build_status(const primitives::PubKey& subject, const primitives::PubKey& machine,
                                  std::uint64_t ts, const schedule::Remaining& remaining,
                                  std::uint64_t used_today_secs, std::optional<std::uint64_t> used_week_secs,
                                  std::string day_key, std::optional<std::string> week_key, PolicySource source) {
  proto::StatusPayload p;
  p.v = 1;
  p.subject = subject;
  p.machine = machine;
  p.ts = ts;
  p.day_key = std::move(day_key);
  p.week_key = std::move(week_key);
  p.used_today_secs = used_today_secs;
  p.used_week_secs = used_week_secs;
  p.window_left_secs = non_negative(remaining.schedule_left_secs);
  p.quota_left_secs = non_negative(remaining.budget_left_secs);
  p.effective_secs = non_negative(remaining.effective_secs);
  p.locked = remaining.locked;
  if (remaining.reason) p.lock_reason = status_reason(*remaining.reason);
  p.source = status_source(source);
  return p;
}

}  // namespace status_emit

namespace device_code {

// The code is the hex form of the x-only public key derived from the secret; none when that key
// cannot be derived.
std::optional<std::string> device_pairing_code(const crypto::Bytes32& machine_secret) {
  auto pk = crypto::xonly_pubkey(machine_secret);
  if (!pk) return std::nullopt;
  return primitives::ids::to_hex(*pk);
}

// Surrounding whitespace is ignored, but the rest must be exactly 64 hex digits of either case;
// the result is lower-cased, so "AB…" and "ab…" read the same.
std::optional<std::string> parse_device_pub(std::string_view text) {
  const auto code = primitives::text::trim(text);
  if (code.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : code) {
    if (!primitives::text::is_ascii_hexdigit(c)) return std::nullopt;
    out.push_back(c);
  }
  return primitives::text::ascii_lower(out);
}

// Eight characters per group, separated by single spaces: a 64-digit code gives 8 groups and 71
// characters, and a length that is not a multiple of 8 ends in a shorter group.
std::string grouped_for_display(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); i += 8) {
    if (i) out.push_back(' ');
    out.append(code.substr(i, 8));
  }
  return out;
}

}  // namespace device_code

}  // namespace tavrin::spine
