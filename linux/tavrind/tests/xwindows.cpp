// Test program: opens one window per pid given on the command line, each
// with _NET_WM_PID, and keeps the root window's _NET_CLIENT_LIST and
// _NET_ACTIVE_WINDOW as a window manager would. Prints "ready" once the
// properties are on the server, then obeys lines on standard input:
//   active N   make window N (0-based) active; -1 sets "no active window"
//   close N    destroy window N and drop it from the client list
//   fresh N    destroy the windows the last "fresh" made, and make N new
//              1x1 ones with this program's pid, listed ahead of the rest
// answering "ok" after each, once the server has it.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "xcb_atom.hpp"

namespace {

using tavrind::testing::atom;

// A round trip, so every request before it has been handled.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  const xcb_atom_t wm_pid = atom(c, "_NET_WM_PID"), clients = atom(c, "_NET_CLIENT_LIST"),
                   active = atom(c, "_NET_ACTIVE_WINDOW");

  std::vector<xcb_window_t> wins;
  for (int i = 1; i < argc; ++i) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    wins.push_back(w);
  }
  std::vector<xcb_window_t> listed = wins;
  std::vector<xcb_window_t> fresh;
  auto publish_list = [&] {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, clients, XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(listed.size()), listed.data());
  };
  auto set_active = [&](xcb_window_t w) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &w);
  };
  publish_list();
  set_active(wins.empty() ? 0 : wins[0]);
  xcb_flush(c);
  sync(c);
  std::cout << "ready" << std::endl;

  std::string cmd;
  long n = 0;
  while (std::cin >> cmd >> n) {
    if (cmd == "active") {
      set_active(n < 0 ? 0 : wins.at(static_cast<std::size_t>(n)));
    } else if (cmd == "close") {
      const xcb_window_t w = wins.at(static_cast<std::size_t>(n));
      xcb_destroy_window(c, w);
      std::erase(listed, w);
      publish_list();
    } else if (cmd == "fresh") {
      const std::unordered_set<xcb_window_t> old(fresh.begin(), fresh.end());
      for (const auto w : fresh) xcb_destroy_window(c, w);
      std::erase_if(listed, [&](xcb_window_t w) { return old.contains(w); });
      fresh.clear();
      const auto self = static_cast<std::uint32_t>(::getpid());
      for (long i = 0; i < n; ++i) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &self);
        fresh.push_back(w);
      }
      listed.insert(listed.begin(), fresh.begin(), fresh.end());
      publish_list();
    }
    xcb_flush(c);
    sync(c);
    std::cout << "ok" << std::endl;
  }
  xcb_disconnect(c);
  return 0;
}
