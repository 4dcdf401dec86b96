#pragma once
// Starting the pair listener beside the daemon's other work.

#include <filesystem>

#include "tavrin/crypto/crypto.hpp"

namespace tavrind::runtime {

// Starts the pair listener on a detached thread of its own and returns at
// once: the production paths with `limits_dir` in place of the default,
// the relays of TAVRIN_PAIR_RELAYS with an 8-second query time-out, the
// wall clock. Started whether or not the daemon is paired: it only queries
// while an invite token is current. Nothing stops it; it ends after a
// pairing (the service is restarted then). A secret that gives no public
// key ends the listener with one line naming "valid machine secret".
// False when its thread cannot be started (nothing runs then).
bool spawn_pair_listener(const tavrin::crypto::Bytes32& machine_secret, std::filesystem::path limits_dir);

}  // namespace tavrind::runtime
