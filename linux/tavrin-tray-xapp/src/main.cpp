// tavrin-tray-xapp: the child's tray on Cinnamon, MATE and Xfce, as an XApp
// status icon with a GTK menu. The daemon is talked to on a worker thread;
// this thread owns GTK, the icon and the menu. Without libxapp's icon the
// desktop goes back to tavrin-tray.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <gtk/gtk.h>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/tray_xapp/render.hpp"
#include "tavrin/tray_xapp/updates.hpp"
#include "tavrin/tray_xapp/worker.hpp"
#include "tavrin/tray_xapp/xapp.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void hand_back(const std::string& reason) {
  std::fprintf(stderr, "tavrin-tray-xapp: Mint's status icon is unavailable (%s); handing back\n", reason.c_str());
  ::setenv("TAVRIN_TRAY_NO_HANDOFF", "1", 1);
  const int err = sys::process::replace_image("tavrin-tray", {"tavrin-tray"}, sys::process::current_environment());
  std::fprintf(stderr, "tavrin-tray-xapp: no generic tray to hand back to either (%s)\n",
               std::generic_category().message(err).c_str());
  std::exit(2);
}

constexpr primitives::command_line::Grammar kGrammar{
    "tavrin-tray-xapp",
    "usage: tavrin-tray-xapp  (the child's tray on Cinnamon, MATE and Xfce, started by tavrin-tray; no options)\n"};

}  // namespace

int main(int argc, char** argv) {
  // Before GTK sees the line: its own options are not this program's.
  if (auto done = primitives::command_line::answer(primitives::command_line::arguments(argc, argv), kGrammar))
    return *done;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tavrin-tray-xapp: no display (Failed to initialize GTK)\n");
    return 1;
  }
  // Kept for the life of the process: updates are dispatched on this thread.
  if (!g_main_context_acquire(g_main_context_default())) {
    std::fprintf(stderr, "tavrin-tray-xapp: no display (Failed to acquire default main context)\n");
    return 1;
  }

  auto icon = xapp_tray::load_xapp();
  if (!icon) hand_back(icon.error());
  // Only past the hand-back: an ignored signal would survive into tavrin-tray.
  std::signal(SIGPIPE, SIG_IGN);

  xapp_tray::install_style_sheet();
  const bool sample = std::getenv("TAVRIN_TRAY_SAMPLE") != nullptr;

  auto [tx, rx] = xapp_tray::update_channel(g_main_context_default());
  auto asks = std::make_shared<tray::loop::AskQueue>();
  // In sample mode the sender stays here unused: no daemon, no notices, and
  // asks are queued and never read.
  std::optional<xapp_tray::UpdateSender> idle_sender;
  if (sample) {
    idle_sender.emplace(std::move(tx));
  } else {
    // Without the worker the icon could never say anything true: an error
    // said, and an ordinary end.
    if (!primitives::threads::start_detached(
            "daemon worker", [tx = std::move(tx), asks]() mutable { xapp_tray::worker_main(std::move(tx), asks); })) {
      std::fprintf(stderr, "tavrin-tray-xapp: no thread could be started to talk to the daemon (the computer has run "
                           "out of room for new tasks); ending\n");
      return 1;
    }
  }

  xapp_tray::Renderer renderer(*icon, asks);
  renderer.render_view(sample ? std::optional(xapp_tray::sample_view()) : std::nullopt);
  rx.start([&renderer](xapp_tray::TrayUpdate u) { renderer.apply_update(u); }, [] {});

  gtk_main();
  return 0;
}
