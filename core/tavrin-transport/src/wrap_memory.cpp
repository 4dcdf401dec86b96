#include "tavrin/transport/wrap_memory.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace tavrin::transport {

namespace {

// What a kept rumor costs in memory, roughly.
std::size_t cost_of(const Unwrapped& u) {
  std::size_t n = 256 + u.rumor.content.size();
  for (const auto& t : u.rumor.tags) {
    n += 32;
    for (const auto& s : t) n += 32 + s.size();
  }
  return n;
}

}  // namespace

std::size_t WrapMemory::IdHash::operator()(const EventId& id) const noexcept {
  // Every word of the id, each mixed into the keyed state by splitmix64's
  // finaliser.
  std::uint64_t h = key;
  for (std::size_t at = 0; at < id.bytes.size(); at += sizeof h) {
    std::uint64_t word;
    std::memcpy(&word, id.bytes.data() + at, sizeof word);
    h ^= word;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

WrapMemory::WrapMemory(Limits limits)
    : limits_(limits), entries_(0, IdHash{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()}) {}

bool WrapMemory::seen(const EventId& wrap_id) const {
  std::lock_guard g(m_);
  return entries_.contains(wrap_id);
}

std::optional<WrapMemory::Outcome> WrapMemory::recall(const EventId& wrap_id) const {
  std::lock_guard g(m_);
  auto it = entries_.find(wrap_id);
  if (it == entries_.end()) return std::nullopt;
  Outcome out;
  if (it->second.kept) out.opened = *it->second.kept;
  return out;
}

void WrapMemory::erase(Map::iterator it) {
  if (it->second.kept) {
    kept_by_age_.erase({it->second.created_at, it->first});
    bytes_ -= it->second.bytes;
  }
  entries_.erase(it);
}

// Forgets the eighth of the ids dated oldest, so that the cost of choosing
// them is spread over many wraps remembered after.
void WrapMemory::make_room_for_id() {
  if (entries_.size() <= limits_.max_ids) return;
  std::vector<std::uint64_t> dates;
  dates.reserve(entries_.size());
  for (const auto& [id, e] : entries_) dates.push_back(e.created_at);
  const std::size_t drop = std::max<std::size_t>(1, entries_.size() / 8);
  std::nth_element(dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(drop - 1), dates.end());
  const std::uint64_t cut = dates[drop - 1];
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.created_at < cut) {
      erase(it);
      ++dropped;
    }
    it = next;
  }
  for (auto it = entries_.begin(); it != entries_.end() && dropped < drop;) {
    auto next = std::next(it);
    if (it->second.created_at == cut) {
      erase(it);
      ++dropped;
    }
    it = next;
  }
}

void WrapMemory::remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome) {
  const std::size_t bytes = outcome.opened ? cost_of(*outcome.opened) : 0;
  if (bytes > limits_.max_kept_bytes) return;  // opened again whenever it comes back
  std::lock_guard g(m_);
  if (auto it = entries_.find(wrap_id); it != entries_.end()) erase(it);
  while (bytes > 0 && bytes_ + bytes > limits_.max_kept_bytes && !kept_by_age_.empty())
    erase(entries_.find(kept_by_age_.begin()->second));
  Entry e;
  e.created_at = wrap_created_at;
  if (outcome.opened) {
    e.bytes = bytes;
    e.kept = std::make_unique<const Unwrapped>(std::move(*outcome.opened));
    kept_by_age_.emplace(wrap_created_at, wrap_id);
    bytes_ += bytes;
  }
  entries_.emplace(wrap_id, std::move(e));
  make_room_for_id();  // the new wrap too may go, when it is dated oldest
}

void WrapMemory::forget_before(std::uint64_t oldest) {
  std::lock_guard g(m_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.created_at < oldest) erase(it);
    it = next;
  }
}

std::size_t WrapMemory::size() const {
  std::lock_guard g(m_);
  return entries_.size();
}

std::size_t WrapMemory::rumor_bytes() const {
  std::lock_guard g(m_);
  return bytes_;
}

}  // namespace tavrin::transport
