/*
 * Builds the rows of the tray's menu from the daemon's time-left view and the pause flag, and
 * decides from the desktop list whether the session is handed to the other tray binary. menu_rows
 * takes the headline and detail text from model::view_for, then adds bucket meters, ask rows and
 * the console row in a fixed order; the file-local helpers turn one bucket or the day's totals
 * into a label and a filled fraction for a meter. Whether ask rows appear comes from
 * model::asks_possible, and whether the minute asks are enabled comes from the view's can_ask.
 */
#include "tavrin/tray/menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"

namespace tavrin::tray::menu {

namespace {

using ipc::dto::BucketView;
using model::duration_text;
using model::duration_text_signed;

// Picks the bucket's label. With no weekly limit (negative) only the daily remainder shows. When
// the weekly remainder equals the daily one, the week is what binds, so only it shows: remaining
// 1800, week 1800 gives "30m left this week". Otherwise both show: remaining 3600, week 7200 gives
// "1h left today · 2h left this week".
std::string bucket_text(const BucketView& b) {
  if (!b.capped) return "no limit right now";
  if (b.spent) return "used up";
  if (b.week_limit_seconds < 0) return duration_text(b.remaining_seconds) + " left";
  // The non-negative check comes before the cast, so a negative weekly value never wraps to a huge
  // unsigned number in the comparison.
  if (b.week_remaining_seconds >= 0 && static_cast<std::uint64_t>(b.week_remaining_seconds) == b.remaining_seconds) {
    return duration_text_signed(b.week_remaining_seconds) + " left this week";
  }
  return fmt::format("{} left today · {} left this week", duration_text(b.remaining_seconds),
                     duration_text_signed(b.week_remaining_seconds));
}

// Gives the used share of the bucket for its meter; nullopt means the meter draws no bar, and a
// spent bucket always shows as full.
std::optional<double> bucket_fraction(const BucketView& b) {
  if (!b.capped) return std::nullopt;
  if (b.spent) return 1.0;
  // When the daily and weekly limits are the same, the meter follows the weekly remainder: week
  // limit 3600 with 900 remaining gives (3600 - 900) / 3600 = 0.75.
  if (b.week_limit_seconds >= 0 && b.limit_seconds == static_cast<std::uint64_t>(b.week_limit_seconds)) {
    if (b.week_limit_seconds == 0) return std::nullopt;
    // Clamping keeps a negative or over-limit remainder inside 0..limit, so the fraction cannot
    // leave 0..1.
    const std::int64_t r = std::clamp<std::int64_t>(b.week_remaining_seconds, 0, b.week_limit_seconds);
    const double f = static_cast<double>(b.week_limit_seconds - r) / static_cast<double>(b.week_limit_seconds);
    return std::clamp(f, 0.0, 1.0);
  }
  // A zero limit would divide by zero, so it draws no bar. Otherwise used/limit is capped at 1:
  // 5400 used of 3600 gives 1.0.
  if (b.limit_seconds == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(b.used_seconds) / static_cast<double>(b.limit_seconds));
}

// The header's bar is the used share of today's time, taken as used over used plus what is left:
// 1800 used with 5400 left gives 0.25. With no usage figure or no day budget (negative) there is
// no bar.
std::optional<double> header_fraction(const std::optional<TimeLeftView>& view) {
  if (!view || !view->used_today_seconds || view->budget_day_seconds < 0) return std::nullopt;
  const double used = static_cast<double>(*view->used_today_seconds);
  const double total = used + static_cast<double>(view->budget_day_seconds);
  // Written as a negated comparison so that a zero total, and also NaN, give no bar instead of a
  // division by zero.
  if (!(total > 0)) return std::nullopt;
  return std::min(1.0, used / total);
}

}  // namespace

// Rows come in this order: header, detail lines, the no-phone line, bucket meters each followed by
// its ask, ask-to-open apps, the three minute asks, then the console row, which every state ends
// with.
std::vector<MenuRow> menu_rows(const std::optional<TimeLeftView>& view, bool paused) {
  const model::TrayView v = model::view_for(view, paused);
  std::vector<MenuRow> rows;
  rows.push_back(row::Header{v.headline, paused ? std::nullopt : header_fraction(view)});
  // Paused, unreachable or locked states show the single detail line from view_for. Otherwise each
  // detail part gets its own row, and a part equal to the headline is skipped so it is not shown
  // twice.
  if (paused || !view || view->locked) {
    if (!v.detail.empty()) rows.push_back(row::Text{v.detail});
  } else {
    for (auto& part : model::detail_parts_for(*view))
      if (part != v.headline) rows.push_back(row::Text{std::move(part)});
  }
  // An ask that can be of no use is not offered at all; with no guardian,
  // a line says why.
  const bool asks = model::asks_possible(view);
  // Only a paired value equal to false adds the line.
  if (view && !paused && view->paired == false) rows.push_back(row::Text{std::string(model::kNoPhoneLine)});
  if (view && !paused) {
    if (!view->buckets.empty()) {
      rows.push_back(row::Separator{});
      for (const auto& b : view->buckets) {
        rows.push_back(row::Meter{b.label, bucket_text(b), bucket_fraction(b)});
        // A bucket offers its own ask only once it is capped and used up, always for 15 minutes.
        if (asks && b.capped && b.spent) {
          rows.push_back(row::AskBucket{b.id, b.label, fmt::format("Ask for more {} time", b.label), 15});
        }
      }
    }
    if (asks && !view->ask_first.empty()) {
      rows.push_back(row::Separator{});
      for (const auto& a : view->ask_first)
        rows.push_back(row::AskOpen{a.pkg, a.label, fmt::format("Ask to open {}", a.label)});
    }
  }
  // Nothing is kept while paused, so there is nothing to ask for: the rows
  // go, rather than stand greyed as if an ask were only unavailable now.
  if (!paused && asks) {
    rows.push_back(row::Separator{});
    // The three amounts stay listed but follow can_ask for enabled, so while the daemon is
    // unreachable (asks_possible true, can_ask false) they show greyed.
    for (std::uint16_t m : {15, 30, 60})
      rows.push_back(row::AskMinutes{fmt::format("Ask for {} more minutes", m), m, v.can_ask});
  }
  rows.push_back(row::Separator{});
  rows.push_back(row::OpenConsole{"Open Tavrin…"});
  return rows;
}

// Reads a colon-separated desktop list such as XDG_CURRENT_DESKTOP, trims and lowercases each
// entry, and returns true at the first matching entry: "Foo: XFCE" matches on its second entry,
// and an empty list matches nothing.
bool prefers_xapp_shell(std::string_view desktops) {
  while (true) {
    // With no colon, find gives npos, so substr takes the whole remainder and the loop ends after
    // this entry.
    const auto colon = desktops.find(':');
    const std::string piece = primitives::text::ascii_lower(primitives::text::trim(desktops.substr(0, colon)));
    if (piece == "mate" || piece == "xfce" || piece == "cinnamon" || piece == "x-cinnamon") return true;
    if (colon == std::string_view::npos) return false;
    desktops.remove_prefix(colon + 1);
  }
}

}  // namespace tavrin::tray::menu
