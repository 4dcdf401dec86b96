#pragma once
// The trays' shared wake-up loop: it wakes on a daemon event or on a
// periodic tick, settles the current view, shows notices, sends the asks the
// menu queued and hands the new view and rows to the sink. Both trays (the
// status-notifier one and the XApp one) run this code; only the sink differs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tavrin/ipc/client.hpp"
#include "tavrin/tray/menu.hpp"
#include "tavrin/tray/model.hpp"

namespace tavrin::tray::loop {

using ipc::client::TavrindClient;
using menu::MenuRow;
using model::Notice;
using model::TrayAsk;
using model::TrayView;

// Where the loop's results go. Called on the loop's thread only.
class TraySink {
 public:
  TraySink() = default;
  TraySink(const TraySink&) = delete;
  TraySink& operator=(const TraySink&) = delete;
  virtual ~TraySink() = default;

  // Returns once the renderer has taken the view and rows.
  virtual void show(const TrayView& view, const std::vector<MenuRow>& rows) = 0;
  virtual void notice(const Notice& notice) = 0;
};

// The unbounded ask queue between the menu (any thread) and the loop.
// Pushing never blocks, and wakes the loop: an ask is sent when it is
// chosen, not at the next tick.
class AskQueue {
 public:
  void push(TrayAsk ask);
  // The oldest waiting ask, or none when the queue is empty.
  std::optional<TrayAsk> pop();
  std::deque<TrayAsk> drain();
  // Called after each push, outside the queue's lock (none: nothing).
  void set_waker(std::function<void()> wake);
  // Waits until an ask is waiting or `deadline` has come.
  void wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrayAsk> asks_;
  std::function<void()> wake_;
};

// The time left as the daemon reports it now; any failure gives none.
std::optional<ipc::dto::TimeLeftView> current_time_left(const TavrindClient& client);

// Whether the administrator paused enforcement: the daemon's pause flag (the
// path in TAVRIN_PAUSE_FLAG when set, else "/run/tavrin/paused") exists, as
// any kind of file. Only what the tray says depends on it.
bool enforcement_paused();

class TrayLoop {
 public:
  static constexpr std::chrono::milliseconds kPeriod{30'000};

  // Subscribes at once; the first tick is due immediately.
  TrayLoop(const TavrindClient& client, AskQueue& asks, TraySink& sink,
           std::chrono::milliseconds period = kPeriod);
  ~TrayLoop();
  TrayLoop(const TrayLoop&) = delete;
  TrayLoop& operator=(const TrayLoop&) = delete;

  // One wake-up: waits for a due tick, the next event or an ask, then acts
  // on it and sends the waiting asks, one by one, until the queue is empty (an ask
  // chosen while an earlier one is being sent goes out in the same
  // wake-up). Ticks that fell due while the loop was busy are each
  // delivered, one per wake-up, until the timer has caught up.
  void wake_once();
  // Wake-ups for ever.
  [[noreturn]] void run();

  const std::optional<ipc::dto::TimeLeftView>& current() const { return view_; }
  bool paused() const { return paused_; }

 private:
  void on_event(const ipc::dto::DaemonEvent& event);

  const TavrindClient& client_;
  AskQueue& asks_;
  TraySink& sink_;
  std::chrono::milliseconds period_;
  ipc::client::EventReceiver events_;
  bool events_closed_ = false;
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<ipc::dto::TimeLeftView> view_;
  bool paused_ = false;
};

}  // namespace tavrin::tray::loop
