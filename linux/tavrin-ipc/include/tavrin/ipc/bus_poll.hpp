#pragma once
// The poll() time-out of a bus loop of our own.
//
// sd-bus (sd_bus_get_timeout) and sdbus-c++ report when a connection next
// needs attention (a method call's time-out, for one) as an absolute
// CLOCK_MONOTONIC time in microseconds, UINT64_MAX meaning never. Every loop
// that serves a bus connection, the trays' and the daemon's, turns it into
// a poll() time-out here.

#include <cstdint>

namespace tavrin::ipc::bus_poll {

// Milliseconds from `now_usec` until `deadline_usec`, rounded up: -1 for
// UINT64_MAX (wait for the descriptors alone), 0 once the time has come, and
// at most one minute, so the value fits an int at any uptime (the loop then
// simply looks again).
int timeout_ms(std::uint64_t deadline_usec, std::uint64_t now_usec);
// The same from the CLOCK_MONOTONIC time now.
int timeout_ms(std::uint64_t deadline_usec);

}  // namespace tavrin::ipc::bus_poll
