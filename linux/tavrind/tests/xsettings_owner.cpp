// Test program: plays a display owner's settings daemon. It takes the
// _XSETTINGS_S0 selection on $DISPLAY, publishes one setting, the string
// Gtk/Modules with the value given, announces itself to the root window as
// a settings manager does, then writes "ready" to the file given and waits
// to be killed.
//   xsettings_owner <Gtk/Modules value> <ready file>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xcb_atom.hpp"

namespace {

using tavrind::testing::atom;

void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
void pad4(std::string& b) {
  while (b.size() % 4) b += '\0';
}

// The XSETTINGS wire format, little-endian: byte order, 3 unused, serial,
// the number of settings, then each setting: type (1 = string), unused,
// name length (16 bits), name padded to 4, last-change serial, value length,
// value padded to 4.
std::string settings_blob(const std::string& modules) {
  std::string b;
  b += '\0';  // LSBFirst
  b += std::string(3, '\0');
  put32(b, 1);
  put32(b, 1);
  const std::string name = "Gtk/Modules";
  b += '\1';
  b += '\0';
  b += static_cast<char>(name.size() & 0xff);
  b += static_cast<char>(name.size() >> 8);
  b += name;
  pad4(b);
  put32(b, 1);
  put32(b, static_cast<std::uint32_t>(modules.size()));
  b += modules;
  pad4(b);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t selection = atom(c, "_XSETTINGS_S0"), settings = atom(c, "_XSETTINGS_SETTINGS"),
                   manager = atom(c, "MANAGER");

  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::string blob = settings_blob(argv[1]);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, settings, settings, 8, static_cast<std::uint32_t>(blob.size()),
                      blob.data());
  xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);

  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = screen->root;
  ev.type = manager;
  ev.data.data32[0] = XCB_CURRENT_TIME;
  ev.data.data32[1] = selection;
  ev.data.data32[2] = w;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));

  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool ours = owner && owner->owner == w;
  std::free(owner);
  if (!ours) return 3;
  if (FILE* f = std::fopen(argv[2], "w")) {
    std::fputs("ready\n", f);
    std::fclose(f);
  }
  for (;;) ::pause();
}
