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

std::vector<std::pair<EventId, Unwrapped>> WrapMemory::kept_since(std::uint64_t oldest) const {
  std::lock_guard g(m_);
  std::vector<std::pair<EventId, Unwrapped>> out;
  for (auto it = kept_by_age_.lower_bound({oldest, EventId{}}); it != kept_by_age_.end(); ++it)
    out.emplace_back(it->second, *entries_.at(it->second).kept);
  return out;
}

void WrapMemory::erase(Map::iterator it) {
  if (it->second.kept) {
    kept_by_age_.erase({it->second.created_at, it->first});
    bytes_ -= it->second.bytes;
  }
  entries_.erase(it);
}

// How many of the ids dated oldest one pass over the entries finds.
constexpr std::size_t kOldestAtOnce = 4096;

void WrapMemory::find_oldest() {
  oldest_.clear();
  std::vector<std::uint64_t> dates;
  dates.reserve(entries_.size());
  for (const auto& [id, e] : entries_) dates.push_back(e.created_at);
  const std::size_t want = std::min(kOldestAtOnce, dates.size());
  if (want == 0) return;
  std::nth_element(dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(want - 1), dates.end());
  oldest_cut_ = dates[want - 1];
  for (const auto& [id, e] : entries_)
    if (e.created_at < oldest_cut_) oldest_.emplace(e.created_at, id);
  for (auto it = entries_.begin(); it != entries_.end() && oldest_.size() < want; ++it)
    if (it->second.created_at == oldest_cut_) oldest_.emplace(oldest_cut_, it->first);
}

// Forgets the ids dated oldest, one by one, down to the bound.
void WrapMemory::make_room_for_id() {
  while (entries_.size() > limits_.max_ids) {
    if (oldest_.empty()) find_oldest();
    const auto [at, id] = *oldest_.begin();
    oldest_.erase(oldest_.begin());
    if (auto it = entries_.find(id); it != entries_.end() && it->second.created_at == at) erase(it);
  }
}

// Forgets the kept rumors dated oldest until `bytes` more fit, when those
// are all dated before the wrap given; false, forgetting none, when they
// are not.
bool WrapMemory::make_room_for_rumor(std::uint64_t created_at, const EventId& wrap_id, std::size_t bytes) {
  const std::pair<std::uint64_t, EventId> self{created_at, wrap_id};
  std::size_t freed = 0;
  auto end = kept_by_age_.begin();
  for (; bytes_ - freed + bytes > limits_.max_kept_bytes; ++end) {
    if (end == kept_by_age_.end() || !(*end < self)) return false;
    freed += entries_.find(end->second)->second.bytes;
  }
  while (kept_by_age_.begin() != end) erase(entries_.find(kept_by_age_.begin()->second));
  return true;
}

void WrapMemory::remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome) {
  const std::size_t bytes = outcome.opened ? cost_of(*outcome.opened) : 0;
  std::lock_guard g(m_);
  if (auto it = entries_.find(wrap_id); it != entries_.end()) erase(it);
  // Too large to keep, or older than what it would push out: opened again
  // whenever it comes back.
  if (bytes > limits_.max_kept_bytes) return;
  if (bytes > 0 && !make_room_for_rumor(wrap_created_at, wrap_id, bytes)) return;
  Entry e;
  e.created_at = wrap_created_at;
  if (outcome.opened) {
    e.bytes = bytes;
    e.kept = std::make_unique<const Unwrapped>(std::move(*outcome.opened));
    kept_by_age_.emplace(wrap_created_at, wrap_id);
    bytes_ += bytes;
  }
  entries_.emplace(wrap_id, std::move(e));
  if (!oldest_.empty() && wrap_created_at < oldest_cut_) {
    oldest_.emplace(wrap_created_at, wrap_id);
    if (oldest_.size() > 2 * kOldestAtOnce) oldest_.clear();  // found afresh when next needed
  }
  make_room_for_id();  // the new wrap too may go, when it is dated oldest
}

void WrapMemory::forget_before(std::uint64_t oldest) {
  std::lock_guard g(m_);
  oldest_.clear();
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
