// A stand-in for libxapp.so.1, built with the tests and found through
// LD_LIBRARY_PATH (never installed). It logs every call, one line each, to
// the file named by FAKE_XAPP_LOG, and after each menu handed to it the
// menu's items, one line each:
//
//   new | set_name tavrin | set_icon_name <text> | set_tooltip_text <text>
//   set_label <text> | set_primary_menu mN | set_secondary_menu mN
//   set_visible 1
//     item <+|-> <widget texts and bars>      (+: can be chosen)
//
// Texts are written with "\n" and "\\" escaped; a label's text is what GTK
// shows (gtk_label_get_text), so markup parsed by mistake shows up as
// missing tags. Every 50 ms it reads FAKE_XAPP_CONTROL (when set) and acts
// on its one command, then removes it:
//   popup              pops the current primary menu up at (40, 40)
//   activate <label>   activates the item with that label
// A menu given as primary while the previous one is already destroyed is
// logged as "error: previous menu destroyed before the new one was given".
//
// Build variants: FAKE_XAPP_NO_SECONDARY leaves out
// xapp_status_icon_set_secondary_menu; FAKE_XAPP_NULL_ICON makes
// xapp_status_icon_new return NULL.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "menu_text.hpp"

namespace {

using namespace tavrin::xapp_tray::testing;

struct Icon {
  int dummy = 0;
};

int g_menus = 0;
GtkWidget* g_primary = nullptr;
bool g_primary_destroyed = false;
[[maybe_unused]] GtkWidget* g_secondary = nullptr;
std::string g_activated_label;

void log_line(const std::string& line) {
  const char* path = std::getenv("FAKE_XAPP_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void log_menu(GtkWidget* menu) {
  for (const auto& line : describe_menu(menu)) log_line("  item " + line);
}

void on_primary_destroyed(GtkWidget*, gpointer) { g_primary_destroyed = true; }

void hold(GtkWidget*& slot, GtkWidget* menu) {
  if (menu) g_object_ref(menu);
  if (slot) g_object_unref(slot);
  slot = menu;
}

gboolean poll_control(gpointer) {
  const char* path = std::getenv("FAKE_XAPP_CONTROL");
  if (!path) return G_SOURCE_REMOVE;
  std::ifstream in(path);
  if (!in) return G_SOURCE_CONTINUE;
  std::string command;
  std::getline(in, command);
  in.close();
  std::remove(path);
  if (!g_primary) {
    log_line("error: no menu for " + command);
  } else if (command == "popup") {
    GdkRectangle at{40, 40, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(g_primary), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    log_line("popped up");
  } else if (command.rfind("activate ", 0) == 0) {
    const std::string label = command.substr(9);
    if (GtkWidget* item = find_item(g_primary, label)) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      log_line("activated " + label);
    } else {
      log_line("error: no item " + label);
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Icon* xapp_status_icon_new() {
  log_line("new");
  g_timeout_add(50, poll_control, nullptr);
#ifdef FAKE_XAPP_NULL_ICON
  return nullptr;
#else
  static Icon icon;
  return &icon;
#endif
}

__attribute__((visibility("default"))) void xapp_status_icon_set_name(Icon*, const char* name) {
  log_line(std::string("set_name ") + escaped(name));
}

__attribute__((visibility("default"))) void xapp_status_icon_set_icon_name(Icon*, const char* name) {
  log_line(std::string("set_icon_name ") + escaped(name));
}

__attribute__((visibility("default"))) void xapp_status_icon_set_tooltip_text(Icon*, const char* text) {
  log_line(std::string("set_tooltip_text ") + escaped(text));
}

__attribute__((visibility("default"))) void xapp_status_icon_set_label(Icon*, const char* text) {
  log_line(std::string("set_label ") + escaped(text));
}

__attribute__((visibility("default"))) void xapp_status_icon_set_primary_menu(Icon*, GtkMenu* menu) {
  if (g_primary && g_primary_destroyed) log_line("error: previous menu destroyed before the new one was given");
  if (g_primary) g_signal_handlers_disconnect_by_func(g_primary, reinterpret_cast<gpointer>(on_primary_destroyed),
                                                      nullptr);
  hold(g_primary, GTK_WIDGET(menu));
  g_primary_destroyed = false;
  if (menu) g_signal_connect(menu, "destroy", G_CALLBACK(on_primary_destroyed), nullptr);
  log_line("set_primary_menu m" + std::to_string(++g_menus));
  if (menu) log_menu(GTK_WIDGET(menu));
}

#ifndef FAKE_XAPP_NO_SECONDARY
__attribute__((visibility("default"))) void xapp_status_icon_set_secondary_menu(Icon*, GtkMenu* menu) {
  hold(g_secondary, GTK_WIDGET(menu));
  log_line(std::string("set_secondary_menu ") +
           (GTK_WIDGET(menu) == g_primary ? "m" + std::to_string(g_menus) : std::string("other")));
}
#endif

__attribute__((visibility("default"))) void xapp_status_icon_set_visible(Icon*, gboolean visible) {
  log_line("set_visible " + std::to_string(visible ? 1 : 0));
}

}  // extern "C"
