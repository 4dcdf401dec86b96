#pragma once
// The update channel from the worker thread to the GTK thread: unbounded,
// first in first out, and awaited on a GLib main context, so that sending
// never blocks the worker and the GTK thread never waits for it.
//
// `UpdateSender::send` may be called from any thread; the receiver's
// handler runs only on the thread that runs the context's loop.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <glib.h>

#include "tavrin/tray/menu.hpp"
#include "tavrin/tray/model.hpp"

namespace tavrin::xapp_tray {

// A wake-up's result: the view and rows to draw, already computed by the
// shared model on the worker.
struct ViewUpdate {
  tray::model::TrayView view;
  std::vector<tray::menu::MenuRow> rows;
};
using TrayUpdate = std::variant<ViewUpdate, tray::model::Notice>;

namespace detail {
struct UpdateState {
  explicit UpdateState(GMainContext* c);
  ~UpdateState();
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  GMainContext* context;
  std::mutex mu;
  std::deque<TrayUpdate> queue;
  bool scheduled = false;      // a dispatch is waiting on the context
  bool sender_gone = false;
  bool receiver_gone = false;
  bool close_delivered = false;
  // Set once by the receiver, used only on the context's thread.
  std::function<void(TrayUpdate)> on_update;
  std::function<void()> on_close;
};
}  // namespace detail

class UpdateSender {
 public:
  explicit UpdateSender(std::shared_ptr<detail::UpdateState> st) : st_(std::move(st)) {}
  UpdateSender(UpdateSender&&) noexcept = default;
  UpdateSender& operator=(UpdateSender&&) = delete;
  UpdateSender(const UpdateSender&) = delete;
  // Closes the channel: the receiver's close handler runs after every update
  // sent before.
  ~UpdateSender();

  // Never blocks. False once the receiver is gone (the update is dropped).
  bool send(TrayUpdate update) const;

 private:
  std::shared_ptr<detail::UpdateState> st_;
};

class UpdateReceiver {
 public:
  explicit UpdateReceiver(std::shared_ptr<detail::UpdateState> st) : st_(std::move(st)) {}
  UpdateReceiver(UpdateReceiver&&) noexcept = default;
  UpdateReceiver(const UpdateReceiver&) = delete;
  ~UpdateReceiver();

  // Starts handling updates on the context, in the order sent, beginning
  // with those already waiting; `on_close` runs once after the last one when
  // the sender is gone. Call once, on the context's thread.
  void start(std::function<void(TrayUpdate)> on_update, std::function<void()> on_close);

 private:
  std::shared_ptr<detail::UpdateState> st_;
};

// Both ends of a new channel whose updates are handled on `context`.
std::pair<UpdateSender, UpdateReceiver> update_channel(GMainContext* context);

}  // namespace tavrin::xapp_tray
