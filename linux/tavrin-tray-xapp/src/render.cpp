/*
 * Builds everything the tray shows, on the GTK thread: the style sheet, the icon's name and
 * tooltip texts, and a GtkMenu built from the shared model's rows. Renderer::draw pushes each view
 * to the XApp icon through its loaded setters, building a fresh menu every time and releasing the
 * old one only after the icon holds the new one. Each clickable item owns a heap-allocated
 * ItemAction that either pushes an ask onto the shared AskQueue or starts the console. GTK frees
 * that action when the item goes, and a global counter tracks how many are alive. apply_update
 * routes channel updates: views are drawn, notices go to the desktop's notification service.
 */
#include "tavrin/tray_xapp/render.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "tavrin/sys/process.hpp"
#include "tavrin/tray/notify.hpp"

namespace tavrin::xapp_tray {

namespace row = tray::menu::row;
using tray::model::TrayAsk;
using tray::model::TrayKind;

// The selectors match the classes that meter_bar and item_for put on their widgets: "tavrin-meter"
// on bars, "tavrin-head" on header labels, "tavrin-dim" on secondary labels.
const char* const kStyleSheet =
    "\n"
    "progressbar.tavrin-meter trough,\n"
    "progressbar.tavrin-meter progress { min-height: 4px; border-radius: 2px; }\n"
    "progressbar.tavrin-meter { min-height: 4px; }\n"
    "label.tavrin-head { font-weight: bold; }\n"
    "label.tavrin-dim { opacity: 0.7; font-size: 90%; }\n"
    // The meters sit in insensitive items, where Adwaita draws no fill at
    // all: give the fill back, dimmed like the rows around it.
    "progressbar.tavrin-meter progress:disabled { background-color: alpha(@theme_selected_bg_color, 0.55); "
    "border-color: transparent; }\n";

// The provider is unreffed at the end in every case; when it was added, the screen holds its own
// reference, so the styles stay installed.
void install_style_sheet() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  // Length -1 reads kStyleSheet up to its terminating NUL; on refusal the error is set and is
  // cleared below either way.
  if (gtk_css_provider_load_from_data(provider, kStyleSheet, -1, &error)) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_clear_error(&error);
  g_object_unref(provider);
}

// Fixed figures, so the sample-mode menu can be drawn without any daemon read: one bucket with a
// meter and limits, one without, and one ask-first app.
ipc::dto::TimeLeftView sample_view() {
  ipc::dto::TimeLeftView v;
  v.effective_seconds = 2760;
  v.schedule_seconds = 9300;
  v.budget_seconds = 2760;
  v.extension_seconds = 0;
  v.locked = false;
  v.offline = false;
  v.used_today_seconds = 4440;
  v.budget_day_seconds = 2760;
  v.budget_week_seconds = -1;
  v.buckets = {
      {"play", "Play", 2100, 3600, 1500, 18000, 7800, false, true},
      {"school", "School", 2400, 0, 0, -1, -1, false, false},
  };
  v.ask_first = {{"org.supertuxproject.SuperTux", "SuperTux"}};
  return v;
}

// Ok and Warn share one icon; Unknown, and any value outside the four cases, falls out of the
// switch to "dialog-question".
const char* icon_name_for(TrayKind kind) {
  switch (kind) {
    case TrayKind::Ok:
    case TrayKind::Warn:
      return "appointment-soon";
    case TrayKind::Locked:
      return "changes-prevent";
    case TrayKind::Unknown:
      break;
  }
  return "dialog-question";
}

// Example: title "A" with detail "" gives "A"; with detail "B" it gives "A\nB".
std::string tooltip_for(const TrayView& view) {
  if (view.detail.empty()) return view.title;
  return view.title + "\n" + view.detail;
}

// The check must come before the copy, because c_str() would silently cut the text at an embedded
// NUL. The copy supplies the terminator that a string_view need not have.
void set_text(XAppIcon::TextSetter setter, StatusIcon* icon, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  const std::string copy(text);
  setter(icon, copy.c_str());
}

void set_empty_text(XAppIcon::TextSetter setter, StatusIcon* icon) { set_text(setter, icon, ""); }

// A null or empty style_class adds no class; item_for passes "" for a meter row's name label.
GtkWidget* styled_label(const std::string& text, const char* style_class) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (style_class && *style_class) gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  return label;
}

// Example: 1.3 draws a full bar, -0.2 an empty one.
GtkWidget* meter_bar(double fraction) {
  GtkWidget* bar = gtk_progress_bar_new();
  // std::clamp passes NaN through; GTK would draw it as empty anyway.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), std::clamp(fraction, 0.0, 1.0));
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "tavrin-meter");
  return bar;
}

// An insensitive item cannot be chosen, so header, text and meter rows show information but never
// fire an action.
GtkWidget* insensitive_item(GtkWidget* child) {
  GtkWidget* item = gtk_menu_item_new();
  gtk_container_add(GTK_CONTAINER(item), child);
  gtk_widget_set_sensitive(item, FALSE);
  return item;
}

void spawn_console() {
  sys::process::Command cmd;
  cmd.program = "tavrin-console";
  cmd.out = sys::process::Stdio::Inherit;
  cmd.err = sys::process::Stdio::Inherit;
  (void)sys::process::system_runner().spawn_reaped(cmd);
}

namespace {

// Raised in ItemAction's constructor and lowered in its destructor, so it counts actions that GTK
// has not yet freed.
std::atomic<long> g_live_actions{0};

// What one menu item does when chosen: queue its ask, or (without one)
// start the console. Owned by the item's signal handler.
struct ItemAction {
  std::shared_ptr<AskQueue> asks;
  std::optional<TrayAsk> ask;

  ItemAction(std::shared_ptr<AskQueue> q, std::optional<TrayAsk> a) : asks(std::move(q)), ask(std::move(a)) {
    ++g_live_actions;
  }
  ~ItemAction() { --g_live_actions; }
  ItemAction(const ItemAction&) = delete;
  ItemAction& operator=(const ItemAction&) = delete;
};

// data is the ItemAction attached in action_item; it lives until free_action runs for this
// handler.
void on_activate(GtkMenuItem*, gpointer data) {
  try {
    const auto& action = *static_cast<const ItemAction*>(data);
    if (action.ask) {
      action.asks->push(*action.ask);
    } else {
      spawn_console();
    }
  } catch (...) {
    // Nothing may escape into GTK; the choice is lost.
  }
}

// Takes ownership back, so the action is deleted when this returns; GLib calls it when the handler
// is disconnected, as happens when the item is destroyed.
void free_action(gpointer data, GClosure*) { std::unique_ptr<ItemAction> owned(static_cast<ItemAction*>(data)); }

GtkWidget* action_item(const std::string& text, std::shared_ptr<AskQueue> asks, std::optional<TrayAsk> ask) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  auto action = std::make_unique<ItemAction>(std::move(asks), std::move(ask));
  // Ownership of the action passes to the signal closure here; from now on only free_action
  // deletes it.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), action.release(), free_action, GConnectFlags{});
  return item;
}

// The static_assert in the last branch turns any new, unhandled row alternative into a compile
// error instead of a console item.
GtkWidget* item_for(const MenuRow& r, const std::shared_ptr<AskQueue>& asks) {
  return std::visit(
      [&](const auto& x) -> GtkWidget* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, row::Header>) {
          GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
          gtk_container_add(GTK_CONTAINER(box), styled_label(x.text, "tavrin-head"));
          if (x.fraction) gtk_container_add(GTK_CONTAINER(box), meter_bar(*x.fraction));
          return insensitive_item(box);
        } else if constexpr (std::is_same_v<T, row::Text>) {
          return insensitive_item(styled_label(x.text, "tavrin-dim"));
        } else if constexpr (std::is_same_v<T, row::Separator>) {
          return gtk_separator_menu_item_new();
        } else if constexpr (std::is_same_v<T, row::Meter>) {
          GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
          GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
          GtkWidget* name = styled_label(x.name, "");
          gtk_widget_set_hexpand(name, TRUE);
          GtkWidget* text = styled_label(x.text, "tavrin-dim");
          gtk_label_set_xalign(GTK_LABEL(text), 1.0f);
          gtk_container_add(GTK_CONTAINER(line), name);
          gtk_container_add(GTK_CONTAINER(line), text);
          gtk_container_add(GTK_CONTAINER(box), line);
          if (x.fraction) gtk_container_add(GTK_CONTAINER(box), meter_bar(*x.fraction));
          return insensitive_item(box);
        } else if constexpr (std::is_same_v<T, row::AskMinutes>) {
          GtkWidget* item = action_item(x.text, asks, TrayAsk{tray::model::ask::Minutes{x.minutes}});
          // A disabled ask-minutes item still owns an action, so it still counts in
          // live_item_actions.
          gtk_widget_set_sensitive(item, x.enabled);
          return item;
        } else if constexpr (std::is_same_v<T, row::AskBucket>) {
          return action_item(x.text, asks, TrayAsk{tray::model::ask::Bucket{x.id, x.label, x.minutes}});
        } else if constexpr (std::is_same_v<T, row::AskOpen>) {
          return action_item(x.text, asks, TrayAsk{tray::model::ask::AppOpen{x.pkg, x.label}});
        } else {
          static_assert(std::is_same_v<T, row::OpenConsole>);
          // With no ask, on_activate starts the console.
          return action_item(x.text, asks, std::nullopt);
        }
      },
      r);
}

}  // namespace

long live_item_actions() { return g_live_actions.load(); }

// g_object_ref_sink makes the floating reference the caller's own. show_all is needed because a
// new item and its children start hidden.
GtkWidget* build_menu(const std::vector<MenuRow>& rows, std::shared_ptr<AskQueue> asks) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& r : rows) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item_for(r, asks));
  gtk_widget_show_all(menu);
  return menu;
}

// Destroy first, while our reference still keeps the widget alive, then drop that reference.
void release_menu(GtkWidget* menu) {
  // The menu's own popup window holds it too: destroying it frees the items
  // (and their actions) once the last reference is gone.
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

Renderer::Renderer(std::shared_ptr<XAppIcon> icon, std::shared_ptr<AskQueue> asks)
    : icon_(std::move(icon)), asks_(std::move(asks)) {}

Renderer::~Renderer() {
  if (menu_) release_menu(menu_);
}

// nullopt makes the model produce its not-reachable view and rows.
void Renderer::render_view(const std::optional<ipc::dto::TimeLeftView>& view) {
  draw(tray::model::view_for(view), tray::menu::menu_rows(view));
}

void Renderer::draw(const TrayView& view, const std::vector<MenuRow>& rows) {
  XAppIcon& x = *icon_;
  set_text(x.set_icon_name, x.icon, icon_name_for(view.kind));
  set_text(x.set_tooltip_text, x.icon, tooltip_for(view));
  set_empty_text(x.set_label, x.icon);
  GtkWidget* menu = build_menu(rows, asks_);
  // The same menu serves both clicks, so a single release later covers both.
  x.set_primary_menu(x.icon, GTK_MENU(menu));
  x.set_secondary_menu(x.icon, GTK_MENU(menu));
  // Only now that the icon holds the new menu may the old one go: the icon
  // may show or refer to it until then.
  if (GtkWidget* old = std::exchange(menu_, menu)) release_menu(old);
  // Set on every draw, so the icon becomes visible with the first view.
  x.set_visible(x.icon, TRUE);
}

// tray::notify runs on the GTK thread and blocks it until it returns; dispatch holds no lock then,
// so senders are never stalled.
void Renderer::apply_update(const TrayUpdate& update) {
  if (const auto* v = std::get_if<ViewUpdate>(&update)) {
    draw(v->view, v->rows);
  } else {
    const auto& n = std::get<tray::model::Notice>(update);
    tray::notify(n.summary, n.body, n.urgent);
  }
}

}  // namespace tavrin::xapp_tray
