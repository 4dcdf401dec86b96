#pragma once
// The device's end of the private channel to its guardian: gift wraps
// addressed to the machine are fetched and opened, outgoing rumors are
// wrapped to the guardian and published to every relay. No retries and no
// verification of content: the broker decides what counts. The one memory
// is of the wraps already opened (WrapMemory), so that a wrap the relays
// keep handing back is opened once; it keeps the rumors a poll is after.
//
// Anyone may address wraps to the machine, so a poll bounds its work: it
// spends at most kPollOpening of the polling thread's CPU time reading and
// opening wraps, shared fairly among the relays, asks each relay for at
// most kMaxPagesPerRelay answers and spends at most kRelayTimeBudget on it.
// Spam costs polls in proportion to its size: a count of openings would
// let spam posted faster than it opens them hold back what lies below.
// Each walk is a walk::RelayWalk (walk.hpp). Half of each relay's share walks down from the
// newest wraps; the other half walks on, poll after poll, from where the
// last poll left off down to the start of the window, and then starts
// again from the top. So whatever floods the newest seconds, and whatever
// the memory has had to forget, every wrap in the window is reached within
// the polls it takes to page once through what the relays hold.
//
// Threads: polls and publications may run at the same time from any
// threads; the memory and the walk's place have locks of their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/relay.hpp"
#include "tavrin/transport/cpu_clock.hpp"
#include "tavrin/transport/curator.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/pair_offer.hpp"
#include "tavrin/transport/walk.hpp"
#include "tavrin/transport/wrap_memory.hpp"

namespace tavrin::transport {

using sys::relay::PublishOutcome;
using sys::relay::RelayIoError;
using sys::relay::RelayTransport;

// (inner event, key that signed its seal), in the order of the fetched wraps.
using InnerEvents = std::vector<std::pair<NostrEvent, PubKey>>;
// (relay name, outcome), one per relay.
using PublishOutcomes = std::vector<std::pair<std::string, PublishOutcome>>;

class TavrinTransport {
 public:
  // Most curator lists one poll takes.
  static constexpr std::size_t kPollLimit = 256;
  // Most CPU time one poll spends opening gift wraps (some 10,000 of them);
  // the rest wait for a later poll. Spam posted faster than this is opened
  // costs that many polls, however much of it there is.
  static constexpr std::chrono::milliseconds kPollOpening{1000};
  // Most answers asked of one relay in one poll, each reaching further back.
  static constexpr std::size_t kMaxPagesPerRelay = 16;
  // Most bytes one poll reads again of one relay's wraps met before. A new
  // message may be dated up to two days back, into a span read already,
  // and no query asks a relay what it was sent since a time: some reading
  // again is the price of gift wraps. Past this, the rest of the window is
  // read again over the later polls, each going on where the last stopped,
  // so wraps anyone can post cost the line this much a poll, not all of
  // them every poll.
  static constexpr std::size_t kMaxRereadBytes = 2'000'000;
  // Most time one poll spends on one relay: two of the facade's 8-second
  // exchanges. An answer that ends at a deadline with few wraps to open in
  // it ends that relay's part of the poll, so a relay that drips cannot
  // hold the poll from the next one; a slow line's answers are walked on.
  static constexpr std::chrono::seconds kRelayTimeBudget{16};
  // Largest distance of a gift wrap's time from now, either way (48 hours).
  static constexpr std::uint64_t kMaxWrapAge = 172800;
  // Name of the single outcome of a publish whose wrap failed.
  static constexpr const char* kLocalName = "<local>";
  static constexpr const char* kWrapFailed = "wrap failed";

  // The relay port holds the relay list and the time-out of each exchange.
  // An invalid machine secret is a broken invariant: the process stops with
  // "valid machine secret: BadSecretKey".
  TavrinTransport(RelayTransport& relay, Entropy& entropy, const crypto::Bytes32& machine_secret,
                  const PubKey& guardian, WrapMemory::Limits memory_limits = {},
                  const CpuClock& cpu = real_cpu_clock());
  ~TavrinTransport();
  TavrinTransport(const TavrinTransport&) = delete;
  TavrinTransport& operator=(const TavrinTransport&) = delete;

  const PubKey& machine_pubkey() const { return machine_pubkey_; }
  const PubKey& peer() const { return peer_; }
  // The relay URLs the port visits, in order.
  std::vector<std::string> relays() const { return relay_.relays(); }

  // Rumors of `inner_kind` (a grant, clause, usage sync or release)
  // carrying id and sig and sealed by the guardian, from the gift wraps to
  // the machine since `since`; wraps that fail to open, are more than 48
  // hours from `now`, carry another kind, an unsigned rumor or anyone
  // else's are skipped.
  std::expected<InnerEvents, RelayIoError> poll_inner(std::uint16_t inner_kind, std::uint64_t since,
                                                      std::uint64_t now) const;
  // The same for several kinds at once, from one poll: each wrap is opened
  // at most once for all of them.
  std::expected<InnerEvents, RelayIoError> poll_inner_kinds(std::span<const std::uint16_t> inner_kinds,
                                                            std::uint64_t since, std::uint64_t now) const;

  // The gift wraps to the machine since `since` that open to a rumor of
  // `interest`. Each relay, in order, may spend (left / (n - i)) of the
  // budget left: half of it for a walk down from its newest wraps, half for
  // the walk that goes on from where the last poll left it (the two take
  // turns at going first, and the second also gets what the first left).
  // A walk asks again with "until" at the oldest second given (then past
  // that second when nothing new came) until the relay gives nothing new,
  // its share is spent, its pages or the relay's time are used up, or an
  // answer ends at its deadline. An answer that brings a single second is
  // followed by one for that second alone (since = until, a limit of
  // 5,000, which each relay cuts to its own cap), read as a stream: each wrap opened on arrival within
  // the share, the walk's mark keeping the ids of that second dealt with,
  // so the next poll goes on inside it. An answer ended by forgeries, or by
  // frames refused unread, goes on past them: forgeries are passed by id,
  // refused frames by their names (Page::refused_frames), by this walk and,
  // through a bounded memory of their own kept per relay, by later ones,
  // so a second whose answer began with them is asked again until it is
  // read through, and none is paid for twice. One ended by frames that name
  // nothing, or by names with no date met twice running with none passed,
  // ends the relay's part of the poll, and the next goes on from there. The
  // walk from the newest opens nothing dated past a few minutes ahead of
  // now, going on from there: what is dated further ahead is the walk going
  // on's, which starts again from the top of the window. Every answer is asked with a limit; one with fewer than
  // that and than the relay ever gave in full holds all there is.
  // Below the reach of the walk from the newest, a sweep goes on from poll
  // to poll down to the walk going on, as deep again as a poll's pages go,
  // then starts again under the newest: in the polls where the walk going
  // on goes first it takes the newest's place, and in the others it takes
  // the pages that walk left, so that a message dated near now but below
  // that reach arrives within a few polls, however long the walk going on
  // takes to come round. The walk going on, second, opens at most its half.
  // Budget that relays left unused goes, in relay order, to the walks that
  // still had wraps to open. A relay's failure ends the poll with its error.
  std::expected<WrapPoll, RelayIoError> poll_wraps(std::uint64_t since, std::uint64_t now,
                                                   WrapInterest interest = WrapInterest::GuardianMessages) const;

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
  const CpuClock& cpu_;
  crypto::Bytes32 machine_secret_{};
  PubKey machine_pubkey_;
  PubKey peer_;
  mutable WrapMemory memory_;
  // Forgeries and frames refused unread that the walks have met, by relay,
  // so that later walks pass them unread; bounded as `memory_` is.
  mutable WrapMemory passed_;
  crypto::Bytes32 relay_key_{};
  mutable std::mutex walks_m_;
  // Per relay URL, what its walks keep from poll to poll.
  mutable std::map<std::string, walk::RelayMarks> walks_;
};

}  // namespace tavrin::transport
