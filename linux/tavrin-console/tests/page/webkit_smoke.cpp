// Loads the console page in WebKitGTK the way the console host does (page as
// a string, window.ipc from a user script, snapshots through a script run in
// the page) and checks that the page's script runs under its
// Content-Security-Policy, draws a snapshot and posts commands. With
// TAVRIN_PAGE_SHOT set, the drawn Today screen is also written there as PNG.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Shared state for the whole run: main passes its address as user data to every signal and
// callback, so it must outlive gtk_main.
struct Run {
  WebKitWebView* view = nullptr;
  const char* shot = nullptr;
  // The text of each message the page posted through window.ipc, in arrival order; main expects
  // refresh first and adjust last.
  std::vector<std::string> sent;
  // The view element's textContent after the feed script; it stays empty if that script fails, so
  // the text checks then fail.
  std::string text;
  bool timed_out = false;
};

// Turns the JavaScript value posted to the "ipc" handler into a string and records it.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  run->sent.emplace_back(s);
  g_free(s);
}

// Feeds the page one child's snapshot through window.__tavrin; the final expression makes the
// evaluation return the view's text. For example, effectiveSeconds 3660 is 1 h 1 min, which main
// expects as "1h 01m left", and __adjust -30 as "30 minutes taken off".
constexpr const char* kFeed =
    "window.__tavrin({configured:true,paired:false,children:[{user:'mia',wake:'07:00',bedtime:'20:00',"
    "daily:120,live:{effectiveSeconds:3660,scheduleSeconds:7200,budgetSeconds:3660,usedTodaySeconds:600,"
    "buckets:[],askFirst:[],__adjust:-30}}],viewer:{user:'dad',isWard:false}});"
    "document.getElementById('view').textContent";
// Clicks the give button; main then expects an adjust of 15 minutes for mia to have been posted.
constexpr const char* kGive = "document.getElementById('give').click(); true";

// Last link of the chain: quits the main loop whether the click script succeeded or failed.
void on_given(GObject* source, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value) g_object_unref(value);
  else g_error_free(error);
  gtk_main_quit();
}

void give(Run* run) {
  webkit_web_view_evaluate_javascript(run->view, kGive, -1, nullptr, nullptr, nullptr, on_given, run);
}

// Writes the visible region as PNG to the TAVRIN_PAGE_SHOT path; a failed write or snapshot is
// only reported, and the chain still goes on to give.
void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (surface) {
    if (cairo_surface_write_to_png(surface, run->shot) != CAIRO_STATUS_SUCCESS)
      std::fprintf(stderr, "cannot write %s\n", run->shot);
    cairo_surface_destroy(surface);
  } else {
    std::fprintf(stderr, "snapshot failed: %s\n", error->message);
    g_error_free(error);
  }
  give(run);
}

// Keeps the feed's result, then takes a snapshot only when a shot path was set, otherwise clicks
// give at once.
void on_evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value) {
    gchar* s = jsc_value_to_string(value);
    run->text = s;
    g_free(s);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "script failed: %s\n", error->message);
    g_error_free(error);
  }
  if (run->shot)
    webkit_web_view_get_snapshot(run->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, run);
  else
    give(run);
}

// Starts the chain feed, then optional snapshot, then give, then quit; returning G_SOURCE_REMOVE
// runs it once per timer.
gboolean drive(gpointer data) {
  auto* run = static_cast<Run*>(data);
  webkit_web_view_evaluate_javascript(run->view, kFeed, -1, nullptr, nullptr, nullptr, on_evaluated, run);
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The feed starts 100 ms after the load finishes, not inside the signal handler.
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(100, drive, data);
}

// Watchdog: if the chain has not quit the loop within 40 s, marks the run timed out and quits.
gboolean give_up(gpointer data) {
  static_cast<Run*>(data)->timed_out = true;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// Exits with 2 on bad usage or an unreadable page, 1 if any check fails, else 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s console.html\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar* html = nullptr;
  if (!g_file_get_contents(argv[1], &html, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  Run run;
  run.shot = g_getenv("TAVRIN_PAGE_SHOT");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The "::ipc" detail matches the handler name registered next.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), &run);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  // Defines window.ipc in the top frame before the page's own script runs, forwarding each message
  // to the registered handler.
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(
                   "window.ipc={postMessage:function(m){window.webkit.messageHandlers.ipc.postMessage(m);}};"
                   "window.__tavrinPopup=false;",
                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                   nullptr));
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load), &run);
  webkit_web_view_load_html(run.view, html, nullptr);
  g_free(html);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(40, give_up, &run);
  gtk_main();

  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAIL: %s\n", what);
      ++failures;
    }
  };
  check(!run.timed_out, "the page loaded and answered within 40 s");
  // The page must post refresh on its own at load, before any feed.
  check(!run.sent.empty() && run.sent.front() == R"({"cmd":"refresh"})", "refresh posted at load");
  // At least two messages, so the adjust checked last cannot be the refresh.
  check(run.sent.size() >= 2 && run.sent.back() == R"({"cmd":"adjust","user":"mia","minutes":15})",
        "give posted adjust");
  check(contains(run.text, "Mia today"), "the snapshot was drawn");
  check(contains(run.text, "1h 01m left"), "time left shown");
  check(contains(run.text, "30 minutes taken off at this computer today.") &&
            !contains(run.text, "-30 minutes"),
        "local adjustment shown without a minus");
  // Every posted message is printed, to help read a failure.
  for (const auto& m : run.sent) std::fprintf(stderr, "posted: %s\n", m.c_str());
  return failures == 0 ? 0 : 1;
}
