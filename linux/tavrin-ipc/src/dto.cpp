/*
 * Reads and writes the daemon's view types as JSON. Each view writes its fields through one
 * templated write_fields, built for both the tree-building ObjectWriter and the direct TextWriter,
 * so the tree and text forms share names and order. A reader opens the value as an object listing
 * the view's field names, then pulls each field as required (req), optional (opt) or defaulted
 * (def). Each field read goes through TAVRIN_TRY, which returns that field's error instead of a
 * view. from_json parses whole text first and then reads the root with the parsed document's
 * context.
 */
#include "tavrin/ipc/dto.hpp"

namespace tavrin::ipc::dto {

template <class W>
void BucketView::write_fields(W& w) const {
  // These camelCase names, like the snake_case ones in TimeLeftView, must match the names
  // read_json looks up. Renaming one side alone makes the field fail to read back.
  w.field("id", id)
      .field("label", label)
      .field("usedSeconds", used_seconds)
      .field("limitSeconds", limit_seconds)
      .field("remainingSeconds", remaining_seconds)
      .field("weekLimitSeconds", week_limit_seconds)
      .field("weekRemainingSeconds", week_remaining_seconds)
      .field("spent", spent)
      .field("capped", capped);
}

template <class W>
void AskFirstAppView::write_fields(W& w) const {
  w.field("pkg", pkg).field("label", label);
}

// A locked, offline view with reason "unknown". Both budgets are -1, the same value read_json
// gives when those fields are absent.
TimeLeftView TimeLeftView::unknown() {
  TimeLeftView v;
  v.locked = true;
  v.reason = "unknown";
  v.offline = true;
  v.budget_day_seconds = -1;
  v.budget_week_seconds = -1;
  return v;
}

template <class W>
void TimeLeftView::write_fields(W& w) const {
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
  // Empty buckets and ask_first lists are left out of the output, and read_json defaults them back
  // to empty, so an empty list round-trips.
  if (!buckets.empty()) w.field("buckets", buckets);
  w.field("budget_day_seconds", budget_day_seconds).field("budget_week_seconds", budget_week_seconds);
  if (!ask_first.empty()) w.field("ask_first", ask_first);
  w.opt("paired", paired);
  w.opt("unsaved", unsaved);
}

// The template bodies exist only in this file, so every writer type used elsewhere needs its
// instantiation listed here.
template void BucketView::write_fields(json::ObjectWriter&) const;
template void BucketView::write_fields(json::TextWriter&) const;
template void AskFirstAppView::write_fields(json::ObjectWriter&) const;
template void AskFirstAppView::write_fields(json::TextWriter&) const;
template void TimeLeftView::write_fields(json::ObjectWriter&) const;
template void TimeLeftView::write_fields(json::TextWriter&) const;

json::Ordered BucketView::write_json() const { return json::tree_of(*this); }

json::Ordered AskFirstAppView::write_json() const { return json::tree_of(*this); }

json::Ordered TimeLeftView::write_json() const { return json::tree_of(*this); }

std::string TimeLeftView::to_json() const { return json::to_text_direct(*this); }

// RequestStatusView has no write_fields. Its to_json therefore dumps the built tree rather than
// writing text directly.
json::Ordered RequestStatusView::write_json() const {
  json::ObjectWriter w;
  w.field("req_id", req_id).field("op", op).field("state", state).opt("detail", detail).field("created_at", created_at);
  return w.take();
}

std::string RequestStatusView::to_json() const { return json::dump(write_json()); }

std::string to_json(const std::vector<RequestStatusView>& views) { return json::to_text(views); }

}  // namespace tavrin::ipc::dto

namespace tavrin::ipc::dto {

namespace {

// The views are objects; the record layer's positional array form is not
// part of their format.
json::Result<json::RecordReader> open_object(const json::Value& v, const json::Ctx& ctx, std::string_view name,
                                             std::initializer_list<std::string_view> fields) {
  // Any non-object, an array included, fails as invalid_type naming the struct, for example
  // "struct BucketView", before RecordReader is opened.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct " + std::string(name)));
  return json::RecordReader::open(v, ctx, name, fields);
}

template <class T>
json::Result<T> whole_text(std::string_view text) {
  // A parse failure is returned unchanged. On success the document's own ctx is handed to
  // read_json.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return T::read_json(doc->root, doc->ctx());
}

}  // namespace

json::Result<BucketView> BucketView::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = open_object(v, ctx, "BucketView",
                       {"id", "label", "usedSeconds", "limitSeconds", "remainingSeconds", "weekLimitSeconds",
                        "weekRemainingSeconds", "spent", "capped"});
  if (!r) return std::unexpected(r.error());
  TAVRIN_TRY(auto id, r->req<std::string>("id"));
  TAVRIN_TRY(auto label, r->req<std::string>("label"));
  TAVRIN_TRY(auto used, r->req<std::uint64_t>("usedSeconds"));
  TAVRIN_TRY(auto limit, r->req<std::uint64_t>("limitSeconds"));
  TAVRIN_TRY(auto remaining, r->req<std::uint64_t>("remainingSeconds"));
  // Only the two week fields may be absent; they then read as -1. Every other bucket field is
  // required.
  TAVRIN_TRY(auto week_limit, r->def<std::int64_t>("weekLimitSeconds", -1));
  TAVRIN_TRY(auto week_remaining, r->def<std::int64_t>("weekRemainingSeconds", -1));
  TAVRIN_TRY(auto spent, r->req<bool>("spent"));
  TAVRIN_TRY(auto capped, r->req<bool>("capped"));
  // Argument order follows the aggregate's member order, not the JSON order.
  return BucketView{std::move(id), std::move(label), used, limit, remaining, week_limit, week_remaining,
                    spent, capped};
}

json::Result<AskFirstAppView> AskFirstAppView::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = open_object(v, ctx, "AskFirstAppView", {"pkg", "label"});
  if (!r) return std::unexpected(r.error());
  TAVRIN_TRY(auto pkg, r->req<std::string>("pkg"));
  TAVRIN_TRY(auto label, r->req<std::string>("label"));
  return AskFirstAppView{std::move(pkg), std::move(label)};
}

json::Result<TimeLeftView> TimeLeftView::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = open_object(v, ctx, "TimeLeftView",
                       {"effective_seconds", "schedule_seconds", "budget_seconds", "extension_seconds", "locked",
                        "reason", "next_open", "offline", "learning_today_seconds", "used_today_seconds", "buckets",
                        "budget_day_seconds", "budget_week_seconds", "ask_first", "paired", "unsaved"});
  if (!r) return std::unexpected(r.error());
  // Every field is read into a local before out is filled, so a failing field returns its error
  // and out is never returned half set.
  TimeLeftView out;
  TAVRIN_TRY(auto effective, r->req<std::int64_t>("effective_seconds"));
  TAVRIN_TRY(auto schedule, r->req<std::int64_t>("schedule_seconds"));
  TAVRIN_TRY(auto budget, r->req<std::int64_t>("budget_seconds"));
  TAVRIN_TRY(auto extension, r->req<std::int64_t>("extension_seconds"));
  TAVRIN_TRY(auto locked, r->req<bool>("locked"));
  TAVRIN_TRY(auto reason, r->opt<std::string>("reason"));
  TAVRIN_TRY(auto next_open, r->opt<std::uint64_t>("next_open"));
  TAVRIN_TRY(auto offline, r->req<bool>("offline"));
  TAVRIN_TRY(auto learning, r->opt<std::uint64_t>("learning_today_seconds"));
  TAVRIN_TRY(auto used, r->opt<std::uint64_t>("used_today_seconds"));
  // A missing list becomes empty. A list that is present is read element by element through
  // BucketView::read_json, so a bad bucket fails the whole view.
  TAVRIN_TRY(auto buckets, r->def<std::vector<BucketView>>("buckets", {}));
  TAVRIN_TRY(auto day, r->def<std::int64_t>("budget_day_seconds", -1));
  TAVRIN_TRY(auto week, r->def<std::int64_t>("budget_week_seconds", -1));
  TAVRIN_TRY(auto ask_first, r->def<std::vector<AskFirstAppView>>("ask_first", {}));
  TAVRIN_TRY(auto paired, r->opt<bool>("paired"));
  TAVRIN_TRY(auto unsaved, r->opt<std::string>("unsaved"));
  out.effective_seconds = effective;
  out.schedule_seconds = schedule;
  out.budget_seconds = budget;
  out.extension_seconds = extension;
  out.locked = locked;
  out.reason = std::move(reason);
  out.next_open = next_open;
  out.offline = offline;
  out.learning_today_seconds = learning;
  out.used_today_seconds = used;
  out.buckets = std::move(buckets);
  out.budget_day_seconds = day;
  out.budget_week_seconds = week;
  out.ask_first = std::move(ask_first);
  out.paired = paired;
  out.unsaved = std::move(unsaved);
  return out;
}

json::Result<TimeLeftView> TimeLeftView::from_json(std::string_view text) { return whole_text<TimeLeftView>(text); }

// Example: reason "budget" or "schedule" is returned as it stands. With any other reason, or none,
// schedule_seconds 0 and budget_seconds 300 give "schedule". Both at 0 give "budget".
std::string_view TimeLeftView::limit_hit() const {
  if (reason == "budget") return "budget";
  if (reason == "schedule") return "schedule";
  return schedule_seconds == 0 && budget_seconds != 0 ? "schedule" : "budget";
}

json::Result<RequestStatusView> RequestStatusView::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = open_object(v, ctx, "RequestStatusView", {"req_id", "op", "state", "detail", "created_at"});
  if (!r) return std::unexpected(r.error());
  TAVRIN_TRY(auto req_id, r->req<std::string>("req_id"));
  TAVRIN_TRY(auto op, r->req<Op>("op"));
  TAVRIN_TRY(auto state, r->req<ReqState>("state"));
  TAVRIN_TRY(auto detail, r->opt<std::string>("detail"));
  TAVRIN_TRY(auto created_at, r->req<std::uint64_t>("created_at"));
  return RequestStatusView{std::move(req_id), op, state, std::move(detail), created_at};
}

json::Result<RequestStatusView> RequestStatusView::from_json(std::string_view text) {
  return whole_text<RequestStatusView>(text);
}

// Yields a value only when the text is a JSON string. Invalid JSON, null, numbers and objects give
// nullopt, which becomes LockStateChanged's reason in real.cpp.
std::optional<std::string> lock_reason_from_json(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

#undef TAVRIN_TRY

}  // namespace tavrin::ipc::dto
