#pragma once
// The signed Nostr event that crosses the relays.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::primitives {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct NostrEvent {
  EventId id;
  PubKey pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
  Sig sig;

  // Some tag has >= 2 elements, the first == name and the second == value.
  bool has_tag(std::string_view name, std::string_view value) const;
  // Second element of the first tag named `name` with >= 2 elements.
  std::optional<std::string_view> tag_value(std::string_view name) const;

  // Compact text, keys in declaration order.
  std::string to_text() const;
  // Generic value (keys then come out in byte order).
  json::Value to_value() const;

  static json::Result<NostrEvent> from_text(std::string_view text);
  static json::Result<NostrEvent> from_value(const json::Value& v);
  // Accepts exactly the texts from_text accepts, with the same values, at
  // a small cost for any text: see read_event_text. A refusal says little.
  static json::Result<NostrEvent> read_text(std::string_view text);

  static json::Result<NostrEvent> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;

  friend bool operator==(const NostrEvent&, const NostrEvent&) = default;
};

// An event whose id and sig may be absent: the inner event of a gift wrap,
// and the seven fields of any event as read from JSON.
struct Rumor {
  std::optional<EventId> id;
  PubKey pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
  std::optional<Sig> sig;

  // A NostrEvent with the same values when both id and sig are present
  // (nothing is checked); none otherwise.
  std::optional<NostrEvent> into_signed_event() &&;

  // Compact text, keys id, pubkey, created_at, kind, tags, content, sig; an
  // absent id or sig is left out. None when a text is not valid UTF-8.
  std::optional<std::string> to_text() const;
  // Object or 7-element array; "id" and "sig" may be missing or null.
  static json::Result<Rumor> from_text(std::string_view text);
  // As from_text, at a small cost for any text: see read_event_text.
  static json::Result<Rumor> read_text(std::string_view text);

  static json::Result<Rumor> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;

  friend bool operator==(const Rumor&, const Rumor&) = default;
};

// Reads the object form (seven keys, any order) or the array form of exactly
// seven values. With `signed_event`, "id" and "sig" are required; otherwise
// they may be missing or null.
json::Result<Rumor> read_event_fields(const json::Value& v, const json::Ctx& ctx,
                                            std::string_view record_name, bool signed_event);

// Reads one event's text as json::parse followed by read_event_fields
// would, accepting the same texts with the same values, but without a tree:
// the cost stays near one pass over the text whatever its shape (long
// strings, deep nesting, many objects or repeated keys), with a few
// per-thread buffers that are wiped after each read. Texts above 1 MiB go
// through the tree reader. A refusal by the fast reader carries a short
// message, not the record layer's.
json::Result<Rumor> read_event_text(std::string_view text, bool signed_event);

// What a relay client reads of a relay's message, a JSON array whose first
// element is its word: ["EVENT", <sub id>, <event>], ["EOSE", <sub id>],
// ["OK", <event id>, <boolean>, ...], and others.
struct MessageText {
  // One of the first three elements: a string, a boolean, or neither.
  struct Element {
    std::optional<std::string> string;
    std::optional<bool> boolean;
    friend bool operator==(const Element&, const Element&) = default;
  };
  std::vector<Element> head;  // the first three elements, fewer when the array is shorter
  // For an "EVENT" message of three or more elements, the third read as a
  // NostrEvent, when it reads as one.
  std::optional<NostrEvent> event;
  // The event's id was one the caller already knows: its content was left
  // out (empty), unread.
  bool known = false;
  friend bool operator==(const MessageText&, const MessageText&) = default;
};

// A text's marks are where a JSON reader has to stop and decide: each
// bracket, brace, comma and colon, the start of each string and of each
// other value, and each backslash. Building the document of a text costs
// about a nanosecond a mark, where finding them costs a tenth of that a
// byte, so a bound on the marks bounds what a text of any shape costs.
inline constexpr std::size_t kAnyMarks = SIZE_MAX;

// Reads a relay message as json::parse followed by NostrEvent::read_json of
// an "EVENT" message's third element would, at the cost of about one pass
// over the text whatever its shape (up to 1 MiB; longer texts go through
// the tree reader). Nothing when the text is not a JSON array, or when it
// holds more than `max_marks` marks: such a text is refused after they are
// counted, unread. `known`, when given, is asked about the event's id
// before its content is taken; public texts, so nothing is wiped.
std::optional<MessageText> read_message_text(std::string_view text,
                                             const std::function<bool(const EventId&)>& known = {},
                                             std::size_t max_marks = kAnyMarks);

// NIP-01 canonical string: [0,"<pubkey>",created_at,kind,tags,"content"],
// compact, with the system's string escaping. Never fails.
std::string canonical_event_string(const PubKey& pubkey, std::uint64_t created_at, std::uint16_t kind,
                                   const Tags& tags, std::string_view content);
inline std::string canonical_event_string(const NostrEvent& e) {
  return canonical_event_string(e.pubkey, e.created_at, e.kind, e.tags, e.content);
}
// The same string handed to `sink` in consecutive pieces, for hashing an
// event without holding a copy of its content.
void write_canonical_event_string(const NostrEvent& e, const std::function<void(std::string_view)>& sink);

// True when the tags are valid UTF-8 throughout and the content too: only
// such events can be written as JSON.
bool event_text_is_utf8(const Tags& tags, std::string_view content);

}  // namespace tavrin::primitives
