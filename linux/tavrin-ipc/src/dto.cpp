#include "tavrin/ipc/dto.hpp"

namespace tavrin::ipc::dto {

json::Ordered BucketView::write_json() const {
  json::ObjectWriter w;
  w.field("id", id)
      .field("label", label)
      .field("usedSeconds", used_seconds)
      .field("limitSeconds", limit_seconds)
      .field("remainingSeconds", remaining_seconds)
      .field("weekLimitSeconds", week_limit_seconds)
      .field("weekRemainingSeconds", week_remaining_seconds)
      .field("spent", spent)
      .field("capped", capped);
  return w.take();
}

json::Ordered AskFirstAppView::write_json() const {
  json::ObjectWriter w;
  w.field("pkg", pkg).field("label", label);
  return w.take();
}

TimeLeftView TimeLeftView::unknown() {
  TimeLeftView v;
  v.locked = true;
  v.reason = "unknown";
  v.offline = true;
  v.budget_day_seconds = -1;
  v.budget_week_seconds = -1;
  return v;
}

json::Ordered TimeLeftView::write_json() const {
  json::ObjectWriter w;
  w.field("effective_seconds", effective_seconds)
      .field("schedule_seconds", schedule_seconds)
      .field("budget_seconds", budget_seconds)
      .field("extension_seconds", extension_seconds)
      .field("locked", locked)
      .opt("reason", reason)
      .opt("next_open", next_open)
      .field("offline", offline)
      .opt("learning_today_seconds", learning_today_seconds)
      .opt("used_today_seconds", used_today_seconds);
  if (!buckets.empty()) w.field("buckets", buckets);
  w.field("budget_day_seconds", budget_day_seconds).field("budget_week_seconds", budget_week_seconds);
  if (!ask_first.empty()) w.field("ask_first", ask_first);
  return w.take();
}

std::string TimeLeftView::to_json() const { return json::dump(write_json()); }

json::Ordered RequestStatusView::write_json() const {
  json::ObjectWriter w;
  w.field("req_id", req_id).field("op", op).field("state", state).opt("detail", detail).field("created_at", created_at);
  return w.take();
}

std::string RequestStatusView::to_json() const { return json::dump(write_json()); }

std::string to_json(const std::vector<RequestStatusView>& views) { return json::to_text(views); }

}  // namespace tavrin::ipc::dto
