/*
 * Works out whether a stand-down clause for a subject is in force and how many seconds of its
 * grace remain. The grace for a stand-down is counted from the first pass that saw its id. That
 * start is kept in the store as a second child clause under sys::kStandDownStartCode and read back
 * on later passes. A start saved for another id is not reused, so each new id begins a fresh
 * grace.
 */
#include "tavrin/spine/standdown.hpp"

#include <algorithm>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/sat.hpp"
#include "tavrin/proto/clause.hpp"

namespace tavrin::spine::standdown {

namespace json = primitives::json;

namespace {

// Child-clause code that the stand-down clause itself is read under, apart from the code that
// holds its recorded start.
constexpr std::uint16_t kStandDownCode = 13;

// The recorded start of the stand-down `id`, when the record is one.
std::optional<std::uint64_t> recorded_start(sys::ChildClauseStore& store, std::string_view subject,
                                            std::string_view id) {
  auto rec = store.get_child_clause(subject, sys::kStandDownStartCode);
  if (!rec || !*rec) return std::nullopt;
  auto v = json::parse_value((*rec)->json);
  if (!v || !v->is_object()) return std::nullopt;
  auto rid = v->find("id");
  // A start recorded for a different id is ignored, so a replaced stand-down does not inherit the
  // old one's elapsed time.
  if (rid == v->end() || !rid->is_string() || rid->get_ref<const std::string&>() != id) return std::nullopt;
  auto started = v->find("startedAt");
  // A missing, signed or fractional startedAt counts as no record, and the caller then writes a
  // fresh start.
  if (started == v->end() || !started->is_number_unsigned()) return std::nullopt;
  return started->get<std::uint64_t>();
}

// Writes {"id","startedAt"} as the start record for `id`.
void record_start(sys::ChildClauseStore& store, std::string_view subject, std::string_view id,
                  std::uint64_t now) {
  const std::string text =
      json::dump(json::ObjectWriter().field("id", std::string(id)).field("startedAt", now).take());
  // The issued time is at least 1 and, when a start record already exists, one past the highest
  // issued time: with a stored highest of 500 and now 100, issued becomes 501.
  std::uint64_t issued = std::max<std::uint64_t>(now, 1);
  if (auto h = store.highest_issued_at(subject, sys::kStandDownStartCode); h && *h)
    issued = std::max(now, primitives::sat::add(**h, std::uint64_t{1}));
  // A failed write only means the grace starts again on the next pass.
  (void)store.put_child_clause(subject, sys::kStandDownStartCode, issued, text);
}

}  // namespace

// Returns nullopt when no stand-down is in force, otherwise the grace seconds left, where 0 means
// the grace is used up.
std::optional<std::uint64_t> stand_down_now(sys::ChildClauseStore& store, std::string_view subject,
                                            std::uint64_t now) {
  auto rec = store.get_child_clause(subject, kStandDownCode);
  if (!rec || !*rec) return std::nullopt;
  auto body = json::from_text<proto::StandDownBody>((*rec)->json);
  if (!body) return std::nullopt;

  // A clause counts only at version 1, with an id, not yet expired, issued before it expires and
  // spanning at most kMaxSpanSecs.
  const bool in_force = body->v == 1 && !body->id.empty() && now < body->expires_at &&
                        body->issued_at < body->expires_at && body->expires_at - body->issued_at <= kMaxSpanSecs;
  if (!in_force) return std::nullopt;

  // On the first pass for this id the grace starts now, and that start is saved for later passes.
  std::uint64_t start = now;
  if (auto s = recorded_start(store, subject, body->id))
    start = *s;
  else
    record_start(store, subject, body->id, now);

  // A clock set back before the recorded start gives zero elapsed rather than a wrapped
  // difference.
  const std::uint64_t elapsed = now > start ? now - start : 0;
  const std::uint64_t grace = body->grace_secs();
  // With a grace of 300 started at 1000, now 1120 gives 180, and now 1400 gives 0.
  return grace > elapsed ? grace - elapsed : 0;
}

}  // namespace tavrin::spine::standdown
