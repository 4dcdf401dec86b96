// tavrin-console: one window whose whole content is the built-in page in a
// WebKitGTK view. Page messages go to worker threads (one each); workers
// never touch GTK, they queue scripts that the main loop runs in the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>

#include "tavrin/console/console.hpp"
#include "tavrin/console/script_queue.hpp"
#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/process.hpp"

// webkit_web_view_load_html in run reads these bytes as a C string, so the page must end with a
// zero byte.
extern const unsigned char tavrin_console_page[];

namespace tavrin::console {
namespace {

// What workers hand to the main loop.
struct Event {
  // Script carries JavaScript to run in the page; Close ends the main loop and discards every
  // event queued after it.
  enum class Kind { Script, Close } kind;
  std::string script;
};

// Lives until _exit: workers that are still running hold references to it.
struct Host {
  RealEnvironment env;
  sys::RealClock wall;
  sys::RealSteadyClock mono;
  InviteState invite;
  Paths paths = Paths::production();
  // ctx binds to the members above it, so they must stay declared before it: members are
  // initialised in declaration order.
  Context ctx{sys::process::system_runner(), env, wall, mono, invite, paths};
  // Set from TAVRIN_CONSOLE_DEBUG in run; when it is set, each page message is echoed to stderr.
  bool debug = false;

  // Guards events: workers push under it from their own threads, and drain_events empties it on
  // the main loop.
  std::mutex m;
  std::deque<Event> events;
  // Cleared on window destroy or on a Close event; after that post_event drops new events and
  // drain_events stops mid-batch.
  std::atomic<bool> alive{true};

  // Both are set once in run before gtk_main, and they are read only on the main thread.
  WebKitWebView* view = nullptr;
  ScriptQueue* scripts = nullptr;
};

// Points at the static Host in run; the GTK callbacks take no user data and reach shared state
// through this pointer.
Host* g_host = nullptr;

// Takes the whole queue in one swap under the lock, then forwards the events outside it, so
// workers never wait while scripts run. Several idle sources may be queued for one batch; the
// later ones find an empty deque.
gboolean drain_events(gpointer) {
  std::deque<Event> batch;
  {
    std::lock_guard g(g_host->m);
    batch.swap(g_host->events);
  }
  for (auto& e : batch) {
    if (!g_host->alive) break;
    if (e.kind == Event::Kind::Close) {
      g_host->alive = false;
      gtk_main_quit();
      break;
    }
    g_host->scripts->post(std::move(e.script));
  }
  // One-shot: each post_event adds an idle source of its own.
  return G_SOURCE_REMOVE;
}

// Called from worker threads; g_idle_add is its only GLib call and may be made from any thread.
void post_event(Event e) {
  if (!g_host->alive) return;
  {
    std::lock_guard g(g_host->m);
    g_host->events.push_back(std::move(e));
  }
  g_idle_add(drain_events, nullptr);
}

// Hands a worker's output to the main loop instead of touching GTK from the worker's thread.
class LoopSink final : public Sink {
 public:
  void script(std::string js) override { post_event({Event::Kind::Script, std::move(js)}); }
  void close() override { post_event({Event::Kind::Close, {}}); }
};

// Runs on the main thread for each message the page posts through window.ipc; start_command hands
// it to a worker, and a fresh LoopSink routes that worker's results back.
void ipc_handler(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // A null result from jsc_value_to_string becomes an empty message.
  std::string message = text ? text : "";
  g_free(text);
  if (g_host->debug) std::fprintf(stderr, "[ipc] %s\n", message.c_str());
  start_command(g_host->ctx, std::move(message), std::make_shared<LoopSink>());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // ScriptQueue holds the scripts posted before the page loaded; this releases them in order.
  if (event == WEBKIT_LOAD_FINISHED) g_host->scripts->load_finished();
}

void on_destroy(GtkWidget*, gpointer) {
  g_host->alive = false;
  gtk_main_quit();
}

// Injected at document start, so window.ipc exists before any page script runs; String(m) makes
// every message reach the handler as text.
constexpr const char* kBridge =
    "window.ipc = { postMessage: function (m) { window.webkit.messageHandlers.ipc.postMessage(String(m)); } };\n";

int run(int argc, char** argv) {
  bool popup = false;
  // Only --popup is looked for here; main has already answered the command line before run is
  // called.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--popup") == 0) popup = true;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tavrin-console: cannot open the display\n");
    return 1;
  }

  // Static so that it outlives run: workers still running after gtk_main returns keep using it
  // until _exit.
  static Host host;
  g_host = &host;
  host.debug = host.env.get("TAVRIN_CONSOLE_DEBUG").has_value();
  // An unset or empty TAVRIN_CONSOLE_ROOT leaves the production paths in place.
  if (auto root = host.env.get("TAVRIN_CONSOLE_ROOT"); root && !root->empty()) host.ctx.paths = Paths::under(*root);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tavrin");
  // The popup opens at 430x860 with a 360x480 minimum; the full window opens at 1000x700 with a
  // 720x560 minimum.
  gtk_window_set_default_size(GTK_WINDOW(window), popup ? 430 : 1000, popup ? 860 : 700);
  GdkGeometry geom{};
  geom.min_width = popup ? 360 : 720;
  geom.min_height = popup ? 480 : 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  if (popup) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(ipc_handler), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler(manager, "ipc")) {
    std::fprintf(stderr, "Error: the page's message handler could not be registered\n");
    return 1;
  }
  std::string init = std::string(kBridge) + (popup ? "window.__tavrinPopup = true;" : "window.__tavrinPopup = false;");
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(manager);
  host.view = WEBKIT_WEB_VIEW(view_widget);
  // Static for the same reason as host; each released script is evaluated in the view with no
  // callback, so its results are never collected.
  static ScriptQueue scripts([](const std::string& js) {
    webkit_web_view_evaluate_javascript(g_host->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  host.scripts = &scripts;
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(box), view_widget, TRUE, TRUE, 0);

  webkit_web_view_load_html(host.view, reinterpret_cast<const char*>(tavrin_console_page), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view_widget);
  gtk_main();
  return 0;
}

}  // namespace
}  // namespace tavrin::console

namespace {

// The grammar's only flag; run scans argv for it again by itself.
constexpr std::string_view kFlags[] = {"--popup"};
constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-console", "usage: tavrin-console [--popup]  (--popup: the narrow window the tray opens)\n", {}, kFlags};

}  // namespace

// The order matters: answer the command line, set the WebKit variable, ignore SIGPIPE, then run;
// every exit after run goes through _exit.
int main(int argc, char** argv) {
  // Before GTK sees the line: its own options are not this program's.
  if (auto done = tavrin::primitives::command_line::answer(tavrin::primitives::command_line::arguments(argc, argv),
                                                           kGrammar))
    return *done;
  // The web engine reads this when it starts; a value already given stays.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) != 0) {
    std::fprintf(stderr, "tavrin-console: cannot set WEBKIT_DISABLE_DMABUF_RENDERER\n");
    return 1;
  }
  // Writing to a closed pipe then returns an error instead of killing the whole console.
  std::signal(SIGPIPE, SIG_IGN);
  int code = tavrin::console::run(argc, argv);
  // Workers may still be running (a password prompt stays open): end the
  // process without running destructors under them.
  std::fflush(stdout);
  // _exit does not flush stdio buffers, so they are flushed here first.
  std::fflush(stderr);
  _exit(code);
}
