#pragma once
// What opening each gift wrap gave, by wrap id, so that a wrap is opened
// once however often the relays hand it back. Only wraps whose own
// signature held are remembered: an id stands for exactly one content, so
// a later copy of the same id, from any relay, opens the same way.
//
// Bounded whatever the relays send: at most kMaxEntries wraps and
// kMaxRumorBytes of kept rumor text; when either is reached the wraps
// remembered first are forgotten first (a forgotten wrap is simply opened
// again when it comes back).
//
// Threads: one mutex inside; any thread may call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/transport/nip59.hpp"

namespace tavrin::transport {

class WrapMemory {
 public:
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::size_t kMaxRumorBytes = std::size_t{16} << 20;

  // The outcome of one opened wrap: its rumor and author, or nothing when
  // the wrap held nothing its owner asks for (it did not open past its own
  // signature, or its rumor is of another kind).
  struct Outcome {
    std::optional<Unwrapped> opened;
  };

  WrapMemory() = default;
  WrapMemory(const WrapMemory&) = delete;
  WrapMemory& operator=(const WrapMemory&) = delete;

  // The remembered outcome of the wrap with this id, if any.
  std::optional<Outcome> recall(const EventId& wrap_id) const;
  // Remembers an outcome; the wrap's created_at lets forget_before drop it.
  void remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome);
  // Forgets every wrap dated before `oldest` (it can no longer be opened).
  void forget_before(std::uint64_t oldest);

  std::size_t size() const;
  std::size_t rumor_bytes() const;

 private:
  struct Entry {
    std::uint64_t seq;
    std::uint64_t created_at;
    std::size_t bytes;
    Outcome outcome;
  };
  void erase(std::map<EventId, Entry>::iterator it);

  mutable std::mutex m_;
  std::map<EventId, Entry> entries_;
  // (seq, id) in the order remembered; a pair whose entry is gone or newer
  // is skipped.
  std::deque<std::pair<std::uint64_t, EventId>> order_;
  std::uint64_t next_seq_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tavrin::transport
