/*
 * Sends one desktop notification per call over the session bus, opening a fresh connection each
 * time and swallowing every failure, so callers never see an error and a lost notice has no effect
 * on the tray.
 */
#include "tavrin/tray/notify.hpp"

#include <cstdint>
#include <map>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace tavrin::tray {

void notify(const std::string& summary, const std::string& body, bool urgent) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    std::map<std::string, sdbus::Variant> hints;
    // Under the freedesktop notification spec, urgency 2 is the critical level.
    if (urgent) hints.emplace("urgency", sdbus::Variant(std::uint8_t{2}));
    std::uint32_t id = 0;
    // Replaces-id 0 asks for a new notification, no icon or actions are given, and an expire
    // timeout of -1 leaves the duration to the server.
    proxy->callMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kNotifyTimeout))
        .withArguments(std::string("Tavrin"), std::uint32_t{0}, std::string(), summary, body,
                       std::vector<std::string>{}, hints, std::int32_t{-1})
        .storeResultsTo(id);
  } catch (...) {
    // No service, a refusal or a lost bus: the notice is lost.
  }
}

}  // namespace tavrin::tray
