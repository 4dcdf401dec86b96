/*
 * Takes ids from the receiver until every sender is gone, and looks each one up at the broker. For
 * each, it emits a RequestUpdated signal on the bus thread carrying the first record's view.
 */
#include "tavrind/dbus_service/signal_pump.hpp"

#include <systemd/sd-bus.h>

#include <exception>
#include <future>
#include <string>

#include "tavrind/dbus_service/views.hpp"

namespace tavrind::dbus_service {

void signal_pump(BusConnection& bus, std::shared_ptr<tavrin::spine::Broker> broker, IdReceiver receiver) {
  while (auto id = receiver.recv()) {
    auto records = broker->status(*id);
    if (records.empty()) continue;  // removed meanwhile
    std::string status_json;
    try {
      status_json = record_to_view(records.front()).to_json();
    } catch (const std::exception&) {
      continue;
    }
    // The posted lambda captures id and status_json by reference, so the loop waits for it before
    // they go out of scope.
    std::promise<void> sent;
    auto done = sent.get_future();
    bus.post([&](sd_bus* b) {
      // With no bus the signal is skipped, but the promise is still set so the wait ends.
      if (b) (void)sd_bus_emit_signal(b, kObjectPath, kInterface, "RequestUpdated", "ss", id->c_str(),
                                      status_json.c_str());
      sent.set_value();
    });
    done.wait();
  }
}

}  // namespace tavrind::dbus_service
