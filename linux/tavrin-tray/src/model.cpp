/*
 * Turns the daemon's time-left view into everything the tray says: compact durations, the title,
 * headline and detail for each state together with a kind that later picks the icon and status,
 * notices for request updates and failed asks, and the operation plus JSON parameters an ask is
 * submitted with. Every function here is a pure mapping with no shared state. menu_rows and the
 * tray loop call them, and view_for and asks_possible decide together whether ask rows appear and
 * whether they are enabled.
 */
#include "tavrin/tray/model.hpp"

#include <fmt/format.h>

namespace tavrin::tray::model {

namespace json = primitives::json;
using ipc::dto::ReqState;

// Whole minutes are truncated. 0 gives "0m", 45 gives "under a minute", 1800 gives "30m", 3600
// gives "1h", and 3900 (65 minutes) gives "1h 05m".
std::string duration_text(std::uint64_t seconds) {
  const std::uint64_t m = seconds / 60;
  if (m == 0 && seconds > 0) return "under a minute";
  if (m < 60) return fmt::format("{}m", m);
  const std::uint64_t h = m / 60, r = m % 60;
  if (r == 0) return fmt::format("{}h", h);
  return fmt::format("{}h {:02}m", h, r);
}

// Negative values print as zero time, never as a negative count.
std::string duration_text_signed(std::int64_t seconds) {
  return duration_text(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

// The checks run in priority order: paused, then unreachable, then each lock reason, then no limit
// today, then time left. Only the lock reasons standdown, budget and outside hours, and the
// time-left case, pass asks_possible on as can_ask; every other state disables asks.
TrayView view_for(const std::optional<TimeLeftView>& view, bool paused) {
  if (paused) {
    return {"Tavrin — paused", "Limits are paused on this computer.",
            "Nothing is being kept here until a grown-up resumes Tavrin.", false, TrayKind::Ok};
  }
  if (!view) {
    return {"Tavrin — not reachable", "Tavrin isn't reachable right now.",
            "Nothing is being tracked or kept here right now.", false, TrayKind::Unknown};
  }
  const TimeLeftView& v = *view;
  const bool asks = asks_possible(view);
  if (v.locked) {
    // A lock with no reason, or with reason "unknown", is read as the account not being watched,
    // and it is shown with the unknown kind.
    if (!v.reason || *v.reason == "unknown") {
      return {"Tavrin — not watching this account", "Tavrin isn't watching this account.",
              "No limits are kept for this account.", false, TrayKind::Unknown};
    }
    if (*v.reason == "malformed") {
      return {"Tavrin — locked", "Locked until the limits are fixed.",
              "This account's limits can't be read, so it stays locked until a grown-up fixes them.", false,
              TrayKind::Locked};
    }
    if (*v.reason == "standdown") {
      return {"Tavrin — locked", "That's it for today — your guardian asked you to finish up.",
              "Locked until your guardian lifts it.", asks, TrayKind::Locked};
    }
    if (*v.reason == "budget") {
      return {"Tavrin — locked", "Time's up for today.", "Your time starts again tomorrow.", asks, TrayKind::Locked};
    }
    // Any other lock reason is treated as outside allowed hours, and next_open only picks the
    // wording.
    return {"Tavrin — locked",
            v.next_open ? "Outside allowed hours — you can come back later." : "Outside allowed hours right now.",
            "Click to see when you can come back.", asks, TrayKind::Locked};
  }
  // A negative effective budget means no limit applies today.
  if (v.effective_seconds < 0) {
    return {"Tavrin — no limit today", "No time limit today.", "No screen-time limit is set for today.", false,
            TrayKind::Ok};
  }
  // Under 900 seconds (15 minutes) the kind becomes Warn: 600 seconds gives "Tavrin — 10m left" as
  // a Warn.
  const std::string left = duration_text_signed(v.effective_seconds);
  return {fmt::format("Tavrin — {} left", left), fmt::format("{} left today", left), tooltip_detail_for(v), asks,
          v.effective_seconds < 900 ? TrayKind::Warn : TrayKind::Ok};
}

// Only two cases return false: a view with paired set to false, and an account locked because its
// limits are malformed. Every other case offers asks, including a locked account.
bool asks_possible(const std::optional<TimeLeftView>& view) {
  if (!view) return true;  // unknown: the rows stand, greyed while unreachable
  if (view->paired == false) return false;
  return !(view->locked && view->reason == "malformed");
}

// Parts appear in the order day, week, hours. Budgets are included when non-negative, but the
// schedule part only when it is positive, so a schedule already at zero adds nothing.
std::vector<std::string> detail_parts_for(const TimeLeftView& v) {
  std::vector<std::string> parts;
  if (v.budget_day_seconds >= 0) parts.push_back(duration_text_signed(v.budget_day_seconds) + " left today");
  if (v.budget_week_seconds >= 0) parts.push_back(duration_text_signed(v.budget_week_seconds) + " left this week");
  if (v.schedule_seconds > 0) parts.push_back(duration_text_signed(v.schedule_seconds) + " until the day's hours end");
  return parts;
}

// Joins the parts with " · "; with no parts the tooltip detail is empty.
std::string tooltip_detail_for(const TimeLeftView& view) {
  std::string out;
  for (const auto& p : detail_parts_for(view)) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// Only a RequestUpdated event about a time extension or an app open makes a notice. Any other
// event, op or state gives nullopt.
std::optional<Notice> notice_for(const DaemonEvent& event) {
  const auto* up = std::get_if<ipc::dto::RequestUpdated>(&event);
  if (!up) return std::nullopt;
  const Op op = up->view.op;
  if (op != Op::TimeExtend && op != Op::AppOpen) return std::nullopt;
  switch (up->view.state) {
    case ReqState::Granted:
      // A yes whose time waits: the daemon says why.
      if (op == Op::TimeExtend && up->view.detail && !up->view.detail->empty())
        return Notice{"More time — yes!", "Your guardian said yes. " + *up->view.detail, false};
      // A grant with no detail falls through and gets the same notice as an enacted request.
      [[fallthrough]];
    case ReqState::Enacted:
      if (op == Op::TimeExtend) {
        return Notice{"More time — yes!", "Your guardian said yes. The extra time is on its way to your meter.", false};
      }
      return Notice{"You can open it!", "Your guardian said yes — go ahead.", false};
    // A denial reads the same for both operations.
    case ReqState::Denied:
      return Notice{"Not this time",
                    "Your guardian said not right now. You can always ask again — or better, ask in person.", false};
    case ReqState::Expired:
      // Only a yes kept for later and run out has a detail: it says why.
      if (op == Op::TimeExtend && up->view.detail && !up->view.detail->empty())
        return Notice{"The extra time ran out", *up->view.detail, false};
      return Notice{"Your ask expired", "Nobody answered in time. Try asking again.", false};
    default:
      return std::nullopt;
  }
}

// A refusal shows the daemon's own text when it has any. An empty refusal and every other error
// kind except an unavailable daemon fall back to the error's to_string.
Notice ask_failed_notice(const ipc::error::IpcError& error) {
  using ipc::error::IpcError;
  switch (error.kind) {
    case IpcError::Refused:
      if (!error.text.empty()) return Notice{"Couldn't ask", error.text, false};
      break;
    case IpcError::DaemonUnavailable:
      return Notice{"Couldn't ask", "Tavrin isn't reachable right now, so your ask wasn't sent. Try again later.",
                    false};
    default: break;
  }
  return Notice{"Couldn't ask", error.to_string(), false};
}

// Each ask kind has its own sentence; std::visit needs an overload for every alternative, so a new
// ask kind will not compile until Body handles it.
Notice asked_notice_for(const TrayAsk& a) {
  struct Body {
    std::string operator()(const ask::Minutes& m) const {
      return fmt::format("Your ask for {} more minutes is on its way to your guardian.", m.minutes);
    }
    std::string operator()(const ask::Bucket& b) const {
      return fmt::format("Your ask for more {} time is on its way to your guardian.", b.label);
    }
    std::string operator()(const ask::AppOpen& o) const {
      return fmt::format("Your ask to open {} is on its way to your guardian.", o.label);
    }
  };
  return Notice{"Asked!", std::visit(Body{}, a), false};
}

// Minute asks and bucket asks are both sent as TimeExtend and differ only in their parameters;
// only the minute ask reads the current view.
std::pair<Op, std::string> submit_for(const TrayAsk& a, const std::optional<TimeLeftView>& view) {
  struct Submit {
    const std::optional<TimeLeftView>& view;
    std::pair<Op, std::string> operator()(const ask::Minutes& m) const {
      return {Op::TimeExtend, ask_params(view, m.minutes)};
    }
    std::pair<Op, std::string> operator()(const ask::Bucket& b) const {
      return {Op::TimeExtend, bucket_ask_params(b.id, b.minutes)};
    }
    std::pair<Op, std::string> operator()(const ask::AppOpen& o) const {
      return {Op::AppOpen, app_open_params(o.pkg, o.label)};
    }
  };
  return std::visit(Submit{view}, a);
}

// json::Value keeps its keys in byte order, which is the order these
// parameter objects are written in.
std::string ask_params(const std::optional<TimeLeftView>& view, std::uint16_t minutes) {
  json::Value o = json::Value::object();
  // With no view the limit hit defaults to "budget": 30 minutes with no view dumps
  // {"limitHit":"budget","minutesRequested":30}.
  o["limitHit"] = std::string(view ? view->limit_hit() : "budget");
  o["minutesRequested"] = minutes;
  return json::dump(o);
}

std::string bucket_ask_params(const std::string& bucket_id, std::uint16_t minutes) {
  json::Value o = json::Value::object();
  o["bucketId"] = bucket_id;
  // A bucket ask always names "bucket" as the limit hit, whatever the view says.
  o["limitHit"] = "bucket";
  o["minutesRequested"] = minutes;
  return json::dump(o);
}

std::string app_open_params(const std::string& pkg, const std::string& label) {
  json::Value o = json::Value::object();
  o["label"] = label;
  o["pkg"] = pkg;
  return json::dump(o);
}

}  // namespace tavrin::tray::model
