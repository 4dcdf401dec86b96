#pragma once
// The relay port: fetch the events matching a filter, publish one event.
// The implementation holds its relay list and its time-out; every call
// visits the relays in order.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"

namespace tavrin::sys::relay {

using primitives::NostrEvent;
using primitives::PubKey;

struct Filter {
  std::vector<std::uint16_t> kinds;     // "kinds"; empty = any
  std::vector<PubKey> authors;          // "authors"; empty = any
  std::vector<PubKey> p_tags;           // "#p"; empty = no condition
  std::optional<std::uint64_t> since;   // "since"
  std::optional<std::uint64_t> until;   // "until": latest created_at wanted (paging back in time)
  std::optional<std::uint64_t> limit;   // "limit" (most events of the whole call)

  bool matches(const NostrEvent& e) const {
    if (!kinds.empty()) {
      bool ok = false;
      for (auto k : kinds) ok = ok || k == e.kind;
      if (!ok) return false;
    }
    if (!authors.empty()) {
      bool ok = false;
      for (const auto& a : authors) ok = ok || a == e.pubkey;
      if (!ok) return false;
    }
    if (!p_tags.empty()) {
      bool ok = false;
      for (const auto& p : p_tags) ok = ok || e.has_tag("p", p.to_hex());
      if (!ok) return false;
    }
    if (since && e.created_at < *since) return false;
    if (until && e.created_at > *until) return false;
    return true;
  }
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct PublishOutcome {
  enum class Kind { Sent, Failed };
  Kind kind = Kind::Sent;
  std::string reason;  // Failed only: "connect: {}", "connect timeout", "rejected by relay", ...

  static PublishOutcome sent() { return {Kind::Sent, {}}; }
  static PublishOutcome failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  bool is_sent() const { return kind == Kind::Sent; }
  friend bool operator==(const PublishOutcome&, const PublishOutcome&) = default;
};

struct RelayIoError {
  std::string message;
};

// One caller's reading of one relay over the pages of a poll: what the
// caller already holds, and what the client learnt of the relay. Pass the
// same object for every page of that relay within the poll.
struct RelayReading {
  // Ids of events the caller has seen before, checked against their
  // content when first seen. Such events still come back, for the caller's
  // own bookkeeping (paging, order), but may have an empty content and are
  // not checked again: an id stands for one content.
  std::function<bool(const primitives::EventId&)> known;
  // Set by the client when the relay sent a run of forgeries (events whose
  // id or signature fail); the client then asks that relay nothing more
  // with this reading.
  bool forging = false;
};

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // One (relay URL, outcome) per configured relay, in order. Never fails.
  virtual std::vector<std::pair<std::string, PublishOutcome>> publish(const NostrEvent& event) = 0;
  // Matching events in order of arrival, each id once, cut to filter.limit.
  virtual std::expected<std::vector<NostrEvent>, RelayIoError> query(const Filter& filter) = 0;
  // One relay's share of `query` (`url` is one of relays()), for a caller
  // that walks the relays itself, e.g. to page each one back in time. The
  // default suits a port with one source behind all its names: the first
  // relay answers with the whole of `query`, the others with nothing.
  virtual std::expected<std::vector<NostrEvent>, RelayIoError> query_relay(const std::string& url,
                                                                           const Filter& filter) {
    const auto all = relays();
    if (all.empty() || url != all.front()) return std::vector<NostrEvent>{};
    return query(filter);
  }
  // The same within one poll's `reading` of that relay. The default ignores
  // the reading (a port whose events cost nothing to check).
  virtual std::expected<std::vector<NostrEvent>, RelayIoError> query_relay(const std::string& url,
                                                                           const Filter& filter,
                                                                           RelayReading& reading) {
    (void)reading;
    return query_relay(url, filter);
  }
  // The relays this transport visits, in order.
  virtual std::vector<std::string> relays() const = 0;
};

}  // namespace tavrin::sys::relay
