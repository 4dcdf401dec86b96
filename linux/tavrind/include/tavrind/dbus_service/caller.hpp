#pragma once
// Which local user is calling: the uid the bus daemon attests for the
// sender's connection ("UnixUserID" of GetConnectionCredentials), asked
// anew on every call. No argument of a call can change it.

#include <cstdint>
#include <optional>
#include <string>

#include "tavrind/dbus_service/bus.hpp"

namespace tavrind::dbus_service {

// Blocks the calling thread (never the bus thread) for one round trip to
// the bus daemon. No sender, an error reply, an undecodable reply, one
// without "UnixUserID", or a lost bus: nothing.
std::optional<std::uint32_t> caller_uid(BusConnection& bus, const std::string& sender);

}  // namespace tavrind::dbus_service
