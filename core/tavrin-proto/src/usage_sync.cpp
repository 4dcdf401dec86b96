/*
 * Reads and writes the usage sync payload: five required keys, then weekKey,
 * spentElsewhereWeekSecs and elsewhereMinutesToday as optionals. Text input goes through
 * detail::read_payload. to_json writes the keys in one fixed order, whatever order they were read
 * in.
 */
#include "tavrin/proto/usage_sync.hpp"

#include "internal.hpp"

namespace tavrin::proto {

// Every field is read into a local before u is filled, so any failing key returns its error and
// leaves no half-built payload.
json::Result<UsageSyncPayload> UsageSyncPayload::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "UsageSyncPayload",
                                               {"v", "subject", "ts", "dayKey", "spentElsewhereTodaySecs", "weekKey",
                                                "spentElsewhereWeekSecs", "elsewhereMinutesToday"}));
  UsageSyncPayload u;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto subject, r.req<primitives::PubKey>("subject"));
  TAVRIN_TRY(auto ts, r.req<std::uint64_t>("ts"));
  TAVRIN_TRY(auto day, r.req<std::string>("dayKey"));
  TAVRIN_TRY(auto today, r.req<std::uint64_t>("spentElsewhereTodaySecs"));
  TAVRIN_TRY(auto week_key, r.opt<std::string>("weekKey"));
  TAVRIN_TRY(auto week, r.opt<std::uint64_t>("spentElsewhereWeekSecs"));
  // elsewhereMinutesToday is kept as an opaque string. Its content is not decoded or checked here,
  // so "!!" reads fine.
  TAVRIN_TRY(auto minutes, r.opt<std::string>("elsewhereMinutesToday"));
  u.v = ver;
  u.subject = subject;
  u.ts = ts;
  u.day_key = std::move(day);
  u.spent_elsewhere_today_secs = today;
  u.week_key = std::move(week_key);
  u.spent_elsewhere_week_secs = week;
  u.elsewhere_minutes_today = std::move(minutes);
  return u;
}

// Optional keys come last and are left out when unset. A null weekKey read in is therefore dropped
// on write.
json::Ordered UsageSyncPayload::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("subject", subject)
      .field("ts", ts)
      .field("dayKey", day_key)
      .field("spentElsewhereTodaySecs", spent_elsewhere_today_secs)
      .opt("weekKey", week_key)
      .opt("spentElsewhereWeekSecs", spent_elsewhere_week_secs)
      .opt("elsewhereMinutesToday", elsewhere_minutes_today);
  return w.take();
}

// Payload text goes through detail::read_payload rather than calling read_json directly.
ProtoResult<UsageSyncPayload> UsageSyncPayload::from_json(std::string_view text) {
  return detail::read_payload<UsageSyncPayload>(text);
}
std::string UsageSyncPayload::to_json() const { return json::dump(write_json()); }

}  // namespace tavrin::proto
