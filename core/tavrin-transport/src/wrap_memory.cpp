#include "tavrin/transport/wrap_memory.hpp"

namespace tavrin::transport {

namespace {

// What a kept rumor costs in memory, roughly.
std::size_t cost_of(const WrapMemory::Outcome& o) {
  if (!o.opened) return 0;
  std::size_t n = 256 + o.opened->rumor.content.size();
  for (const auto& t : o.opened->rumor.tags) {
    n += 32;
    for (const auto& s : t) n += 32 + s.size();
  }
  return n;
}

}  // namespace

std::optional<WrapMemory::Outcome> WrapMemory::recall(const EventId& wrap_id) const {
  std::lock_guard g(m_);
  auto it = entries_.find(wrap_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.outcome;
}

void WrapMemory::erase(std::map<EventId, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

void WrapMemory::remember(const EventId& wrap_id, std::uint64_t wrap_created_at, Outcome outcome) {
  std::size_t bytes = cost_of(outcome);
  if (bytes > kMaxRumorBytes) {  // never kept whole: remember that it opened to nothing kept
    outcome.opened.reset();
    bytes = 0;
  }
  std::lock_guard g(m_);
  if (auto it = entries_.find(wrap_id); it != entries_.end()) erase(it);
  while (!order_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxRumorBytes)) {
    const auto [seq, id] = order_.front();
    order_.pop_front();
    if (auto it = entries_.find(id); it != entries_.end() && it->second.seq == seq) erase(it);
  }
  const std::uint64_t seq = next_seq_++;
  entries_.emplace(wrap_id, Entry{seq, wrap_created_at, bytes, std::move(outcome)});
  order_.emplace_back(seq, wrap_id);
  bytes_ += bytes;
  // Pairs of entries forgotten by age or replaced are dropped now and then,
  // so the order list stays within a small multiple of the entries.
  if (order_.size() > 2 * kMaxEntries) {
    std::deque<std::pair<std::uint64_t, EventId>> live;
    for (const auto& p : order_)
      if (auto it = entries_.find(p.second); it != entries_.end() && it->second.seq == p.first) live.push_back(p);
    order_ = std::move(live);
  }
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
