#include "tavrin/tray_xapp/updates.hpp"

namespace tavrin::xapp_tray {

namespace detail {

UpdateState::UpdateState(GMainContext* c) : context(g_main_context_ref(c)) {}
UpdateState::~UpdateState() { g_main_context_unref(context); }

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::UpdateState>;

// Hands everything waiting to the handler, in order, on the context's
// thread. The lock is never held while the handler runs, so a handler that
// blocks (a notification call) never stalls a sender.
gboolean dispatch(gpointer data) {
  auto& st = **static_cast<State*>(data);
  for (;;) {
    std::unique_lock lk(st.mu);
    if (!st.on_update || st.receiver_gone) {
      st.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    if (st.queue.empty()) {
      st.scheduled = false;
      const bool close = st.sender_gone && !st.close_delivered;
      st.close_delivered = st.close_delivered || close;
      lk.unlock();
      if (close && st.on_close) st.on_close();
      return G_SOURCE_REMOVE;
    }
    TrayUpdate next = std::move(st.queue.front());
    st.queue.pop_front();
    lk.unlock();
    try {
      st.on_update(std::move(next));
    } catch (...) {
      // A failing update must not end the GTK loop; the next one draws again.
    }
  }
}

void free_state(gpointer data) {
  std::unique_ptr<State> owned(static_cast<State*>(data));
}

// Called with the lock held.
void schedule_locked(const State& st) {
  if (st->scheduled) return;
  st->scheduled = true;
  // An idle source, never a direct call: the sender may be the context's own
  // thread, which holds the lock here.
  auto owned = std::make_unique<State>(st);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatch, owned.release(), free_state);
  g_source_attach(source, st->context);
  g_source_unref(source);
}

}  // namespace

UpdateSender::~UpdateSender() {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->sender_gone = true;
  if (st_->on_update) schedule_locked(st_);
}

bool UpdateSender::send(TrayUpdate update) const {
  std::lock_guard lk(st_->mu);
  if (st_->receiver_gone) return false;
  st_->queue.push_back(std::move(update));
  if (st_->on_update) schedule_locked(st_);
  return true;
}

UpdateReceiver::~UpdateReceiver() {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->receiver_gone = true;
  st_->queue.clear();
}

void UpdateReceiver::start(std::function<void(TrayUpdate)> on_update, std::function<void()> on_close) {
  std::lock_guard lk(st_->mu);
  st_->on_update = std::move(on_update);
  st_->on_close = std::move(on_close);
  if (!st_->queue.empty() || st_->sender_gone) schedule_locked(st_);
}

std::pair<UpdateSender, UpdateReceiver> update_channel(GMainContext* context) {
  auto st = std::make_shared<detail::UpdateState>(context);
  return {UpdateSender(st), UpdateReceiver(st)};
}

}  // namespace tavrin::xapp_tray
