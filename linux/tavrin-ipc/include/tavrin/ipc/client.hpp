#pragma once
// The per-user programs' side of the daemon's bus interface, and the
// broadcast channel through which daemon events reach them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/ipc/error.hpp"

namespace tavrin::ipc::client {

using dto::DaemonEvent;
using error::IpcError;

// A receiver that fell more than the channel's capacity behind: `missed`
// events were lost; the next receive gives the oldest one still kept.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sending end is gone and every kept event has been received.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
using Received = std::variant<DaemonEvent, Lagged, Closed>;

namespace detail {
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DaemonEvent> kept;  // the last `capacity` events
  std::uint64_t next_seq = 0;    // sequence number of the next event sent
  std::size_t capacity = 64;
  std::size_t senders = 0;
  std::uint64_t wakes = 0;  // calls of a receiver's waker, each ending a wait early
};
}  // namespace detail

// A sending end; copies count as separate senders. Sending never waits; an
// event sent while nobody listens is lost.
class EventSender {
 public:
  explicit EventSender(std::size_t capacity = 64);
  EventSender(const EventSender& o);
  EventSender& operator=(const EventSender& o);
  EventSender(EventSender&& o) noexcept = default;
  EventSender& operator=(EventSender&& o) noexcept;
  ~EventSender();

  void send(DaemonEvent e) const;
  class EventReceiver subscribe() const;

 private:
  void release();
  std::shared_ptr<detail::ChannelState> st_;
};

// Sees every event sent after it was made, in order.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::ChannelState> st);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;

  Received recv();
  // None when nothing arrived within `wait`, or when a waker of this
  // channel was called since the last recv_for began (or the receiver was
  // made): the call returns at once then.
  std::optional<Received> recv_for(std::chrono::milliseconds wait);
  // Ends the receivers' waits in recv_for early, from any thread; it keeps
  // the channel, not the receiver, alive.
  std::function<void()> waker() const;
  std::optional<Received> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

 private:
  std::optional<Received> take_locked();
  std::shared_ptr<detail::ChannelState> st_;
  std::uint64_t cursor_ = 0;
  std::uint64_t wakes_seen_ = 0;
};

// How the trays' logic talks to the daemon. Calls block the calling thread
// until the daemon answers or the bus gives up; they set no time limit of
// their own.
class TavrindClient {
 public:
  TavrindClient() = default;
  TavrindClient(const TavrindClient&) = delete;
  TavrindClient& operator=(const TavrindClient&) = delete;
  virtual ~TavrindClient() = default;

  // The new request's id as the daemon returned it. `params_json` is passed
  // through unchanged.
  virtual std::expected<std::string, IpcError> submit_request(dto::Op op, std::string params_json) const = 0;
  virtual EventReceiver subscribe() const = 0;
  virtual std::expected<dto::TimeLeftView, IpcError> time_left() const = 0;
};

}  // namespace tavrin::ipc::client
