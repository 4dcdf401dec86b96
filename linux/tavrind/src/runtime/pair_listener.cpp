/*
 * Starts the pairing listener on its own detached thread and returns whether that thread could be
 * started. The thread derives the device public key from the machine secret, then builds the relay
 * transport, entropy source, Tavrin transport and clock. It runs the pairing listener with the
 * production pin paths, except that limits_dir is replaced by the directory given. Every failure
 * inside the thread is written to stderr and ends only that thread.
 */
#include "tavrind/runtime/pair_listener.hpp"

#include <exception>
#include <iostream>

#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrind/pairing/pair_listener.hpp"

namespace tavrind::runtime {

bool spawn_pair_listener(const tavrin::crypto::Bytes32& machine_secret, std::filesystem::path limits_dir) {
  // The secret is copied into the lambda and the directory moved into it, so the thread does not
  // depend on the caller's storage after this returns.
  return tavrin::primitives::threads::start_detached("pair listener", [secret = machine_secret, dir = std::move(limits_dir)] {
    // Nothing may leave this thread: the rest of the daemon goes on without
    // the listener.
    try {
      auto device = tavrin::crypto::xonly_pubkey(secret);
      // No public key can be derived from the secret, so the listener never starts.
      if (!device) {
        std::cerr << "tavrind: pair listener stopped: valid machine secret\n";
        return;
      }
      auto paths = pairing::pair_commit::PinPaths::production();
      // Only limits_dir differs from the production paths, so pairings commit into the daemon's
      // configured limits directory.
      paths.limits_dir = dir;
      tavrin::sys::relay::RealRelayTransport relay(pairing::pair_listener::pair_relays(), pairing::pair_listener::kRelayTimeout);
      tavrin::transport::RealEntropy entropy;
      const tavrin::transport::TavrinTransport transport(relay, entropy, secret,
                                                         tavrin::primitives::PubKey::from_bytes(*device));
      const tavrin::sys::RealClock clock;
      pairing::pair_listener::ListenerPorts ports{.transport = transport,
                                         .clock = clock,
                                         .runner = tavrin::sys::process::system_runner(),
                                         .subject = [] { return pairing::pair_listener::draw_subject(); },
                                         .sleep = {},
                                         .log = std::cerr};
      pairing::pair_listener::run(paths, ports);
    } catch (const std::exception& e) {
      std::cerr << "tavrind: pair listener stopped: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "tavrind: pair listener stopped\n";
    }
  }).has_value();
}

}  // namespace tavrind::runtime
