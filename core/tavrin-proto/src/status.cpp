/*
 * Writes the status report and the records nested inside it; this code only writes them and never
 * reads them back. Each nested record has its own write_json, and StatusPayload::write_json places
 * them among its keys. Keys come out in the order of the field and opt calls, and opt leaves unset
 * values out entirely. to_json dumps that ordered object to text.
 */
#include "tavrin/proto/status.hpp"

namespace tavrin::proto {

json::Ordered AppRef::write_json() const {
  json::ObjectWriter w;
  // userInstalled appears only when set, so readers must treat its absence as unknown.
  w.field("pkg", pkg).field("label", label).opt("userInstalled", user_installed);
  return w.take();
}

json::Ordered GroupSpent::write_json() const {
  json::ObjectWriter w;
  w.field("id", id).field("daySecs", day_secs).field("weekSecs", week_secs);
  return w.take();
}

json::Ordered UpdateHealth::write_json() const {
  json::ObjectWriter w;
  // versionCode and lastError are optional and are left out when unset. attempts and sinceUnix are
  // always written.
  w.field("packageName", package_name)
      .opt("versionCode", version_code)
      .field("attempts", attempts)
      .field("sinceUnix", since_unix)
      .opt("lastError", last_error);
  return w.take();
}

json::Ordered InstallChange::write_json() const {
  json::ObjectWriter w;
  w.field("pkg", pkg).field("label", label).field("kind", kind).field("at", at);
  return w.take();
}

json::Ordered InstallWindowReport::write_json() const {
  json::ObjectWriter w;
  // endedAt is left out while unset, and changes is always written.
  w.field("startedAt", started_at).opt("endedAt", ended_at).field("changes", changes);
  return w.take();
}

json::Ordered EnforcementGap::write_json() const {
  json::ObjectWriter w;
  w.field("unexplainedBoots", unexplained_boots).field("lastNoticedAt", last_noticed_at);
  return w.take();
}

// The chain of calls fixes the key order of the output. Moving a call moves its key in every
// report.
json::Ordered StatusPayload::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("subject", subject)
      .field("machine", machine)
      .field("ts", ts)
      .field("dayKey", day_key)
      .opt("weekKey", week_key)
      .field("usedTodaySecs", used_today_secs)
      .opt("usedWeekSecs", used_week_secs)
      .opt("learningTodaySecs", learning_today_secs)
      .opt("siteRuntimeMissing", site_runtime_missing)
      .opt("activeMinutesToday", active_minutes_today)
      .opt("dailyMinutes", daily_minutes)
      .opt("weeklyMinutes", weekly_minutes)
      .field("windowLeftSecs", window_left_secs)
      .field("quotaLeftSecs", quota_left_secs)
      .field("effectiveSecs", effective_secs)
      .field("locked", locked)
      .opt("lockReason", lock_reason)
      .field("source", source)
      .opt("pairToken", pair_token)
      .opt("apps", apps)
      .opt("appVersionCode", app_version_code)
      .opt("appVersionName", app_version_name)
      .opt("updateHealth", update_health)
      .opt("installWindow", install_window)
      .opt("groups", groups)
      .opt("unrecognisedTodaySecs", unrecognised_today_secs)
      .opt("outOfHoursTodaySecs", out_of_hours_today_secs)
      .opt("outOfHoursWeekSecs", out_of_hours_week_secs)
      .opt("outOfHoursNightsWeek", out_of_hours_nights_week)
      .opt("enforcementGap", enforcement_gap);
  return w.take();
}

// The text is exactly the ordered object from write_json, so the key order survives into the JSON.
std::string StatusPayload::to_json() const { return json::dump(write_json()); }

}  // namespace tavrin::proto
