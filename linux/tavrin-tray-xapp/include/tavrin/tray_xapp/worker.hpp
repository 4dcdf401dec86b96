#pragma once
// The worker thread of tavrin-tray-xapp: all talk with the daemon happens
// here, through the trays' shared wake-up loop, and every result goes to the
// GTK thread as a TrayUpdate. The worker never touches GTK.

#include <memory>

#include "tavrin/ipc/client.hpp"
#include "tavrin/tray/loop.hpp"
#include "tavrin/tray_xapp/updates.hpp"

namespace tavrin::xapp_tray {

// Sends the loop's views and notices on the update channel; once a view
// cannot be delivered (the GTK side is gone) `open` turns false.
class UpdateSink final : public tray::loop::TraySink {
 public:
  explicit UpdateSink(UpdateSender& tx) : tx_(tx) {}
  void show(const tray::model::TrayView& view, const std::vector<tray::menu::MenuRow>& rows) override;
  void notice(const tray::model::Notice& notice) override;
  bool open() const { return open_; }

 private:
  UpdateSender& tx_;
  bool open_ = true;
};

// Start-up read and view, then wake-ups until a view cannot be delivered.
void daemon_task(const ipc::client::TavrindClient& client, UpdateSender& tx, tray::loop::AskQueue& asks);

// The thread's body: connects once to the daemon (unconnected on any
// failure, silently) and runs daemon_task.
void worker_main(UpdateSender tx, std::shared_ptr<tray::loop::AskQueue> asks);

}  // namespace tavrin::xapp_tray
