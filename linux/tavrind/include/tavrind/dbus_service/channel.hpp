#pragma once
// An unbounded first-in first-out channel of request ids between threads:
// many senders, one receiver.
//
// Sending never blocks and never fails: once the receiver is gone the text
// is dropped without a report. The receiver waits for the next text and is
// told the channel has ended once every sender is gone and nothing is left.
// Both ends may be used from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavrind::dbus_service {

namespace channel_detail {
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

class IdSender {
 public:
  explicit IdSender(std::shared_ptr<channel_detail::Shared> s);
  IdSender(const IdSender& other);
  IdSender& operator=(const IdSender&) = delete;
  IdSender(IdSender&& other) noexcept : s_(std::move(other.s_)) {}
  IdSender& operator=(IdSender&&) = delete;
  ~IdSender();

  void send(std::string text) const;

 private:
  std::shared_ptr<channel_detail::Shared> s_;
};

class IdReceiver {
 public:
  explicit IdReceiver(std::shared_ptr<channel_detail::Shared> s) : s_(std::move(s)) {}
  IdReceiver(const IdReceiver&) = delete;
  IdReceiver& operator=(const IdReceiver&) = delete;
  IdReceiver(IdReceiver&&) noexcept = default;
  IdReceiver& operator=(IdReceiver&&) = delete;
  ~IdReceiver();

  // The next text, waiting for one; nothing once every sender is gone and
  // the queue is empty.
  std::optional<std::string> recv();

 private:
  std::shared_ptr<channel_detail::Shared> s_;
};

struct IdChannel {
  IdSender sender;
  IdReceiver receiver;
};
IdChannel make_id_channel();

}  // namespace tavrind::dbus_service
