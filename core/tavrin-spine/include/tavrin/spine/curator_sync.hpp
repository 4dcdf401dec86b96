#pragma once
// Keeps the curator lists named by the device-wide content clause.

#include "tavrin/spine/transport_facade.hpp"
#include "tavrin/sys/layer.hpp"

namespace tavrin::spine::curator_sync {

// Fetches the full lists of the content clause's curators (those given as 64
// lower-case hexadecimal digits) and stores each one under "AUTHOR:LISTID".
// Without a readable content clause or a usable curator nothing is asked.
void refresh_curator_lists(sys::SystemLayer& system, TransportFacade& transport);

}  // namespace tavrin::spine::curator_sync
