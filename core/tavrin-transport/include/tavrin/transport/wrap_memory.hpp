#pragma once
// The gift wraps already opened, by wrap id, so that a wrap is opened once
// however often the relays hand it back. Only wraps whose own signature
// held are remembered: an id stands for exactly one content, so a later
// copy of the same id, from any relay, opens the same way.
//
// Two parts, each bounded whatever the relays send:
// - the ids, with each wrap's created_at (a few dozen bytes a wrap), for
//   every wrap of the look-back window up to Limits::max_ids; past that the
//   wrap dated oldest is forgotten, one for each wrap remembered, so that
//   what a poll has to open again is never more than what it remembered;
// - the rumors worth keeping (the owner says which: the guardian's
//   messages, or pairing offers), up to Limits::max_kept_bytes of rumor
//   text; past that the kept rumors dated oldest are forgotten first, id
//   and all, and a rumor dated older than those it would push out is not
//   remembered at all.
// A forgotten wrap is opened again when it comes back; nothing is ever
// remembered as opening to nothing when it opened to a rumor worth keeping,
// and the latest outcome remembered for an id is the one that stands.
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
#include <vector>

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
  // Remembers an outcome in place of any earlier one for the id; the wrap's
  // created_at lets forget_before drop it and says which wraps go first
  // when a bound is reached. A rumor larger than the whole of
  // max_kept_bytes, or one that could be kept only by forgetting newer
  // ones, is not remembered at all (and the id's earlier outcome is gone).
  void remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome);
  // The rumors kept of wraps dated `oldest` or later, oldest first, each
  // with its wrap's id.
  std::vector<std::pair<EventId, Unwrapped>> kept_since(std::uint64_t oldest) const;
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
  using ByAge = std::set<std::pair<std::uint64_t, EventId>>;
  void erase(Map::iterator it);
  bool make_room_for_rumor(std::uint64_t created_at, const EventId& wrap_id, std::size_t bytes);
  void make_room_for_id();
  void find_oldest();

  Limits limits_;
  mutable std::mutex m_;
  Map entries_;
  ByAge kept_by_age_;  // the entries holding a rumor
  std::size_t bytes_ = 0;
  // Some of the ids dated oldest, in order, to forget one at a time: every
  // entry not among them is dated `oldest_cut_` or later. Found again by
  // one pass over the entries once used up; an id forgotten meanwhile is
  // skipped.
  ByAge oldest_;
  std::uint64_t oldest_cut_ = 0;
};

}  // namespace tavrin::transport
