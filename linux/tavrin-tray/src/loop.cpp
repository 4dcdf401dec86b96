/*
 * Runs the tray's wake-up loop and the ask queue that feeds it. AskQueue is a deque under one
 * mutex: pushers append, notify a condition variable and call an optional waker outside the lock.
 * TrayLoop registers that waker, so a push interrupts its event wait. wake_once() ends in one of
 * three ways: a daemon event updates the view, a due tick re-reads the daemon, or an ask ends the
 * wait early. It then submits every waiting ask, each with a success or failure notice. Last, it
 * reads the pause flag and hands a freshly built view and rows to the sink.
 */
#include "tavrin/tray/loop.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

namespace tavrin::tray::loop {

// The waker is copied under the lock but called after it is released, so a waker that reaches back
// into this queue cannot deadlock on the non-recursive mutex.
void AskQueue::push(TrayAsk ask) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    asks_.push_back(std::move(ask));
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void AskQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

void AskQueue::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // The predicate makes the call return at once when an ask is already waiting, and it covers
  // spurious wake-ups.
  cv_.wait_until(lk, deadline, [&] { return !asks_.empty(); });
}

std::optional<TrayAsk> AskQueue::pop() {
  std::lock_guard lk(mu_);
  if (asks_.empty()) return std::nullopt;
  TrayAsk ask = std::move(asks_.front());
  asks_.pop_front();
  return ask;
}

std::deque<TrayAsk> AskQueue::drain() {
  std::lock_guard lk(mu_);
  // Hands over every waiting ask in push order and leaves the queue empty.
  return std::exchange(asks_, {});
}

std::optional<ipc::dto::TimeLeftView> current_time_left(const TavrindClient& client) {
  auto v = client.time_left();
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool enforcement_paused() {
  const char* flag = std::getenv("TAVRIN_PAUSE_FLAG");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as present; any error
  // yields an unknown status, which exists() reports as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(flag ? flag : "/run/tavrin/paused", ec));
}

TrayLoop::TrayLoop(const TavrindClient& client, AskQueue& asks, TraySink& sink, std::chrono::milliseconds period)
    : client_(client),
      asks_(asks),
      sink_(sink),
      period_(period),
      events_(client.subscribe()),
      next_tick_(std::chrono::steady_clock::now()) {
  // With the waker in place, a push from the menu ends the receiver's timed wait instead of
  // leaving the ask until the tick.
  asks_.set_waker(events_.waker());
}

// Clears the waker so that a push after the loop is gone does not call into its destroyed event
// receiver.
TrayLoop::~TrayLoop() { asks_.set_waker({}); }

void TrayLoop::on_event(const ipc::dto::DaemonEvent& event) {
  // A time-left change carries its own view; any other event re-reads the daemon, and a failed
  // read leaves no view.
  if (const auto* changed = std::get_if<ipc::dto::TimeLeftChanged>(&event)) {
    view_ = changed->view;
  } else {
    view_ = current_time_left(client_);
  }
  if (auto n = model::notice_for(event)) sink_.notice(*n);
}

void TrayLoop::wake_once() {
  using clock = std::chrono::steady_clock;
  bool ticked = false;
  auto now = clock::now();
  if (now < next_tick_) {
    if (events_closed_) {
      // With the event stream closed, only an ask or the tick's deadline can end the wait.
      asks_.wait_until(next_tick_);
    } else {
      // Rounding up keeps the wait from ending just short of the tick: 1.2 ms left waits 2 ms.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - now);
      if (auto r = events_.recv_for(wait)) {
        if (const auto* e = std::get_if<ipc::dto::DaemonEvent>(&*r)) {
          on_event(*e);
        } else if (std::holds_alternative<ipc::client::Closed>(*r)) {
          events_closed_ = true;  // no more events: the timer and the asks alone wake the loop
        }
      } else if (clock::now() >= next_tick_) {
        ticked = true;
      }  // else woken by an ask
    }
    if (events_closed_ && clock::now() >= next_tick_) ticked = true;
  } else {
    ticked = true;
  }
  if (ticked) {
    // The tick advances from its own previous time, not from now, so ticks missed while the loop
    // was busy come due at once. With a 30 s period and next_tick_ at 30 s, a loop busy until 95 s
    // ticks on three successive wake-ups, at 30, 60 and 90 s. The next tick then falls at 120 s.
    next_tick_ += period_;
    view_ = current_time_left(client_);
  }

  // Asks are taken one at a time, and the lock is not held during submit_request, so the menu can
  // keep pushing while a request is in flight.
  while (auto ask = asks_.pop()) {
    // The parameters are built from the view as it stands after this wake-up's event or tick.
    auto [op, params] = model::submit_for(*ask, view_);
    auto id = client_.submit_request(op, std::move(params));
    if (id) {
      sink_.notice(model::asked_notice_for(*ask));
    } else {
      sink_.notice(model::ask_failed_notice(id.error()));
    }
  }

  // Read on every wake-up: a pause or resume shows with the next event or
  // tick, while the daemon's view stays what it was before the pause.
  paused_ = enforcement_paused();
  // The sink is given a view and rows on every wake-up, including wake-ups that changed nothing.
  sink_.show(model::view_for(view_, paused_), menu::menu_rows(view_, paused_));
}

void TrayLoop::run() {
  for (;;) wake_once();
}

}  // namespace tavrin::tray::loop
