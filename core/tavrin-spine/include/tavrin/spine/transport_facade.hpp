#pragma once
// The guardian side of the broker: queries of the relays and publications
// to them. Nothing here reports a relay's failure: it gives an empty
// answer, a publication nobody took is lost. What arrives is not checked
// here; the broker verifies it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/transport/curator.hpp"
#include "tavrin/transport/transport.hpp"

namespace tavrin::spine {

// What became of one request event: taken by at least one relay, not made
// at all (a payload too large to encrypt), or made and taken by no relay
// (none could be reached, or each refused it).
enum class RequestSent { Sent, NotMade, NoRelayTook };

class TransportFacade {
 public:
  virtual ~TransportFacade() = default;
  // One request event (inner kind 31111) with the payload as its content.
  virtual RequestSent publish_request(std::string_view payload_json, std::uint64_t created_at) = 0;
  // Inner events of kinds 31112, 31113, 31115 and 31116 since `since`.
  virtual transport::InnerEvents poll_grants(std::uint64_t since, std::uint64_t now) = 0;
  virtual transport::InnerEvents poll_clauses(std::uint64_t since, std::uint64_t now) = 0;
  virtual transport::InnerEvents poll_usage_syncs(std::uint64_t since, std::uint64_t now) = 0;
  virtual transport::InnerEvents poll_releases(std::uint64_t since, std::uint64_t now) = 0;
  // The public lists of these curators; no curators, no query.
  virtual std::vector<transport::FetchedCuratorList> poll_curator_lists(const std::vector<primitives::PubKey>& curators,
                                                                       std::uint64_t since) = 0;
  // One audit event (inner kind 31000): the marker tag, then these tags.
  virtual void emit_audit(const primitives::Tags& tags, std::uint64_t created_at) = 0;
  // The keys the facade was built with.
  virtual primitives::PubKey guardian_pubkey() const = 0;
  virtual primitives::PubKey machine_pubkey() const = 0;
};

}  // namespace tavrin::spine
