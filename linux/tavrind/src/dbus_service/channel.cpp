/*
 * A queue of request ids shared by any number of senders and one receiver, through one
 * mutex-guarded state. Each sender counts itself in that state. The receiver blocks until an id
 * arrives or the last sender is gone. Once the receiver is destroyed, sends are dropped.
 */
#include "tavrind/dbus_service/channel.hpp"
#include "tavrind/dbus_service/event_sink.hpp"

namespace tavrind::dbus_service {

IdSender::IdSender(std::shared_ptr<channel_detail::Shared> s) : s_(std::move(s)) {
  std::lock_guard g(s_->m);
  ++s_->senders;
}

// Copies count as senders too, so recv ends only once every copy is destroyed.
IdSender::IdSender(const IdSender& other) : s_(other.s_) {
  std::lock_guard g(s_->m);
  ++s_->senders;
}

IdSender::~IdSender() {
  if (!s_) return;
  bool last = false;
  {
    std::lock_guard g(s_->m);
    last = --s_->senders == 0;
  }
  // The last sender wakes a recv waiting on an empty queue, so that it returns nullopt.
  if (last) s_->cv.notify_all();
}

void IdSender::send(std::string text) const {
  {
    std::lock_guard g(s_->m);
    if (!s_->receiver_alive) return;
    s_->queue.push_back(std::move(text));
  }
  s_->cv.notify_one();
}

IdReceiver::~IdReceiver() {
  if (!s_) return;
  std::lock_guard g(s_->m);
  s_->receiver_alive = false;
  s_->queue.clear();
}

std::optional<std::string> IdReceiver::recv() {
  std::unique_lock g(s_->m);
  // Queued ids are still drained after the senders are gone; nullopt comes only once the queue is
  // empty.
  s_->cv.wait(g, [&] { return !s_->queue.empty() || s_->senders == 0; });
  if (s_->queue.empty()) return std::nullopt;
  std::string out = std::move(s_->queue.front());
  s_->queue.pop_front();
  return out;
}

IdChannel make_id_channel() {
  auto s = std::make_shared<channel_detail::Shared>();
  return IdChannel{IdSender(s), IdReceiver(s)};
}

void ChannelEventSink::request_updated(std::string_view req_id, tavrin::spine::RequestState) {
  sender_.send(std::string(req_id));
}

void ChannelEventSink::lock_state_changed(bool, const std::optional<std::string>&) {}

}  // namespace tavrind::dbus_service
