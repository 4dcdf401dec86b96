/*
 * Reads the subject's stored usage-sync clause and copies its day and week keys, seconds spent
 * elsewhere and, when present, today's elsewhere minutes into a schedule::ConsolidatedUsage. It
 * returns nullopt when no clause is stored or its JSON does not parse as a usage-sync payload.
 */
#include "tavrin/spine/usage_pool.hpp"

#include "tavrin/proto/usage_sync.hpp"
#include "tavrin/schedule/minutes.hpp"

namespace tavrin::spine::usage_pool {

std::optional<schedule::ConsolidatedUsage> load_consolidated(sys::ChildClauseStore& store,
                                                             std::string_view subject) {
  auto rec = store.get_child_clause(subject, sys::kUsageSyncCode);
  if (!rec || !*rec) return std::nullopt;
  auto msg = proto::UsageSyncPayload::from_json((*rec)->json);
  if (!msg) return std::nullopt;

  schedule::ConsolidatedUsage out;
  out.day_key = msg->day_key;
  out.spent_elsewhere_today_secs = msg->spent_elsewhere_today_secs;
  out.week_key = msg->week_key;
  out.spent_elsewhere_week_secs = msg->spent_elsewhere_week_secs;
  // The minute set is filled only when the payload carries one; otherwise it stays as
  // ConsolidatedUsage default-constructs it.
  if (msg->elsewhere_minutes_today) out.elsewhere_minutes_today = schedule::MinuteSet::from_b64url(*msg->elsewhere_minutes_today);
  return out;
}

}  // namespace tavrin::spine::usage_pool
