#pragma once
// Which local user is calling: the uid the bus daemon attests for the
// sender's connection ("UnixUserID" of GetConnectionCredentials), asked
// anew for every call as it arrives. No argument of a call can change it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct sd_bus;

namespace tavrind::dbus_service {

using CallerAnswer = std::function<void(std::optional<std::uint32_t> uid)>;

// On the bus thread: asks the bus daemon without waiting and hands the
// answer to `done` once, on the bus thread (at once when the question
// cannot be asked). No sender, an error reply, an undecodable reply, one
// without "UnixUserID", or a lost bus: nothing.
void caller_uid(sd_bus* bus, const std::string& sender, CallerAnswer done);

}  // namespace tavrind::dbus_service
