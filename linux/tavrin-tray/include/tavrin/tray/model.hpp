#pragma once
// What the tray shows and says, as pure functions of the daemon's view. Every
// text the child sees in either tray comes from here or from menu.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/ipc/error.hpp"

namespace tavrin::tray::model {

using ipc::dto::DaemonEvent;
using ipc::dto::Op;
using ipc::dto::TimeLeftView;

enum class TrayKind : std::uint8_t { Ok = 0, Warn = 1, Locked = 2, Unknown = 3 };

struct TrayView {
  std::string title;     // item and tooltip title
  std::string headline;  // first menu row
  std::string detail;    // tooltip text; second menu row when locked or missing
  bool can_ask = false;  // the three minute asks are enabled
  TrayKind kind = TrayKind::Unknown;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

struct Notice {
  std::string summary;
  std::string body;
  bool urgent = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// An ask chosen in the menu, queued for the main loop.
namespace ask {
struct Minutes {
  std::uint16_t minutes = 0;
  friend bool operator==(const Minutes&, const Minutes&) = default;
};
struct Bucket {
  std::string id;
  std::string label;
  std::uint16_t minutes = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};
struct AppOpen {
  std::string pkg;
  std::string label;
  friend bool operator==(const AppOpen&, const AppOpen&) = default;
};
}  // namespace ask
using TrayAsk = std::variant<ask::Minutes, ask::Bucket, ask::AppOpen>;

// Time left in whole minutes rounded down, as the console shows it, so that
// neither ever promises a minute that is not there: "0m", "under a
// minute" (1 to 59 seconds), "45m", "1h", "1h 05m", "10h".
std::string duration_text(std::uint64_t seconds);
// The same for a count that may be negative: raised to 0 first.
std::string duration_text_signed(std::int64_t seconds);

// `paused`: the administrator paused enforcement on this computer. The
// daemon then keeps its last view, which may still say locked, while
// nothing is kept: the tray says paused and offers no asks.
TrayView view_for(const std::optional<TimeLeftView>& view, bool paused = false);
// Up to three parts: day budget, week budget, schedule.
std::vector<std::string> detail_parts_for(const TimeLeftView& view);
// detail_parts_for joined by " · "; empty without parts.
std::string tooltip_detail_for(const TimeLeftView& view);

// Whether an ask can be of any use: not while the daemon says it has no
// guardian to send it to, nor while the lock is one no time lifts (limits
// that cannot be read).
bool asks_possible(const std::optional<TimeLeftView>& view);
// The line that says why there is nothing to ask, for a daemon with no
// guardian.
inline constexpr std::string_view kNoPhoneLine =
    "No phone is connected to this computer, so an ask has nowhere to go.";

std::optional<Notice> notice_for(const DaemonEvent& event);
Notice asked_notice_for(const TrayAsk& ask);
// "Couldn't ask", with the daemon's own refusal when it gave one.
Notice ask_failed_notice(const ipc::error::IpcError& error);

// The operation and the parameter text of the SubmitRequest call for an ask.
std::pair<Op, std::string> submit_for(const TrayAsk& ask, const std::optional<TimeLeftView>& view);

// Compact JSON objects, keys in byte order.
std::string ask_params(const std::optional<TimeLeftView>& view, std::uint16_t minutes);
std::string bucket_ask_params(const std::string& bucket_id, std::uint16_t minutes);
std::string app_open_params(const std::string& pkg, const std::string& label);

}  // namespace tavrin::tray::model
