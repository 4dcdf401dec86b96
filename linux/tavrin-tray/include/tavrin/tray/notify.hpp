#pragma once
// Desktop notifications through org.freedesktop.Notifications on the
// session bus (DBUS_SESSION_BUS_ADDRESS when set).

#include <chrono>
#include <string>

namespace tavrin::tray {

// A notification service that hangs must not stall the caller (the tray's
// loop, or the XApp tray's GTK thread), so the call has this bound, never
// the daemon calls' unlimited one.
inline constexpr std::chrono::milliseconds kNotifyTimeout{5000};

// Shows one notification from "Tavrin"; critical urgency when `urgent`.
// Waits for the answer and ignores every failure.
void notify(const std::string& summary, const std::string& body, bool urgent);

}  // namespace tavrin::tray
