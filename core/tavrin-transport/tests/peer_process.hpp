#pragma once
// Runs the Node.js peer (tests/peer/peer.mjs) of the interoperability tests.

#include <optional>
#include <string>

#include "tavrin/primitives/json.hpp"

namespace tavrin::transport::testpeer {

// Why the peer cannot run (Node.js absent, packages not installed), or none.
std::optional<std::string> unavailable_reason();

// Sends the requests, returns the answers (one {ok}/{error} object each).
// Fails the calling test through the returned text when the peer breaks.
struct PeerRun {
  primitives::json::Value answers;
  std::string failure;  // empty on success
};
PeerRun run(const primitives::json::Value& requests);

}  // namespace tavrin::transport::testpeer
