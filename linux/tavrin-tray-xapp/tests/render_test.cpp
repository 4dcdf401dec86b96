// The GTK side in this process under a private Xvfb: the menu's widgets,
// plain texts, the asks its items queue, the release order of rebuilt
// menus, the update channel and the symbol look-up. The icon is a recorder
// standing in for libxapp's entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "menu_text.hpp"
#include "tavrin/tray_xapp/render.hpp"
#include "tavrin/tray_xapp/updates.hpp"
#include "tavrin/tray_xapp/worker.hpp"
#include "tavrin/tray_xapp/xapp.hpp"
#include "xserver.hpp"

namespace tavrin::xapp_tray {
namespace {

using testing::describe_menu;
using testing::find_item;
namespace row = tray::menu::row;
namespace ask = tray::model::ask;

// Starts one Xvfb for the whole test program. Its DISPLAY and GDK settings must be in the
// environment before gtk_init_check, or GTK would look for another display.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<testing::XServer>();
    server_->export_env();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    // The GDK display is closed while the server still runs; resetting server_ afterwards stops
    // Xvfb.
    gdk_display_close(gdk_display_get_default());
    server_.reset();
  }

 private:
  std::unique_ptr<testing::XServer> server_;
};
// GoogleTest owns the environment.
[[maybe_unused]] auto* const x_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// The recording icon. Menus are held the way libxapp holds them: one
// reference each, the old one dropped when a new one is given.
struct Record {
  // Each setter call as one line of text, in call order, so a test can compare the whole sequence.
  std::vector<std::string> calls;
  GtkWidget* primary = nullptr;
  GtkWidget* secondary = nullptr;
  // Set by the destroy signal of the currently held primary menu, and cleared whenever a new
  // primary is given.
  bool primary_destroyed = false;
  // Sticky: once set, it stays set for the rest of the test.
  bool destroyed_before_replaced = false;
} rec;

void on_destroy(GtkWidget* w, gpointer) {
  // A destroy of a menu that was already replaced is ignored, because only the held primary is
  // compared.
  if (w == rec.primary) rec.primary_destroyed = true;
}
// The new menu is referenced before the old one is dropped, so giving the same menu twice never
// finalizes it in between.
void hold(GtkWidget*& slot, GtkMenu* menu) {
  g_object_ref(menu);
  if (slot) g_object_unref(slot);
  slot = GTK_WIDGET(menu);
}

std::shared_ptr<XAppIcon> recording_icon() {
  // Resets the shared record, so each fixture starts with no calls and no held menus.
  rec = Record{};
  auto icon = std::make_shared<XAppIcon>();
  icon->set_icon_name = [](StatusIcon*, const char* t) { rec.calls.push_back(std::string("icon ") + t); };
  icon->set_tooltip_text = [](StatusIcon*, const char* t) {
    // The tooltip is escaped, so the expectations below spell its line break as a backslash and an
    // n.
    rec.calls.push_back("tooltip " + testing::escaped(t));
  };
  icon->set_label = [](StatusIcon*, const char* t) { rec.calls.push_back(std::string("label ") + t); };
  icon->set_primary_menu = [](StatusIcon*, GtkMenu* m) {
    // Checked before the new menu is held: the previous primary was destroyed while the icon still
    // held it.
    if (rec.primary && rec.primary_destroyed) rec.destroyed_before_replaced = true;
    hold(rec.primary, m);
    rec.primary_destroyed = false;
    // The handler is connected to each new menu; on_destroy itself filters by the held primary.
    g_signal_connect(m, "destroy", G_CALLBACK(on_destroy), nullptr);
    rec.calls.push_back("primary");
  };
  icon->set_secondary_menu = [](StatusIcon*, GtkMenu* m) {
    hold(rec.secondary, m);
    // Tells whether the renderer gave the same menu for both clicks.
    rec.calls.push_back(GTK_WIDGET(m) == rec.primary ? "secondary same" : "secondary other");
  };
  icon->set_visible = [](StatusIcon*, gboolean v) { rec.calls.push_back(v ? "visible" : "hidden"); };
  return icon;
}

// asks is declared before renderer, so the queue exists when the renderer is constructed with it.
class RenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<AskQueue> asks = std::make_shared<AskQueue>();
  Renderer renderer{recording_icon(), asks};
};

TEST_F(RenderTest, NoViewShowsTheQuestionIconTheNotReachableTooltipAndGreyedAsks) {
  // Without a view the label is set empty, and in the described menu a leading "-" marks the
  // greyed rows, such as the three minute asks.
  renderer.render_view(std::nullopt);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "icon dialog-question",
                           "tooltip Tavrin — not reachable\\nNothing is being tracked or kept here right now.",
                           "label ", "primary", "secondary same", "visible"}));
  EXPECT_EQ(describe_menu(renderer.current_menu()),
            (std::vector<std::string>{"- \"Tavrin isn't reachable right now.\".tavrin-head",
                                      "- \"Nothing is being tracked or kept here right now.\".tavrin-dim", "+ ---",
                                      "- \"Ask for 15 more minutes\"", "- \"Ask for 30 more minutes\"",
                                      "- \"Ask for 60 more minutes\"", "+ ---", "+ \"Open Tavrin…\""}));
}

TEST_F(RenderTest, TheSampleViewHasHeaderBarDimRowsMetersAndTheAskRows) {
  // The first two calls are the icon name and the tooltip; the meters' fractions are printed to
  // three decimals.
  renderer.render_view(sample_view());
  EXPECT_EQ(rec.calls[0], "icon appointment-soon");
  EXPECT_EQ(rec.calls[1], "tooltip Tavrin — 46m left\\n46m left today · 2h 35m until the day's hours end");
  EXPECT_EQ(describe_menu(renderer.current_menu()),
            (std::vector<std::string>{"- \"46m left today\".tavrin-head bar=0.617",
                                      "- \"2h 35m until the day's hours end\".tavrin-dim", "+ ---",
                                      "- \"Play\" \"25m left today · 2h 10m left this week\".tavrin-dim bar=0.583",
                                      "- \"School\" \"no limit right now\".tavrin-dim", "+ ---",
                                      "+ \"Ask to open SuperTux\"", "+ ---", "+ \"Ask for 15 more minutes\"",
                                      "+ \"Ask for 30 more minutes\"", "+ \"Ask for 60 more minutes\"", "+ ---",
                                      "+ \"Open Tavrin…\""}));
}

TEST_F(RenderTest, TextsArePlainAndANulEndsAMenuLabelButSkipsAnIconSetter) {
  // The lengths are given explicitly so the strings keep their NUL bytes; the Locked kind selects
  // the icon name expected below.
  tray::model::TrayView view{"Tavrin — <b>x</b>", "h", std::string("a\0b", 3), true, tray::model::TrayKind::Locked};
  renderer.draw(view, {row::Meter{"<b>x</b>", "_1 &amp;", 0.5},
                       row::AskOpen{"p", "l", std::string("Ask to open Mine\0craft", 22)}});
  // The tooltip holds a NUL: its setter is skipped, the others run.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"icon changes-prevent", "label ", "primary", "secondary same",
                                                 "visible"}));
  // The markup and the underscore show as written, and the open ask's label ends at its NUL.
  EXPECT_EQ(describe_menu(renderer.current_menu()),
            (std::vector<std::string>{"- \"<b>x</b>\" \"_1 &amp;\".tavrin-dim bar=0.500", "+ \"Ask to open Mine\""}));
}

TEST(MeterBar, HoldsTheFractionBetweenZeroAndOne) {
  for (auto [given, shown] : std::vector<std::pair<double, double>>{{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}}) {
    // Sinking takes the floating reference, so the one unref below frees the bar. Of the three
    // inputs, 1.7 is shown as 1.0 and -0.2 as 0.0, while 0.25 is kept.
    GtkWidget* bar = g_object_ref_sink(meter_bar(given));
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), shown) << given;
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(bar), "tavrin-meter"));
    g_object_unref(bar);
  }
}

TEST_F(RenderTest, ChosenItemsQueueTheirAsksInOrder) {
  renderer.draw({}, {row::AskMinutes{"Ask for 30 more minutes", 30, true},
                     row::AskBucket{"games", "Games", "Ask for more Games time", 15},
                     row::AskOpen{"org.x.Game", "Game", "Ask to open Game"}});
  GtkWidget* menu = renderer.current_menu();
  // Activating the same item twice queues two asks; queue order follows activation order.
  for (const char* label : {"Ask for 30 more minutes", "Ask for 30 more minutes", "Ask for more Games time",
                            "Ask to open Game"})
    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(menu, label)));
  // The asks outlive the menu that queued them.
  renderer.render_view(std::nullopt);
  // drain takes every queued ask at once, in push order.
  auto queued = asks->drain();
  EXPECT_EQ(std::vector<tray::model::TrayAsk>(queued.begin(), queued.end()),
            (std::vector<tray::model::TrayAsk>{ask::Minutes{30}, ask::Minutes{30}, ask::Bucket{"games", "Games", 15},
                                               ask::AppOpen{"org.x.Game", "Game"}}));
}

// Weak-reference callback: counts each menu as it is finalized.
void count_finalized(gpointer data, GObject*) { ++*static_cast<int*>(data); }

TEST_F(RenderTest, RebuiltMenusAreReleasedOnlyAfterTheNextOneIsGivenAndLeakNothing) {
  const long before = live_item_actions();
  int finalized = 0;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    // Odd rounds draw the sample view and even rounds draw no view, so round 299, the last, leaves
    // the sample view's menu.
    renderer.render_view(i % 2 ? std::optional(sample_view()) : std::nullopt);
    // A weak reference on each round's menu counts its finalization without keeping it alive.
    g_object_weak_ref(G_OBJECT(renderer.current_menu()), count_finalized, &finalized);
    if (i == 100) {
      // Replaced while it is shown.
      GdkRectangle at{40, 40, 1, 1};
      // Pops the menu up on screen so that a later render replaces a menu that is being shown.
      gtk_menu_popup_at_rect(GTK_MENU(renderer.current_menu()), gdk_get_default_root_window(), &at,
                             GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }
    while (gtk_events_pending()) gtk_main_iteration();
  }
  // The renderer never destroyed a menu the icon still held as its primary.
  EXPECT_FALSE(rec.destroyed_before_replaced);
  // Every menu but the last is gone once the icon has dropped it; the last
  // one's five ask and console items hold the only actions left.
  EXPECT_EQ(finalized, kRounds - 1);
  EXPECT_EQ(live_item_actions() - before, 5);
}

TEST(StyleSheet, ParsesWhole) {
  // GTK drops a style sheet it cannot parse without a word: the menu would
  // lose its bold header, dim rows and thin meters.
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  // A length of -1 reads the style sheet up to its terminating NUL.
  EXPECT_TRUE(gtk_css_provider_load_from_data(provider, kStyleSheet, -1, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(provider);
}

TEST(UpdateChannel, DeliversInOrderOnTheContextThenCloses) {
  GMainContext* ctx = g_main_context_default();
  auto [tx, rx] = update_channel(ctx);
  std::vector<std::string> seen;
  bool closed = false;
  rx.start(
      [&](TrayUpdate u) {
        if (auto* n = std::get_if<tray::model::Notice>(&u)) seen.push_back(n->summary);
        else seen.push_back("view " + std::get<ViewUpdate>(u).view.title);
      },
      [&] { closed = true; });
  // The only sender lives in the worker's lambda, so it goes when the thread ends, and the
  // receiver's close callback follows the last delivery.
  std::thread worker([t = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(t.send(tray::model::Notice{"n" + std::to_string(i), "", false}));
      EXPECT_TRUE(t.send(ViewUpdate{{"v" + std::to_string(i), "", "", false, {}}, {}}));
    }
  });
  worker.join();
  // Each poll runs one non-blocking iteration of the default context, so the updates are delivered
  // on this thread.
  ASSERT_TRUE(testing::wait_until([&] {
    g_main_context_iteration(ctx, FALSE);
    return closed;
  }));
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    // Notices and views arrive interleaved exactly as they were sent: the notice for i sits at 2i
    // and the view for i at 2i+1.
    EXPECT_EQ(seen[2 * i], "n" + std::to_string(i));
    EXPECT_EQ(seen[2 * i + 1], "view v" + std::to_string(i));
  }
}

TEST(UpdateChannel, SendingFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = update_channel(g_main_context_default());
  EXPECT_TRUE(tx.send(tray::model::Notice{}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(tray::model::Notice{}));
}

// A daemon that is never reachable, whose events the test sends.
class UnreachableDaemon final : public ipc::client::TavrindClient {
 public:
  std::expected<std::string, ipc::error::IpcError> submit_request(ipc::dto::Op, std::string) const override {
    return std::unexpected(ipc::error::IpcError{});
  }
  ipc::client::EventReceiver subscribe() const override { return events.subscribe(); }
  std::expected<ipc::dto::TimeLeftView, ipc::error::IpcError> time_left() const override {
    return std::unexpected(ipc::error::IpcError{});
  }
  ipc::client::EventSender events;
};

TEST(DaemonTask, SendsTwoViewsAtStartAndEndsOnceAViewCannotBeDelivered) {
  GMainContext* ctx = g_main_context_default();
  auto [tx, rx] = update_channel(ctx);
  auto receiver = std::make_unique<UpdateReceiver>(std::move(rx));
  std::vector<std::string> titles;
  receiver->start([&](TrayUpdate u) { titles.push_back(std::get<ViewUpdate>(u).view.title); }, [] {});
  UnreachableDaemon daemon;
  AskQueue asks;
  std::atomic<bool> done{false};
  std::thread worker([&, t = std::move(tx)]() mutable {
    // The task runs on its own thread and returns only when it stops; done tells the test that it
    // returned.
    daemon_task(daemon, t, asks);
    done = true;
  });
  ASSERT_TRUE(testing::wait_until([&] {
    g_main_context_iteration(ctx, FALSE);
    return titles.size() >= 2;
  }));
  // Both start-up views come from a failed time-left read, so both carry the not-reachable title.
  EXPECT_EQ(titles, (std::vector<std::string>{"Tavrin — not reachable", "Tavrin — not reachable"}));
  // Destroying the receiver is what makes the task's next send fail.
  receiver.reset();
  // The next wake-up's view finds nobody and the task completes.
  daemon.events.send(ipc::dto::TimeLeftChanged{ipc::dto::TimeLeftView{}});
  // The wait allows 10 seconds for the task to notice the failed send and return.
  EXPECT_TRUE(testing::wait_until([&] { return done.load(); }, 10000));
  worker.join();
}

TEST(LoadSymbol, NamesTheEntryPointAndTheLoadersTextAndIgnoresAStaleError) {
  void* lib = ::dlopen(FAKE_XAPP_NO_SECONDARY_DIR "/libxapp.so.1", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(lib) << ::dlerror();
  (void)::dlsym(lib, "no_such_entry_point");  // leaves an error text behind
  // The primary-menu setter is present in this library, while the secondary one is absent.
  EXPECT_TRUE(load_symbol(lib, "xapp_status_icon_set_primary_menu").has_value());
  auto missing = load_symbol(lib, "xapp_status_icon_set_secondary_menu");
  ASSERT_FALSE(missing);
  // The error text is the symbol name, then the loader's own message for this look-up, not the
  // stale one left behind above.
  EXPECT_EQ(missing.error(), "xapp_status_icon_set_secondary_menu: " FAKE_XAPP_NO_SECONDARY_DIR
                             "/libxapp.so.1: undefined symbol: xapp_status_icon_set_secondary_menu");
  ::dlclose(lib);
}

}  // namespace
}  // namespace tavrin::xapp_tray
