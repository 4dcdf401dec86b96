#pragma once
// The broker's and the main loop's way to the guardian: each operation is a
// query of the pairing relays or a publication to them through the Nostr
// transport; verification is the broker's. The four inner polls of one
// broker pass share one poll of the relays: the first of them with a given
// (since, now) fetches and opens the wraps for all four kinds, and each
// kind is then served once from it. Asked again for a kind it already
// served, or with another (since, now), the facade polls anew. Beside that
// the transport remembers what each wrap opened to (see TavrinTransport).
//
// Threads: every call opens its own relay connections, so one facade may
// publish from the bus service while the guardian worker polls through it;
// the shared poll has a lock of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/spine/transport_facade.hpp"
#include "tavrin/sys/relay.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/transport.hpp"

namespace tavrind::runtime {

// The broker's facade, plus the main loop's one publication of its own.
class GuardianFacade : public tavrin::spine::TransportFacade {
 public:
  // One status event (inner kind 31114, the marker tag alone) with the
  // payload as its content; the outcome is not reported.
  virtual void publish_status(std::string_view payload_json, std::uint64_t created_at) = 0;
};

// Each relay's share of a call.
inline constexpr std::chrono::milliseconds kRelayTimeout{8000};

class RealTransportFacade final : public GuardianFacade {
 public:
  // The production facade: a relay client over `relays` with an 8-second
  // time-out and the given trust, and the kernel's random source. An
  // invalid machine secret stops the process ("valid machine secret: …").
  RealTransportFacade(const tavrin::crypto::Bytes32& machine_secret, const tavrin::primitives::PubKey& peer,
                      std::vector<std::string> relays,
                      tavrin::sys::relay::TrustSet trust = tavrin::sys::relay::TrustSet::built_in());
  // Over other relay, entropy and CPU clock ports (tests).
  RealTransportFacade(const tavrin::crypto::Bytes32& machine_secret, const tavrin::primitives::PubKey& peer,
                      std::unique_ptr<tavrin::sys::relay::RelayTransport> relay,
                      std::unique_ptr<tavrin::transport::Entropy> entropy,
                      const tavrin::transport::CpuClock& cpu = tavrin::transport::real_cpu_clock());
  RealTransportFacade(const RealTransportFacade&) = delete;
  RealTransportFacade& operator=(const RealTransportFacade&) = delete;

  tavrin::spine::RequestSent publish_request(std::string_view payload_json, std::uint64_t created_at) override;
  tavrin::transport::InnerEvents poll_grants(std::uint64_t since, std::uint64_t now) override;
  tavrin::transport::InnerEvents poll_clauses(std::uint64_t since, std::uint64_t now) override;
  tavrin::transport::InnerEvents poll_usage_syncs(std::uint64_t since, std::uint64_t now) override;
  tavrin::transport::InnerEvents poll_releases(std::uint64_t since, std::uint64_t now) override;
  // The newest list per (author, list id), ordered by author hex, then id.
  std::vector<tavrin::transport::FetchedCuratorList> poll_curator_lists(
      const std::vector<tavrin::primitives::PubKey>& curators, std::uint64_t since) override;
  void emit_audit(const tavrin::primitives::Tags& tags, std::uint64_t created_at) override;
  tavrin::primitives::PubKey guardian_pubkey() const override { return peer_; }
  tavrin::primitives::PubKey machine_pubkey() const override { return transport_.machine_pubkey(); }

  void publish_status(std::string_view payload_json, std::uint64_t created_at) override;

  const tavrin::transport::TavrinTransport& transport() const { return transport_; }

 private:
  // False when the event could not be made (nothing was sent).
  tavrin::spine::RequestSent publish(std::uint16_t kind, tavrin::primitives::Tags extra, std::string content,
                                     std::uint64_t created_at);
  tavrin::transport::InnerEvents poll(std::uint16_t kind, std::uint64_t since, std::uint64_t now);

  // One poll of the relays for the four inner kinds, and the kinds served.
  struct SharedPoll {
    std::uint64_t since = 0;
    std::uint64_t now = 0;
    tavrin::transport::InnerEvents events;
    std::set<std::uint16_t> served;
  };

  std::unique_ptr<tavrin::sys::relay::RelayTransport> relay_;
  std::unique_ptr<tavrin::transport::Entropy> entropy_;
  tavrin::primitives::PubKey peer_;
  tavrin::transport::TavrinTransport transport_;
  std::mutex poll_m_;
  std::optional<SharedPoll> shared_;
};

// Keeps, per (author hex, list id), the list with the greatest created_at
// (the first met on a tie), ordered by author hex and then list id.
std::vector<tavrin::transport::FetchedCuratorList> newest_curator_lists(
    std::vector<tavrin::transport::FetchedCuratorList> lists);

}  // namespace tavrind::runtime
