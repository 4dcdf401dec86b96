#pragma once
// The relay client: NIP-01 over TLS WebSocket, one fresh connection per
// relay and call, relays visited one after another in their given order.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/sys/relay.hpp"

namespace tavrin::sys::relay::real {

// One message from a relay, as parse_relay_message classifies it.
struct RelayMessage {
  struct Event {
    std::string sub_id;
    NostrEvent event;
    // The event's id was known to the reader's caller: its content was not
    // taken (empty), and nothing of it was checked beyond its form.
    bool known = false;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Eose {
    std::string sub_id;
    friend bool operator==(const Eose&, const Eose&) = default;
  };
  struct Ok {
    std::string event_id;  // as the relay sent it
    bool accepted = false;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  std::variant<Event, Eose, Ok, Other, Malformed> value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// The subscription id of every REQ, COUNT and CLOSE this client sends.
inline constexpr std::string_view kSubId = "tavrin";
// Most events kept from one relay in one query.
inline constexpr std::size_t kMaxEventsPerRelay = 1024;
// Largest message accepted from a relay; a larger one ends that exchange.
inline constexpr std::size_t kMaxMessageBytes = relay::kMaxMessageBytes;

// ["REQ",<sub id>,{filter}]: the filter's keys "#p", "authors", "kinds",
// "limit", "since" in this order, each only when present. Compact.
std::string req_message(std::string_view sub_id, const Filter& filter);
// ["COUNT",<sub id>,{filter}], the filter as req_message writes it.
std::string count_message(std::string_view sub_id, const Filter& filter);
// ["CLOSE",<sub id>]
std::string close_message(std::string_view sub_id);
// ["EVENT",{event}] with the event's keys in byte order.
std::string event_message(const NostrEvent& event);
// Classifies a message as its JSON tree would be read (the record layer's
// rules), without building one: about one pass over the text, whatever its
// shape. With `known`, an event whose id it names comes back `known`,
// without its content. A text of more than `max_marks` marks is Malformed,
// unread.
RelayMessage parse_relay_message(std::string_view text,
                                 const std::function<bool(const primitives::EventId&)>& known = {},
                                 std::size_t max_marks = primitives::kAnyMarks);

// What a relay's message says of its answer to a COUNT for `sub_id`.
struct CountReply {
  enum class Kind {
    Unrelated,  // nothing of it: another subscription's, another message, junk
    Refused,    // no count will come: a CLOSED, a NOTICE naming COUNT or
                // in NIP-01's words of a refusal ("error:", "invalid:", ...),
                // an approximate number, or an answer that is no count
    Count,
  };
  Kind kind = Kind::Unrelated;
  std::uint64_t count = 0;  // Count only
  friend bool operator==(const CountReply&, const CountReply&) = default;
};
// ["COUNT",<sub id>,{"count":N}] with N an unsigned integer, each key once,
// and "approximate" false or absent, is a Count. Texts of more than
// kSmallFrameMarks marks are Unrelated, unread: an answer is a few.
CountReply read_count_reply(std::string_view text, std::string_view sub_id);

// Whether a message may be `word` for `second` (a subscription id, an
// event id), judged by its first two elements: false when the first is a
// string other than `word`, or is `word` and the second a string other than
// `second`. Neither string is read further than the first character that
// differs, nor anything after them, so a frame of a megabyte that says what
// it is in its first bytes costs no more than those (and any blanks before
// them). A message it says false of is no such message, whether or not the
// rest of it reads; one of any other shape it leaves to be read whole.
bool may_be(std::string_view text, std::string_view word, std::string_view second);

// The frames of one exchange that give it nothing. Without a bound a relay
// sending them as fast as they are read costs a core for the whole of the
// exchange's time. Each costs its reading: the TLS and WebSocket layers'
// passes over its bytes (a megabyte costs some milliseconds, whatever it
// holds) and some work for each frame. The share leaves room for a relay
// that sends what the filter leaves out (one that ignores "since", say:
// 5,000 short unwanted events) and a few notices, and holds what any relay
// costs a poll to a few tens of milliseconds; a relay that sends more gives
// its messages a poll later, never at the cost of another relay's.
//
// Below the messages, a relay may make one message cost any number of TLS
// records and WebSocket frames (empty ones among them, which complete no
// read); what that costs beyond the same message sent plainly (WireExcess)
// counts on the same share, whatever the message turns out to be.
class IdleFrames {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
  // What a frame costs beyond its bytes, in bytes' worth (a frame of a few
  // bytes costs about what a kilobyte more of a large one does), so that
  // small ones end an exchange too.
  static constexpr std::size_t kFrameCost = 1024;
  static constexpr std::size_t cost(std::size_t frame_bytes) { return frame_bytes + kFrameCost; }

  IdleFrames() = default;
  // Counting on `shared` as well (when not null), which then bounds these
  // frames together with those of the other exchanges it was given to.
  explicit IdleFrames(IdleAllowance* shared) : shared_(shared) {}
  // One such frame, and what reading it cost in excess; false once they
  // come to kMaxBytes, in this exchange or on the shared count.
  bool take(std::size_t frame_bytes, std::size_t excess = 0) { return charge(cost(frame_bytes) + excess); }
  // `amount` bytes' worth read for nothing, the same way.
  bool charge(std::size_t amount) {
    bytes_ += amount;
    if (shared_) shared_->spent += amount;
    return bytes_ < kMaxBytes && (!shared_ || shared_->spent < kMaxBytes);
  }
  // Whether charge(amount) would leave room, charging nothing.
  bool room(std::size_t amount) const {
    return bytes_ + amount < kMaxBytes && (!shared_ || shared_->spent + amount < kMaxBytes);
  }
  // Those of this exchange alone came to kMaxBytes.
  bool full() const { return bytes_ >= kMaxBytes; }

 private:
  std::size_t bytes_ = 0;
  IdleAllowance* shared_ = nullptr;
};

// What reading costs below the messages beyond their plain framing, in
// IdleFrames' bytes: a message sent plainly is one WebSocket frame in full
// TLS records. Each record is read on its own, as a frame is; a byte that
// is no payload is a frame header's, an empty record's or padding, read
// for nothing, and many of them a record's worth of empty frames. How a
// relay packs its messages into records is its own (several messages in
// one record, or one read across two, are paid for as they end), so what a
// message leaves of its plain allowance is credited to the next ones, up to
// kCredit; what reading costs past the credit is owed at once, whether the
// message is still being read (empty frames end none) or what it turns out
// to be. Each read from the socket is work too, whatever TLS makes of it:
// a relay that hands its bytes over a few at a time costs a read for each
// few, so the reads past what kSegmentBytes segments would take count on
// the share too.
class WireExcess {
 public:
  static constexpr std::int64_t kRecordBytes = std::int64_t{16} << 10;  // TLS's largest plaintext
  // A record's header, explicit IV, MAC or tag, and a block of padding.
  static constexpr std::int64_t kRecordOverhead = 5 + 16 + 48 + 16;
  static constexpr std::int64_t kFrameHeader = 14;
  static constexpr std::int64_t kByteBesideCost = 16;
  // Segments smaller than any network's own, and a few reads besides for
  // each record and message.
  static constexpr std::int64_t kSegmentBytes = 512;
  static constexpr std::int64_t kReadsPerRecord = 2;
  static constexpr std::int64_t kReadsPerMessage = 4;
  // A read that brings a byte or two costs the reactor's turn and a TLS
  // attempt, as much as a few frames.
  static constexpr std::int64_t kReadCost = 4 * std::int64_t{IdleFrames::kFrameCost};
  // Two records of 16 KiB read for nothing.
  static constexpr std::int64_t kCredit =
      2 * ((kRecordBytes + kRecordOverhead) * kByteBesideCost + std::int64_t{IdleFrames::kFrameCost});

  // `wire` bytes in `records` TLS records, taken in `reads` reads, since
  // the last message ended, and `payload` bytes of the message being read:
  // what would be owed were it to end now.
  std::size_t owed(std::size_t wire, std::size_t records, std::size_t reads, std::size_t payload) const {
    return static_cast<std::size_t>(std::max<std::int64_t>(balance_ + change(wire, records, reads, payload), 0));
  }
  // The same for a message that ended, whole; counting starts again after
  // it, and what is owed is paid.
  std::size_t settle(std::size_t wire, std::size_t records, std::size_t reads, std::size_t payload) {
    balance_ = std::max(balance_ + change(wire, records, reads, payload), -kCredit);
    const std::int64_t paid = std::max<std::int64_t>(balance_, 0);
    balance_ -= paid;
    return static_cast<std::size_t>(paid);
  }

 private:
  static std::int64_t change(std::size_t wire, std::size_t records, std::size_t reads, std::size_t payload) {
    const auto w = static_cast<std::int64_t>(wire);
    const auto r = static_cast<std::int64_t>(records);
    const auto p = static_cast<std::int64_t>(payload);
    const std::int64_t plain_records = p / kRecordBytes + 2;
    const std::int64_t plain = (kFrameHeader + plain_records * kRecordOverhead) * kByteBesideCost +
                               plain_records * std::int64_t{IdleFrames::kFrameCost};
    const std::int64_t plain_reads = w / kSegmentBytes + r * kReadsPerRecord + kReadsPerMessage;
    const std::int64_t extra_reads = std::max<std::int64_t>(static_cast<std::int64_t>(reads) - plain_reads, 0);
    return (w - p) * kByteBesideCost + r * std::int64_t{IdleFrames::kFrameCost} - plain +
           extra_reads * kReadCost;
  }
  std::int64_t balance_ = -kCredit;
};

// One relay's answer to a REQ for the subscription kSubId, read frame by
// frame: keeps the events of the subscription that match the filter, each
// id once and at most kMaxEventsPerRelay of them, when their id is the hash
// of their content and their signature holds, or when `known` names the id
// (those come back without their content, unchecked). With `stream`, each
// such event is handed to it instead of kept, and neither cap applies. Says
// when to stop reading: at the subscription's EOSE, at either cap, when
// `stream` gives false, or at the kForgedRun-th failure of the answer: an
// event whose id or signature failed, or a frame refused unread (malformed,
// or of more than `max_marks` marks, which counts once more for each
// kRefusedBytesPerFailure of it), unless `passed` names it (refused_name)
// the first time the answer holds it: such a frame is passed by what it
// is, as a forgery by its id. Failures are counted over the whole
// answer, so no event between them (known ones cost no check) keeps a
// relay reading forgeries or junk at no end; `forging` then says so. Frames
// that give the answer nothing (a repeat, an event the filter does not
// match, another subscription's, a NOTICE or any other message, a binary
// frame) end it too, as junk, once IdleFrames has had its fill of them,
// together with what any frame cost below the messages beyond its plain
// framing (its excess, finished or still being read); when they only spent
// the rest of the caller's `idle`, the answer ends without a verdict on the
// relay (`idle_spent`).
class AnswerReader {
 public:
  static constexpr std::size_t kForgedRun = 64;
  // Four 1 MiB frames of junk end an answer, as 64 forgeries do.
  static constexpr std::size_t kRefusedBytesPerFailure = std::size_t{64} << 10;
  // Most memory the kept events of one answer may take (as event_bytes
  // counts it): anyone may sign 1 MiB events to the device, and a tag of
  // two characters on the wire takes some forty bytes once read. What the
  // relay did not get to send is asked for by the caller's next page.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
  using Stream = std::function<bool(CheckedEvent&&)>;

  // `known` may be empty (every event is checked); both, and `stream` and
  // `passed` when given, must outlive the reader.
  AnswerReader(const Filter& filter, const std::function<bool(const primitives::EventId&)>& known,
               std::size_t max_marks = primitives::kAnyMarks, const Stream* stream = nullptr,
               const std::function<bool(const primitives::EventId&)>* passed = nullptr,
               IdleAllowance* idle = nullptr);
  // One text frame, and what reading it cost in excess (WireExcess):
  // that counts as frames that give nothing do, whatever the frame gave.
  // False when the answer should not be read further.
  bool take(std::string_view frame, std::size_t excess = 0);
  // A frame that is not read (a binary one), the same way.
  bool skip(std::size_t frame_bytes, std::size_t excess = 0) { return idle(IdleFrames::cost(frame_bytes) + excess); }
  // A message still being read has cost `excess` so far: false, as take
  // would be once it is counted, when that leaves no room (it is then
  // counted, and the answer ends).
  bool reading(std::size_t excess) { return idle_.room(excess) || idle(excess); }
  // Whether `excess` more would leave room, counting nothing.
  bool room(std::size_t excess) const { return idle_.room(excess); }
  // What was read after the answer ended (in closing), counted without a
  // verdict on the answer.
  void count(std::size_t excess) { idle_.charge(excess); }
  // The kept events, in arrival order, each found genuine but those
  // `known` named.
  std::vector<CheckedEvent> events() && { return std::move(kept_); }
  // The answer was ended by failures.
  bool forging() const { return forging_; }
  // The answer was ended by the caller's allowance for frames that give
  // nothing, which earlier answers had mostly spent.
  bool idle_spent() const { return idle_spent_; }
  // The failed events met, as Page::forged, and the frames refused.
  const std::vector<std::pair<std::uint64_t, primitives::EventId>>& forged() const { return forged_; }
  std::size_t refused() const { return refused_; }
  // Each frame refused unread, once, as Page::refused_frames.
  const std::vector<Page::RefusedFrame>& refused_frames() const { return refused_frames_; }

 private:
  bool fail(std::size_t weight);
  // The frame, as take was given it.
  bool read(std::string_view frame);
  // `amount` of IdleFrames read for nothing; false once they end the answer.
  bool idle(std::size_t amount);
  // The frame being read gave nothing: its cost and its excess.
  bool for_nothing(std::size_t frame_bytes);
  // What is yet to be counted of the excess of the frame being read.
  std::size_t excess_ = 0;

  const Filter& filter_;
  const std::function<bool(const primitives::EventId&)>& known_;
  const Stream* stream_;
  const std::function<bool(const primitives::EventId&)>* passed_;
  std::vector<CheckedEvent> kept_;
  std::set<primitives::EventId> ids_;
  std::set<primitives::EventId> refused_ids_;  // names of the frames refused
  std::vector<std::pair<std::uint64_t, primitives::EventId>> forged_;
  std::vector<Page::RefusedFrame> refused_frames_;
  std::size_t max_marks_;
  std::size_t kept_bytes_ = 0;
  IdleFrames idle_;
  std::size_t refused_ = 0;
  std::size_t failures_ = 0;
  bool forging_ = false;
  bool idle_spent_ = false;
};

// The name of a frame refused unread: the "id" and "created_at" of the
// event object of an ["EVENT", <sub id>, {...}] frame where they read (64
// hex digits, a number), found by one loose pass that builds nothing and
// stops once it has both; the SHA-256 of the frame's bytes, and no date,
// when no id reads. A name, not a claim: nothing of the frame is trusted.
Page::RefusedFrame refused_name(std::string_view frame);

// The memory an event takes once read, near enough: its strings with the
// room each takes, and the vectors that hold them.
std::size_t event_bytes(const NostrEvent& event);

// The root certificates a transport trusts, as PEM texts.
class TrustSet {
 public:
  // The public web-PKI roots compiled into the program.
  static TrustSet built_in();
  // Exactly the certificates of the given PEM texts (tests use a CA of
  // their own this way).
  static TrustSet from_pem(std::vector<std::string> pems);

  const std::vector<std::string>& pems() const { return pems_; }

 private:
  std::vector<std::string> pems_;
};

// A relay URL taken apart: "wss://host[:port][/path][?query][#fragment]".
struct RelayUrl {
  std::string host;         // without brackets
  bool host_is_ip = false;  // an IPv4 or bracketed IPv6 literal
  std::uint16_t port = 443;
  std::string host_header;  // host, bracketed for IPv6, ":port" unless 443
  std::string target;       // path and query, "/" when empty
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};
// Refuses other schemes, an empty host, a bad port, user information, and
// any blank, NUL or other control character.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

// How long the close of an exchange waits for the relay's own close frame.
inline constexpr std::chrono::milliseconds kCloseAllowance{250};

// Name look-ups for relay hosts. A look-up cannot be cancelled, so it runs
// on a thread of its own, which a caller whose deadline passed leaves
// behind; a host name has at most one look-up in flight, and later callers
// for the same name wait for that one instead of starting another.
class NameResolver {
 public:
  using Addresses = std::vector<std::string>;  // numeric addresses
  using Lookup = std::function<std::expected<Addresses, std::string>(const std::string& host)>;

  // The system's resolver (getaddrinfo).
  static std::expected<Addresses, std::string> system_lookup(const std::string& host);
  // The process-wide resolver over the system's.
  static NameResolver& shared();

  explicit NameResolver(Lookup lookup = &system_lookup);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The host's addresses, or the look-up's error; nothing when the deadline
  // passed first.
  std::optional<std::expected<Addresses, std::string>> resolve(const std::string& host,
                                                               std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Each exchange with a relay has one deadline: the connection (name
// look-up, TCP, TLS and WebSocket handshakes) within `timeout`, the whole
// exchange within twice that; the answers are read for at most `timeout`
// after the message went out, and never past a page's own deadline.
// Closing adds at most kCloseAllowance.
class RealRelayTransport final : public RelayTransport {
 public:
  // Throws std::invalid_argument when a PEM of `trust` holds no readable
  // certificate (the built-in set always reads).
  RealRelayTransport(std::vector<std::string> relays, std::chrono::milliseconds timeout,
                     TrustSet trust = TrustSet::built_in(), NameResolver& resolver = NameResolver::shared());
  ~RealRelayTransport() override;
  RealRelayTransport(const RealRelayTransport&) = delete;
  RealRelayTransport& operator=(const RealRelayTransport&) = delete;

  std::vector<std::pair<std::string, PublishOutcome>> publish(const NostrEvent& event) override;
  std::expected<std::vector<NostrEvent>, RelayIoError> query(const Filter& filter) override;
  // query_one of that URL; never fails.
  std::expected<Page, RelayIoError> query_page(const std::string& url, const Filter& filter,
                                               const PageOptions& options) override;
  std::vector<std::string> relays() const override { return relays_; }

  // One relay's share of a query: the matching events whose id is the hash
  // of their content and whose signature holds, in arrival order, at most
  // kMaxEventsPerRelay of them (events that fail those checks take no place).
  std::vector<NostrEvent> query_one(std::string_view url, const Filter& filter) const;
  // The same within the options' deadline too, saying whether the answer
  // ended at a deadline rather than at the relay's end of stored events.
  Page query_one(std::string_view url, const Filter& filter, const PageOptions& options) const;
  // One relay's share of a publish.
  PublishOutcome publish_one(std::string_view url, const NostrEvent& event) const;
  // Never fails: a relay that cannot be reached gives no count.
  std::expected<std::optional<std::uint64_t>, RelayIoError> count(
      const std::string& url, const Filter& filter, std::chrono::steady_clock::time_point deadline) override;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Tls;
  std::vector<std::string> relays_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Tls> tls_;
  NameResolver* resolver_;
};

}  // namespace tavrin::sys::relay::real

namespace tavrin::sys::relay {
using real::close_message;
using real::count_message;
using real::event_message;
using real::parse_relay_message;
using real::RealRelayTransport;
using real::RelayMessage;
using real::req_message;
using real::NameResolver;
using real::TrustSet;
}  // namespace tavrin::sys::relay
