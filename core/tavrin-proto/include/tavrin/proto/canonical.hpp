#pragma once
// The NIP-01 canonical string of an event, the text its id is the hash of.

#include "tavrin/primitives/event.hpp"

namespace tavrin::proto::canonical {

inline std::string canonical_event_string(const primitives::PubKey& pubkey, std::uint64_t created_at,
                                          std::uint16_t kind, const primitives::Tags& tags,
                                          std::string_view content) {
  return primitives::canonical_event_string(pubkey, created_at, kind, tags, content);
}
inline std::string canonical_event_string(const primitives::NostrEvent& e) {
  return primitives::canonical_event_string(e);
}

}  // namespace tavrin::proto::canonical
