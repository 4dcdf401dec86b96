#pragma once
// The relay port: fetch the events matching a filter or ask a relay how
// many it holds, publish one event.
// The implementation holds its relay list and its time-out; every call
// visits the relays in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"

namespace tavrin::sys::relay {

using crypto::event::CheckedEvent;
using primitives::EventId;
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

// Marks (see PageOptions::max_frame_marks) enough for any message a relay
// sends about gift wraps or publications: a wrap of the largest seal holds
// about 40, and about 1,500 more from a relay that escapes each "/" of its
// content; an "OK", "EOSE" or "NOTICE" a handful. A 1 MiB text of brackets
// holds a million.
inline constexpr std::size_t kSmallFrameMarks = 16384;
// Largest message accepted from a relay; a larger one ends that exchange.
// A relay that ends its answers on a budget of bytes stops short of the
// next event, which may be as large as this.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// What the frames that gave answers nothing have cost so far, as the relay
// client counts them (see PageOptions::idle).
struct IdleAllowance {
  std::size_t spent = 0;
};

// What the caller of query_page asks beyond the filter.
struct PageOptions {
  // The answer is read until then at the latest, connection included, as
  // well as within the port's own time-outs.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Ids of events the caller holds a genuine copy of already: such events
  // may come back without their id and signature checked, so the caller
  // takes nothing from them but the id. Empty: every event is checked.
  std::function<bool(const EventId&)> known;
  // Names of frames refused unread (Page::refused_frames) that the caller
  // has passed already: such a frame costs the answer nothing. Asked of no
  // event that reads, whatever id it has.
  std::function<bool(const EventId&)> passed;
  // Each message of the answer holding more marks than this (brackets,
  // braces, commas, colons, values and backslashes) is taken as malformed
  // and skipped unread: a caller whose events are all small in structure
  // keeps a relay from making it read dense texts.
  std::size_t max_frame_marks = primitives::kAnyMarks;
  // When set, the answer is read as a stream: each event that would be
  // kept is handed to it on arrival instead (Page::events stays empty),
  // and no bound of the port's on the number or size of one answer's
  // events applies. Reading ends at the relay's end of stored events, a
  // deadline, a run of failures, or when this gives false.
  std::function<bool(CheckedEvent&&)> stream;
  // When set, the frames of the answer that give it nothing (notices,
  // repeats, events the filter leaves out, ...) are counted on it together
  // with those of every earlier answer it was given to, instead of afresh:
  // one for all the answers of one relay in one poll keeps a relay that
  // sends a fresh event after each run of them from costing a whole share
  // on every page. An answer that finds it spent ends as at a deadline
  // (Page::timed_out); one whose own such frames alone came to a share
  // ends as junk (Page::forging), as without it.
  IdleAllowance* idle = nullptr;
};

// One relay's answer to one query_page.
struct Page {
  // In arrival order. Those the port found genuine say so; any other (one
  // `known` named, or from a port that checks nothing) is checked by
  // whoever needs it genuine.
  std::vector<CheckedEvent> events;
  // The answer ended because a deadline passed (the port's time-out or the
  // caller's), the caller's PageOptions::idle was spent, or the connection
  // failed or closed first, not because the relay said it had sent all it
  // held: the relay may hold more matching events, newer or older, than it
  // sent.
  bool timed_out = false;
  // Of a timed-out answer: the relay closed or broke the connection before
  // any deadline passed, so that the answer's time was not spent.
  bool closed = false;
  // The bytes the relay sent for this answer as they came off the line,
  // from its first message on (0: the port does not count them).
  std::size_t bytes = 0;
  // The answer was ended by too many failures: events whose id or
  // signature failed and frames refused unread, counted over the whole
  // answer, so that what the relay puts between them cannot keep it going;
  // or by too many frames that gave it nothing.
  bool forging = false;
  // The events of the answer whose id or signature failed, as (created_at,
  // id), in arrival order: a caller going on may pass them by id.
  std::vector<std::pair<std::uint64_t, EventId>> forged;
  // Frames of the answer refused unread (malformed, or over the marks
  // bound), and the one that ended a run of frames that gave it nothing.
  std::size_t refused = 0;
  // Each frame refused unread, once, by what it is: the id it names and
  // its date where those read, else the hash of its bytes and no date; and
  // whether the caller's `known` named it (it cost the answer nothing). A
  // caller going on may pass them by that name.
  struct RefusedFrame {
    std::optional<std::uint64_t> created_at;
    EventId id;
    bool known = false;
  };
  std::vector<RefusedFrame> refused_frames;
};

// The events themselves, for a caller that checks them itself.
inline std::vector<NostrEvent> bare_events(std::vector<CheckedEvent>&& events) {
  std::vector<NostrEvent> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(std::move(e).release());
  return out;
}

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // One (relay URL, outcome) per configured relay, in order. Never fails.
  virtual std::vector<std::pair<std::string, PublishOutcome>> publish(const NostrEvent& event) = 0;
  // Matching events in order of arrival, each id once, cut to filter.limit.
  virtual std::expected<std::vector<NostrEvent>, RelayIoError> query(const Filter& filter) = 0;
  // One answer of one relay (`url` is one of relays()) to `filter`, for a
  // caller that walks the relays itself, e.g. to page each one back in time.
  // The default suits a port with one source behind all its names: the
  // first relay answers with the whole of `query`, the others with nothing.
  virtual std::expected<Page, RelayIoError> query_page(const std::string& url, const Filter& filter,
                                                       const PageOptions& options) {
    (void)options;
    const auto all = relays();
    if (all.empty() || url != all.front()) return Page{};
    auto events = query(filter);
    if (!events) return std::unexpected(std::move(events.error()));
    Page page;
    for (auto& e : *events) {
      if (!options.stream)
        page.events.emplace_back(std::move(e));
      else if (!options.stream(CheckedEvent(std::move(e))))
        break;
    }
    return page;
  }
  // How many events one relay (`url` is one of relays()) says it holds
  // that match `filter`, all of them whatever its "limit", asked by
  // NIP-45 COUNT and read until `deadline` at the latest, as well as
  // within the port's own time-outs. Nothing when the relay gives no exact
  // count: it refuses or does not know COUNT, calls its number
  // approximate, answers with anything else, or not in time. An error only
  // where query_page would give one in the same case.
  //
  // A count is the relay's word, never a fact: it may say any number and
  // withhold events whatever it says. A caller may use it only to leave
  // unread again what it has read before, when the number has not moved;
  // never to take an event for gone, nor anything it has not read for
  // read. The default gives no count, which costs such a caller its
  // re-reading and nothing else.
  virtual std::expected<std::optional<std::uint64_t>, RelayIoError> count(
      const std::string& url, const Filter& filter, std::chrono::steady_clock::time_point deadline) {
    (void)url;
    (void)filter;
    (void)deadline;
    return std::optional<std::uint64_t>{};
  }
  // The clock by which the port keeps its time-outs and the deadlines of
  // query_page.
  virtual std::chrono::steady_clock::time_point clock_now() const { return std::chrono::steady_clock::now(); }
  // The relays this transport visits, in order.
  virtual std::vector<std::string> relays() const = 0;
};

}  // namespace tavrin::sys::relay
