#include "tavrin/tray_xapp/worker.hpp"

#include "tavrin/ipc/real.hpp"

namespace tavrin::xapp_tray {

void UpdateSink::show(const tray::model::TrayView& view, const std::vector<tray::menu::MenuRow>& rows) {
  open_ = tx_.send(ViewUpdate{view, rows});
}

void UpdateSink::notice(const tray::model::Notice& notice) { (void)tx_.send(notice); }

void daemon_task(const ipc::client::TavrindClient& client, UpdateSender& tx, tray::loop::AskQueue& asks) {
  const auto view = tray::loop::current_time_left(client);
  const bool paused = tray::loop::enforcement_paused();
  (void)tx.send(ViewUpdate{tray::model::view_for(view, paused), tray::menu::menu_rows(view, paused)});
  UpdateSink sink(tx);
  // Subscribes now; the timer's first tick is due at once.
  tray::loop::TrayLoop loop(client, asks, sink);
  while (sink.open()) loop.wake_once();
}

void worker_main(UpdateSender tx, std::shared_ptr<tray::loop::AskQueue> asks) {
  try {
    auto connected = ipc::real::RealTavrindClient::connect();
    ipc::real::RealTavrindClient client = connected ? std::move(*connected) : ipc::real::RealTavrindClient();
    daemon_task(client, tx, *asks);
  } catch (...) {
    // The worker ends; dropping the sender closes the channel and the icon
    // keeps its last view.
  }
}

}  // namespace tavrin::xapp_tray
