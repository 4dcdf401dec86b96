#pragma once
// The gift wraps already opened, by wrap id, so that a wrap is opened once
// however often the relays hand it back. Only wraps whose own signature
// held are remembered: an id stands for exactly one content, so a later
// copy of the same id, from any relay, opens the same way.
//
// Two parts, each bounded whatever the relays send:
// - the ids, with each wrap's created_at (a few dozen bytes a wrap), for
//   every wrap of the look-back window up to Limits::max_ids; past that the
//   wraps dated oldest are forgotten first;
// - the rumors worth keeping (the owner says which: the guardian's
//   messages, or pairing offers), up to Limits::max_kept_bytes of rumor
//   text; past that the kept rumors dated oldest are forgotten first, id
//   and all.
// A forgotten wrap is opened again when it comes back; nothing is ever
// remembered as opening to nothing when it opened to a rumor worth keeping.
//
// Threads: one mutex inside; any thread may call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/transport/nip59.hpp"

namespace tavrin::transport {

class WrapMemory {
 public:
  struct Limits {
    std::size_t max_ids = std::size_t{1} << 17;
    std::size_t max_kept_bytes = std::size_t{16} << 20;
  };

  // The outcome of one opened wrap: its rumor and author when the owner
  // keeps it, nothing when the wrap held nothing the owner asks for.
  struct Outcome {
    std::optional<Unwrapped> opened;
  };

  WrapMemory() : WrapMemory(Limits{}) {}
  explicit WrapMemory(Limits limits);
  WrapMemory(const WrapMemory&) = delete;
  WrapMemory& operator=(const WrapMemory&) = delete;

  // Whether the wrap with this id was opened and is still remembered. Cheap
  // enough to ask before an event's own id or signature is checked: the
  // answer stands for the genuine wrap of that id, whatever a relay sent.
  bool seen(const EventId& wrap_id) const;
  // The remembered outcome of the wrap with this id, if any.
  std::optional<Outcome> recall(const EventId& wrap_id) const;
  // Remembers an outcome; the wrap's created_at lets forget_before drop it
  // and says which wraps go first when a bound is reached. A rumor larger
  // than the whole of max_kept_bytes is not remembered at all.
  void remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome);
  // Forgets every wrap dated before `oldest` (it can no longer be opened).
  void forget_before(std::uint64_t oldest);

  std::size_t size() const;
  std::size_t rumor_bytes() const;
  const Limits& limits() const { return limits_; }

 private:
  // Anyone may sign wraps to the device and choose among ids by trying:
  // the buckets follow a key of this memory's own, so nobody can aim many
  // ids at one bucket.
  struct IdHash {
    std::uint64_t key;
    std::size_t operator()(const EventId& id) const noexcept;
  };
  struct Entry {
    std::uint64_t created_at = 0;
    std::size_t bytes = 0;
    std::unique_ptr<const Unwrapped> kept;
  };
  using Map = std::unordered_map<EventId, Entry, IdHash>;
  void erase(Map::iterator it);
  void make_room_for_id();

  Limits limits_;
  mutable std::mutex m_;
  Map entries_;
  std::set<std::pair<std::uint64_t, EventId>> kept_by_age_;  // the entries holding a rumor
  std::size_t bytes_ = 0;
};

}  // namespace tavrin::transport
