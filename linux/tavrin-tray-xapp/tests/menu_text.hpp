#pragma once
// A GTK menu as text, one line per item, for the tests and the fake
// libxapp's log: "+" or "-" (can be chosen or not), then each label's shown
// text in quotes with its "tavrin-" classes, each bar's fraction, or "---"
// for a separator. A label's text is what GTK shows, so markup parsed by
// mistake loses its tags; "\n" and "\\" are escaped.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tavrin::xapp_tray::testing {

inline std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\\') {
      out += "\\\\";
    } else {
      out += *p;
    }
  }
  return out;
}

inline void describe_widget(GtkWidget* w, std::string& out) {
  if (GTK_IS_LABEL(w)) {
    out += " \"" + escaped(gtk_label_get_text(GTK_LABEL(w))) + "\"";
    if (gtk_label_get_use_markup(GTK_LABEL(w))) out += "(markup)";
    if (gtk_label_get_use_underline(GTK_LABEL(w))) out += "(mnemonic)";
    GList* classes = gtk_style_context_list_classes(gtk_widget_get_style_context(w));
    for (GList* c = classes; c; c = c->next) {
      const std::string name = static_cast<const char*>(c->data);
      if (name.rfind("tavrin-", 0) == 0) out += "." + name;
    }
    g_list_free(classes);
  } else if (GTK_IS_PROGRESS_BAR(w)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " bar=%.3f", gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w)));
    out += buf;
  } else if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) describe_widget(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

inline std::vector<std::string> describe_menu(GtkWidget* menu) {
  std::vector<std::string> lines;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    std::string line = gtk_widget_get_sensitive(item) ? "+" : "-";
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      line += " ---";
    } else {
      describe_widget(item, line);
    }
    lines.push_back(line);
  }
  g_list_free(items);
  return lines;
}

// The menu item whose label is `label`, or null.
inline GtkWidget* find_item(GtkWidget* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i && !found; i = i->next) {
    if (!GTK_IS_MENU_ITEM(i->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
    if (text && label == text) found = GTK_WIDGET(i->data);
  }
  g_list_free(items);
  return found;
}

}  // namespace tavrin::xapp_tray::testing
