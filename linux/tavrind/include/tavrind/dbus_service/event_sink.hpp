#pragma once
// The broker's event sink for a daemon on the bus: it only queues the id of
// a changed request for the signal pump, so the broker never waits for the
// bus. Called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/spine/ports.hpp"
#include "tavrind/dbus_service/channel.hpp"

namespace tavrind::dbus_service {

class ChannelEventSink final : public tavrin::spine::EventSink {
 public:
  explicit ChannelEventSink(IdSender sender) : sender_(std::move(sender)) {}
  ChannelEventSink(const ChannelEventSink&) = delete;
  ChannelEventSink& operator=(const ChannelEventSink&) = delete;

  // Queues a copy of the id; the state is read again by the pump.
  void request_updated(std::string_view req_id, tavrin::spine::RequestState state) override;
  // No signal follows a lock-state change.
  void lock_state_changed(bool locked, const std::optional<std::string>& reason) override;

 private:
  IdSender sender_;
};

}  // namespace tavrind::dbus_service
