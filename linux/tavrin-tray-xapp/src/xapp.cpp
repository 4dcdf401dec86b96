/*
 * Opens libxapp.so.1 at run time, resolves the eight status-icon functions the tray needs, and
 * returns them in a shared XAppIcon together with a new icon already named "tavrin". Otherwise it
 * returns an error text naming the library or the first symbol that could not be found. A Library
 * guard closes the handle on every early return. Only a full success releases the handle into the
 * icon.
 */
#include "tavrin/tray_xapp/xapp.hpp"

#include <dlfcn.h>

#include <iterator>
#include <utility>

namespace tavrin::xapp_tray {

namespace {

using NewIcon = StatusIcon* (*)();

// Owns a dlopen handle and closes it on destruction unless release() has handed it on first.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle) ::dlclose(handle);
  }
  void* release() { return std::exchange(handle, nullptr); }
};

// A function pointer from the address dlsym gave.
template <class F>
F as_function(void* address) {
  return reinterpret_cast<F>(address);
}

}  // namespace

std::expected<void*, std::string> load_symbol(void* library, const char* name) {
  ::dlerror();  // a stale error text must not be taken for this look-up's
  void* address = ::dlsym(library, name);
  if (address) return address;
  const char* error = ::dlerror();
  return std::unexpected(std::string(name) + ": " +
                         (error ? error : "dlsym failed, but system did not report the error"));
}

std::expected<std::shared_ptr<XAppIcon>, std::string> load_xapp() {
  ::dlerror();
  Library lib{::dlopen("libxapp.so.1", RTLD_LAZY | RTLD_LOCAL)};
  if (!lib.handle) {
    const char* error = ::dlerror();
    return std::unexpected(std::string("libxapp.so.1: ") +
                           (error ? error : "dlopen failed, but system did not report the error"));
  }

  const char* const names[] = {
      "xapp_status_icon_new",           "xapp_status_icon_set_name",         "xapp_status_icon_set_icon_name",
      "xapp_status_icon_set_tooltip_text", "xapp_status_icon_set_label",     "xapp_status_icon_set_primary_menu",
      "xapp_status_icon_set_secondary_menu", "xapp_status_icon_set_visible",
  };
  void* found[std::size(names)] = {};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto address = load_symbol(lib.handle, names[i]);
    // The first missing symbol ends the load, and its error text carries the symbol's name before
    // the loader's own message.
    if (!address) return std::unexpected(address.error());
    found[i] = *address;
  }

  auto icon = std::make_shared<XAppIcon>();
  // Indices follow the order of names: 2 to 7 are the setters kept in the icon, while 0 creates
  // the icon and 1 names it, both used only here.
  icon->set_icon_name = as_function<XAppIcon::TextSetter>(found[2]);
  icon->set_tooltip_text = as_function<XAppIcon::TextSetter>(found[3]);
  icon->set_label = as_function<XAppIcon::TextSetter>(found[4]);
  icon->set_primary_menu = as_function<XAppIcon::MenuSetter>(found[5]);
  icon->set_secondary_menu = as_function<XAppIcon::MenuSetter>(found[6]);
  icon->set_visible = as_function<XAppIcon::FlagSetter>(found[7]);

  // The icon is created only after every symbol has resolved, so a missing symbol never leaves a
  // created icon behind.
  icon->icon = as_function<NewIcon>(found[0])();
  if (!icon->icon) return std::unexpected(std::string("xapp_status_icon_new returned nothing"));
  as_function<XAppIcon::TextSetter>(found[1])(icon->icon, "tavrin");
  // From here on the handle belongs to the icon, and the guard no longer closes it.
  icon->library = lib.release();
  return icon;
}

}  // namespace tavrin::xapp_tray
