#pragma once
// Turns each queued request id into a RequestUpdated signal, sent without a
// destination, showing the record as it is when the pump reads it. One id
// at a time, each send finished before the next id is read; a record that
// is gone or a failed send gives no signal. Runs on the caller's thread
// until every sender of the channel is gone.

#include <memory>

#include "tavrin/spine/broker.hpp"
#include "tavrind/dbus_service/bus.hpp"
#include "tavrind/dbus_service/channel.hpp"

namespace tavrind::dbus_service {

void signal_pump(BusConnection& bus, std::shared_ptr<tavrin::spine::Broker> broker, IdReceiver receiver);

}  // namespace tavrind::dbus_service
