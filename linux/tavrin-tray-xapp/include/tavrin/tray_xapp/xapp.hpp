#pragma once
// The XApp status icon, loaded from "libxapp.so.1" at run time: the program
// neither links the library nor includes its headers, so it starts (and
// hands back to tavrin-tray) on systems without it. The entry points are
// declared here with libxapp's published signatures.
//
// Everything here runs on the GTK thread only.

#include <expected>
#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace tavrin::xapp_tray {

// libxapp's XAppStatusIcon, seen only through pointers.
struct StatusIcon;

struct XAppIcon {
  using TextSetter = void (*)(StatusIcon* icon, const char* text);
  using MenuSetter = void (*)(StatusIcon* icon, GtkMenu* menu);
  using FlagSetter = void (*)(StatusIcon* icon, gboolean flag);

  TextSetter set_icon_name = nullptr;
  TextSetter set_tooltip_text = nullptr;
  TextSetter set_label = nullptr;
  MenuSetter set_primary_menu = nullptr;
  MenuSetter set_secondary_menu = nullptr;
  FlagSetter set_visible = nullptr;
  // Never released: the icon lives as long as the process.
  StatusIcon* icon = nullptr;
  // The loaded library; never closed while the program runs.
  void* library = nullptr;
};

// The address of one entry point, or "<name>: <loader's error text>". An
// address that comes back empty without an error text counts as not found.
std::expected<void*, std::string> load_symbol(void* library, const char* name);

// Loads "libxapp.so.1" (lazy binding, symbols local to it), looks up the
// eight entry points, creates the icon and names it "tavrin". The reason
// text on failure; after a failure past the load the library is unloaded.
std::expected<std::shared_ptr<XAppIcon>, std::string> load_xapp();

}  // namespace tavrin::xapp_tray
