/*
 * Exports a private Xvfb's settings into this process's environment and follows every window on
 * that display over an xcb connection. XWatch subscribes to structure, substructure and property
 * events on the first screen's root. It then subscribes to each window below it, recursing as new
 * windows are created or reparented. wait() drains the queued events and re-subscribes where
 * needed. It then checks the caller's predicate and blocks on the connection's descriptor until
 * more events arrive or the time runs out. viewable() asks the server for a window's map state
 * directly.
 */
#include "xserver.hpp"

#include <poll.h>

#include <cstdlib>
#include <memory>

namespace tavrin::xapp_tray::testing {

// Each entry is split at its first '=', and any value already in the environment is overwritten.
void XServer::export_env() const {
  for (const auto& e : env()) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

XWatch::XWatch(const XServer& x) {
  // xcb reads the authority file named in the environment.
  ::setenv("XAUTHORITY", x.authority().c_str(), 1);
  // xcb_connect returns a connection object even when it fails, so the error check and the
  // disconnect below are both needed to release it.
  conn_ = xcb_connect(x.display().c_str(), nullptr);
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    throw std::runtime_error("cannot connect to " + x.display());
  }
  // Following starts at the first screen's root, and from there every existing window is reached.
  follow(xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root);
}

XWatch::~XWatch() { xcb_disconnect(conn_); }

void XWatch::follow(xcb_window_t window) {
  // Listening first, then asking for the children: a child made in between
  // is reported by an event.
  const std::uint32_t mask =
      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &mask);
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr), &std::free);
  if (!tree) return;  // gone already
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // Recursion gives each descendant the same event mask, so windows at any depth report to this
  // connection.
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) follow(children[i]);
}

bool XWatch::wait(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Every queued event is handled without blocking; masking with 0x7f clears the bit X sets on
    // sent events, so those are matched too.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      switch (ev->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: follow(reinterpret_cast<xcb_create_notify_event_t*>(ev)->window); break;
        case XCB_REPARENT_NOTIFY: follow(reinterpret_cast<xcb_reparent_notify_event_t*>(ev)->window); break;
        default: break;
      }
      std::free(ev);
    }
    // Flushes the attribute changes and tree queries that follow() queued before the predicate is
    // checked and the wait begins.
    xcb_flush(conn_);
    if (ready()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A broken connection ends the wait at once instead of polling a dead descriptor until the
    // limit.
    if (left.count() <= 0 || xcb_connection_has_error(conn_)) return false;
    // poll's result is not checked: the loop drains events and rechecks the predicate and the time
    // left either way.
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

bool XWatch::viewable(xcb_window_t window) {
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr), &std::free);
  // A null reply, as for a window already destroyed, counts as not viewable.
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace tavrin::xapp_tray::testing
