/*
 * A bounded broadcast channel for daemon events, with all state in one shared ChannelState guarded
 * by its mutex and condition variable. Senders append to a ring of at most capacity events and
 * bump a running sequence count. Each receiver reads from its own cursor, so a slow receiver is
 * told how many events it missed instead of holding senders back. Receivers see Closed once the
 * sender count has dropped to zero and they have read everything kept. A waker lets another thread
 * cut short a timed wait.
 */
#include "tavrin/ipc/client.hpp"

namespace tavrin::ipc::client {

EventSender::EventSender(std::size_t capacity) : st_(std::make_shared<detail::ChannelState>()) {
  st_->capacity = capacity;
  st_->senders = 1;
}

EventSender::EventSender(const EventSender& o) : st_(o.st_) {
  if (st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
}

// Copy, then move: the new sender count is taken before the old state is released.
EventSender& EventSender::operator=(const EventSender& o) {
  if (this != &o) {
    EventSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

EventSender& EventSender::operator=(EventSender&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    --st_->senders;
  }
  // Wakes blocked receivers so they can notice that the last sender has gone and return Closed.
  st_->cv.notify_all();
  st_.reset();
}

void EventSender::send(DaemonEvent e) const {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->kept.push_back(std::move(e));
    // Dropping the oldest event keeps at most capacity events. next_seq still counts it, so any
    // receiver that was behind it detects the lag.
    if (st_->kept.size() > st_->capacity) st_->kept.pop_front();
    ++st_->next_seq;
  }
  st_->cv.notify_all();
}

EventReceiver EventSender::subscribe() const { return EventReceiver(st_); }

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> st) : st_(std::move(st)) {
  std::lock_guard lk(st_->mu);
  // A new receiver starts at the current end and sees only events sent after it subscribed.
  cursor_ = st_->next_seq;
  wakes_seen_ = st_->wakes;
}

std::optional<Received> EventReceiver::take_locked() {
  // Example: next_seq 100 with 64 kept gives oldest 36. A cursor of 30 returns Lagged{6} and moves
  // to 36.
  const std::uint64_t oldest = st_->next_seq - st_->kept.size();
  if (cursor_ < oldest) {
    Lagged l{oldest - cursor_};
    cursor_ = oldest;
    return Received(l);
  }
  if (cursor_ < st_->next_seq) {
    DaemonEvent e = st_->kept[static_cast<std::size_t>(cursor_ - oldest)];
    ++cursor_;
    return Received(std::move(e));
  }
  if (st_->senders == 0) return Received(Closed{});
  return std::nullopt;
}

Received EventReceiver::recv() {
  std::unique_lock lk(st_->mu);
  std::optional<Received> r;
  st_->cv.wait(lk, [&] { return (r = take_locked()).has_value(); });
  return std::move(*r);
}

std::optional<Received> EventReceiver::recv_for(std::chrono::milliseconds wait) {
  std::unique_lock lk(st_->mu);
  std::optional<Received> r;
  // Also returns early when the waker has fired since the last wait. In that case, or on timeout,
  // the result is nullopt unless an event is ready.
  st_->cv.wait_for(lk, wait, [&] { return (r = take_locked()).has_value() || st_->wakes != wakes_seen_; });
  wakes_seen_ = st_->wakes;
  return r;
}

std::function<void()> EventReceiver::waker() const {
  return [st = st_] {
    {
      std::lock_guard lk(st->mu);
      ++st->wakes;
    }
    st->cv.notify_all();
  };
}

}  // namespace tavrin::ipc::client
