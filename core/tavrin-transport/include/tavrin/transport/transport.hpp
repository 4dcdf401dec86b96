#pragma once
// The device's end of the private channel to its guardian: gift wraps
// addressed to the machine are fetched and opened, outgoing rumors are
// wrapped to the guardian and published to every relay. No retries and no
// verification of content: the broker decides what counts. The one memory
// is what each wrap opened to (WrapMemory), so that a wrap the relays keep
// handing back is opened once; a poll answers the same with or without it.
//
// Anyone may address wraps to the machine, so a poll bounds its work: it
// opens at most kPollLimit wraps, shared fairly among the relays, and asks
// each relay for at most kMaxPagesPerRelay answers. Wraps it had no budget
// for are opened by a later poll; remembered wraps cost no budget, and
// events whose id or signature fail never reach the budget at all.
//
// Threads: polls and publications may run at the same time from any
// threads; the memory has a lock of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/relay.hpp"
#include "tavrin/transport/curator.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/pair_offer.hpp"
#include "tavrin/transport/wrap_memory.hpp"

namespace tavrin::transport {

using sys::relay::PublishOutcome;
using sys::relay::RelayIoError;
using sys::relay::RelayTransport;

// (inner event, key that signed its seal), in the order of the fetched wraps.
using InnerEvents = std::vector<std::pair<NostrEvent, PubKey>>;
// (relay name, outcome), one per relay.
using PublishOutcomes = std::vector<std::pair<std::string, PublishOutcome>>;

// What one poll of the gift wraps cost.
struct WrapPollStats {
  std::size_t pages = 0;       // relay answers asked for
  std::size_t opened = 0;      // wraps opened past their own signature
  std::size_t remembered = 0;  // wraps answered from memory, opened by an earlier poll
  std::size_t deferred = 0;    // wraps left for a later poll: no budget left
};

// The wraps of one poll that opened to a rumor of a polled kind, in answer
// order (relay by relay, each relay's answers newest first as it sent them).
struct WrapPoll {
  std::vector<Unwrapped> opened;
  WrapPollStats stats;
};

class TavrinTransport {
 public:
  // Most gift wraps one poll opens; the rest wait for a later poll.
  static constexpr std::size_t kPollLimit = 256;
  // Most answers asked of one relay in one poll, each reaching further back.
  static constexpr std::size_t kMaxPagesPerRelay = 16;
  // Largest distance of a gift wrap's time from now, either way (48 hours).
  static constexpr std::uint64_t kMaxWrapAge = 172800;
  // Name of the single outcome of a publish whose wrap failed.
  static constexpr const char* kLocalName = "<local>";
  static constexpr const char* kWrapFailed = "wrap failed";

  // The relay port holds the relay list and the time-out of each exchange.
  // An invalid machine secret is a broken invariant: the process stops with
  // "valid machine secret: BadSecretKey".
  TavrinTransport(RelayTransport& relay, Entropy& entropy, const crypto::Bytes32& machine_secret,
                  const PubKey& guardian);
  ~TavrinTransport();
  TavrinTransport(const TavrinTransport&) = delete;
  TavrinTransport& operator=(const TavrinTransport&) = delete;

  const PubKey& machine_pubkey() const { return machine_pubkey_; }
  const PubKey& peer() const { return peer_; }
  // The relay URLs the port visits, in order.
  std::vector<std::string> relays() const { return relay_.relays(); }

  // Rumors of `inner_kind` carrying id and sig, from the gift wraps to the
  // machine since `since`; wraps that fail to open, are more than 48 hours
  // from `now`, carry another kind or an unsigned rumor are skipped.
  std::expected<InnerEvents, RelayIoError> poll_inner(std::uint16_t inner_kind, std::uint64_t since,
                                                      std::uint64_t now) const;
  // The same for several kinds at once, from one poll: each wrap is opened
  // at most once for all of them.
  std::expected<InnerEvents, RelayIoError> poll_inner_kinds(std::span<const std::uint16_t> inner_kinds,
                                                            std::uint64_t since, std::uint64_t now) const;

  // The gift wraps to the machine since `since` that open to a rumor of a
  // kind some poll here asks for (grants, clauses, usage syncs, releases,
  // pairing offers), signed or not. Each relay is asked again with "until"
  // at the oldest second it gave (then past that second when nothing new
  // came), until it gives nothing new, the window is covered or
  // kMaxPagesPerRelay answers were asked for; in the last case the next poll
  // spends half its pages going on from where this one stopped. Relay i
  // of n may open ceil(left / (n - i)) of the budget left; when wraps had to
  // wait while budget went unused, the relays are walked once more, in
  // order, with all that is left. A relay's failure ends the poll with its
  // error.
  std::expected<WrapPoll, RelayIoError> poll_wraps(std::uint64_t since, std::uint64_t now) const;

  // Wraps the rumor unchanged to the guardian (one-time key, seal nonce and
  // wrap nonce drawn in that order; seal and wrap both dated created_at) and
  // publishes it. A failed wrap sends nothing and gives
  // [("<local>", failed "wrap failed")].
  PublishOutcomes publish_rumor(const Rumor& rumor, std::uint64_t created_at) const;

  // One thin operation per message.
  PublishOutcomes submit_request(const Rumor& request, std::uint64_t created_at) const;  // 31111
  PublishOutcomes emit_audit(const Rumor& audit, std::uint64_t created_at) const;        // 31000
  PublishOutcomes emit_status(const Rumor& status, std::uint64_t created_at) const;      // 31114
  std::expected<InnerEvents, RelayIoError> poll_grants(std::uint64_t since, std::uint64_t now) const;  // 31112

  // The public kind-30100 lists of the given curators: only events whose id
  // and signature hold and whose author is one of `curators` are kept,
  // whatever the relays hand back, at most kPollLimit of them. No curators:
  // no query, no lists.
  std::expected<std::vector<FetchedCuratorList>, RelayIoError> poll_curator_lists(
      std::span<const PubKey> curators, std::optional<std::uint64_t> since) const;

  // Accepted pairing offers (kind-31117 rumors, signed or not) from the gift
  // wraps to the machine since `since`, each with the seal's signer.
  std::expected<std::vector<ReceivedPairOffer>, RelayIoError> poll_pair_offers(std::uint64_t since,
                                                                               std::uint64_t now) const;

 private:
  RelayTransport& relay_;
  Entropy& entropy_;
  crypto::Bytes32 machine_secret_{};
  PubKey machine_pubkey_;
  PubKey peer_;
  mutable WrapMemory memory_;
  // Per relay URL, where the last poll stopped walking back for want of
  // pages; the next poll goes on from there.
  mutable std::mutex resume_m_;
  mutable std::map<std::string, std::uint64_t> resume_;
};

}  // namespace tavrin::transport
