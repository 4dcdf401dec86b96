// tavrin-tray: the child's status-notifier tray. Hands the session to the
// XApp tray on desktops that serve it better, otherwise runs the wake-up
// loop with the status item as its sink.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "tavrin/ipc/real.hpp"
#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/tray/loop.hpp"
#include "tavrin/tray/menu.hpp"
#include "tavrin/tray/notify.hpp"
#include "tavrin/tray/sni.hpp"

namespace {

using namespace tavrin;

// Starts the console and reaps it; a missing console is silent.
void spawn_console(std::optional<std::string> arg) {
  // The console is started with at most one argument: "--popup" from a click on the icon, or none
  // from the menu's Open row.
  sys::process::Command cmd;
  cmd.program = "tavrin-console";
  if (arg) cmd.args.push_back(*arg);
  cmd.out = sys::process::Stdio::Inherit;
  cmd.err = sys::process::Stdio::Inherit;
  (void)sys::process::system_runner().spawn_reaped(cmd);
}

// Routes the loop's output: view and rows go to the status item when one exists, and notices
// always go to desktop notifications, so they still arrive when no tray item could be shown.
class ItemSink final : public tray::loop::TraySink {
 public:
  // Left null when TrayItem::start fails, which turns show into a no-op.
  std::unique_ptr<tray::sni::TrayItem> item;
  void show(const tray::loop::TrayView& view, const std::vector<tray::loop::MenuRow>& rows) override {
    if (item) item->update(view, rows);
  }
  void notice(const tray::loop::Notice& n) override { tray::notify(n.summary, n.body, n.urgent); }
};

// If replace_image returns at all, the hand-off did not happen: its error code is printed and
// startup goes on with the generic tray.
void maybe_hand_off() {
  // Any value of the variable, even an empty one, turns the hand-off off.
  if (std::getenv("TAVRIN_TRAY_NO_HANDOFF")) return;
  const char* desk = std::getenv("XDG_CURRENT_DESKTOP");
  // An unset desktop variable is passed as an empty list, which never matches, so no hand-off is
  // tried.
  if (!tray::menu::prefers_xapp_shell(desk ? desk : "")) return;
  const int err = sys::process::replace_image("tavrin-tray-xapp", {"tavrin-tray-xapp"},
                                              sys::process::current_environment());
  std::fprintf(stderr, "tavrin-tray: no Mint shell to hand over to (%s); using the generic tray\n",
               std::generic_category().message(err).c_str());
}

constexpr primitives::command_line::Grammar kGrammar{
    "tavrin-tray", "usage: tavrin-tray  (the child's tray, started with the desktop session; no options)\n"};

}  // namespace

int main(int argc, char** argv) {
  // When answer yields an exit code for the given arguments, main returns it before doing anything
  // else.
  if (auto done = primitives::command_line::answer(primitives::command_line::arguments(argc, argv), kGrammar))
    return *done;
  maybe_hand_off();

  auto connected = ipc::real::RealTavrindClient::connect();
  // A failed connect falls back to a default-constructed client, so the tray still starts and the
  // loop runs.
  ipc::real::RealTavrindClient client = connected ? std::move(*connected) : ipc::real::RealTavrindClient();

  // The view is fetched before the item starts, so the first icon and menu already reflect it; an
  // empty view shows as not reachable.
  auto view = tray::loop::current_time_left(client);
  tray::loop::AskQueue asks;
  // sink is declared after asks, so it is destroyed first, and the item's serve thread, which
  // pushes into asks, is joined before the queue goes away.
  ItemSink sink;
  std::string error;
  const bool paused = tray::loop::enforcement_paused();
  sink.item = tray::sni::TrayItem::start(tray::model::view_for(view, paused), tray::menu::menu_rows(view, paused),
                                         {[&asks](tray::model::TrayAsk a) { asks.push(std::move(a)); }, spawn_console},
                                         error);
  // Without a tray item the loop still runs, and the sink only sends notices.
  if (!sink.item) std::fprintf(stderr, "tavrin-tray: no tray on this desktop (%s); notifications only\n", error.c_str());

  tray::loop::TrayLoop loop(client, asks, sink);
  loop.run();
}
