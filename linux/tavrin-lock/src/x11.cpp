/*
 * Runs the lock panel on an X server. run_lock connects to the server and creates a full-screen
 * override-redirect window. It also uses the Composite overlay window when there is one, snapshots
 * the screen, seizes keyboard and pointer, and then loops on events. Each frame is rendered into a
 * Canvas by render_panel, and draw pushes it in bands to the window and to the overlay. The Panel
 * decides, from clicks, classified keys and the clock, when a new frame is needed. keycodes_for
 * maps keysyms to keycodes through the server's keyboard mapping, and check and the error-text
 * helpers turn request and connection failures into the message that run_lock returns when it
 * stops.
 */
#include "tavrin/lock/x11.hpp"

#include <xcb/composite.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tavrin/lock/panel.hpp"

namespace tavrin::lock {
namespace {

using Clock = std::chrono::steady_clock;

// Lets XPtr release replies and errors, which xcb allocates with malloc and leaves for the caller
// to free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// The index is the core X error code. Codes from 18 upward fall outside the table and give
// nullptr, and error_kind then prints them as a number.
const char* error_name(std::uint8_t code) {
  static const char* const names[] = {"Unknown0", "Request",  "Value",          "Window",   "Pixmap",
                                      "Atom",     "Cursor",   "Font",           "Match",    "Drawable",
                                      "Access",   "Alloc",    "Colormap",       "GContext", "IDChoice",
                                      "Name",     "Length",   "Implementation"};
  if (code < std::size(names)) return names[code];
  return nullptr;
}

std::string error_kind(std::uint8_t code) {
  if (const char* n = error_name(code)) return n;
  return fmt::format("Unknown({})", code);
}

std::string x_error_text(const xcb_generic_error_t* e) {
  return fmt::format("X11 error {} (opcode {}.{})", error_kind(e->error_code), e->major_code, e->minor_code);
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "X connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "X connection closed: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "X connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "X connection closed: request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "X connection failed: no usable display name (DISPLAY)";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "X connection failed: no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "X connection closed: file descriptor passing failed";
    default: return fmt::format("X connection error {}", code);
  }
}

// Waits for the checked request's outcome, so each call costs a round trip. It also catches a
// connection that broke meanwhile. An empty string means success, and every caller tests it with
// empty().
std::string check(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
  XPtr<xcb_generic_error_t> err(xcb_request_check(conn, cookie));
  if (err) return x_error_text(err.get());
  if (int e = xcb_connection_has_error(conn)) return connection_error_text(e);
  return {};
}

const char* grab_status_name(std::uint8_t s) {
  switch (s) {
    case XCB_GRAB_STATUS_SUCCESS: return "Success";
    case XCB_GRAB_STATUS_ALREADY_GRABBED: return "AlreadyGrabbed";
    case XCB_GRAB_STATUS_INVALID_TIME: return "InvalidTime";
    case XCB_GRAB_STATUS_NOT_VIEWABLE: return "NotViewable";
    case XCB_GRAB_STATUS_FROZEN: return "Frozen";
    default: return "Unknown";
  }
}

// A throwaway RealHost used only to write a line to stderr, for helpers that are not passed a
// host.
void log_line(const std::string& line) {
  RealHost host;
  host.log(line);
}

struct Keys {
  std::set<xcb_keycode_t> chord, enter, backspace, escape;
  std::map<xcb_keycode_t, char> digits;

  // The chord key counts only when all three modifier bits 0x1, 0x4 and 0x8 are set; extra bits
  // are allowed. Without them a chord key falls through the later tests and ends as Other unless
  // it is also in another set. Digits take precedence over Enter, Backspace and Escape.
  Key classify(xcb_keycode_t code, std::uint16_t state) const {
    if (chord.contains(code) && (state & 0x1) && (state & 0x4) && (state & 0x8)) return {Key::Kind::Chord, 0};
    if (auto it = digits.find(code); it != digits.end()) return {Key::Kind::Digit, it->second};
    if (enter.contains(code)) return {Key::Kind::Enter, 0};
    if (backspace.contains(code)) return {Key::Kind::BackSpace, 0};
    if (escape.contains(code)) return {Key::Kind::Escape, 0};
    return {Key::Kind::Other, 0};
  }
};

std::set<xcb_keycode_t> key_set(xcb_connection_t* conn, std::initializer_list<xcb_keysym_t> syms) {
  std::vector<xcb_keysym_t> v(syms);
  auto codes = keycodes_for(conn, v);
  return {codes.begin(), codes.end()};
}

}  // namespace

// Fetches the mapping for the whole keycode range in one request. It returns each keycode that
// carries any of the keysyms in any column, once and in ascending order. An empty result can mean
// no match, a failed reply, or a setup with max below min.
std::vector<xcb_keycode_t> keycodes_for(xcb_connection_t* conn, std::span<const xcb_keysym_t> keysyms) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const xcb_keycode_t min = setup->min_keycode, max = setup->max_keycode;
  if (max < min) return {};
  XPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, min, static_cast<std::uint8_t>(max - min + 1)), nullptr));
  if (!reply) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  const int per = reply->keysyms_per_keycode;
  std::vector<xcb_keycode_t> out;
  if (per <= 0) return out;
  for (int code = min; code <= max; ++code) {
    const int row = (code - min) * per;
    // Stops, rather than reading past the reply, when the reply holds fewer rows than the range
    // implies.
    if (row + per > count) break;
    for (int k = 0; k < per; ++k) {
      const xcb_keysym_t s = syms[row + k];
      if (std::find(keysyms.begin(), keysyms.end(), s) != keysyms.end()) {
        out.push_back(static_cast<xcb_keycode_t>(code));
        break;
      }
    }
  }
  return out;
}

std::expected<xcb_gcontext_t, std::string> gc(xcb_connection_t* conn, xcb_window_t window) {
  const xcb_gcontext_t id = xcb_generate_id(conn);
  const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  // Include-inferiors makes drawing through this context also cover child windows of the target.
  std::string err = check(conn, xcb_create_gc_checked(conn, id, window, XCB_GC_SUBWINDOW_MODE, values));
  if (!err.empty()) return std::unexpected(err);
  return id;
}

std::expected<void, std::string> draw(xcb_connection_t* conn, xcb_drawable_t drawable, xcb_gcontext_t gc,
                                      std::uint8_t depth, const render::Canvas& frame) {
  // Pixels are four bytes each, so a row is width*4 bytes. Rows go out 64 at a time so each
  // PutImage stays bounded. A height of 1080, for example, goes as 16 full bands plus one band of
  // 56 rows.
  const std::size_t stride = static_cast<std::size_t>(frame.width) * 4;
  for (std::uint32_t y = 0; y < frame.height; y += 64) {
    const std::uint32_t rows = std::min<std::uint32_t>(64, frame.height - y);
    // Unchecked: an error comes back as an event, which the loop logs.
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, frame.width, static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, depth, static_cast<std::uint32_t>(rows * stride),
                  frame.pixels.data() + y * stride);
  }
  // The flush sends the queued image requests before the caller sleeps or polls. The error check
  // catches only connection failures; a rejected image arrives later as an event.
  xcb_flush(conn);
  if (int e = xcb_connection_has_error(conn)) return std::unexpected(connection_error_text(e));
  return {};
}

// Diagnostic only: it reads back a single pixel, and failure is logged, not returned. Up to four
// bytes are combined little-endian, so bytes 14 0f 0f 00 log as 0x000f0f14.
void probe_pixel(xcb_connection_t* conn, xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                 const char* label) {
  XPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, 1, 1, ~0u), nullptr));
  if (!reply) {
    log_line(fmt::format("tavrin-lock: probe {} ({},{}) failed", label, x, y));
    return;
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  const int len = xcb_get_image_data_length(reply.get());
  std::uint32_t v = 0;
  for (int i = 0; i < len && i < 4; ++i) v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  log_line(fmt::format("tavrin-lock: probe {} ({},{}) = {:#010x}", label, x, y, v));
}

std::string run_lock(const LockText& startup) {
  RealHost host;
  // The display DISPLAY names, and its default screen.
  int screen_num = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
  if (int e = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return connection_error_text(e);
  }
  // From here on, every return disconnects through the guard. The failure case above disconnects
  // by hand because xcb_connect hands back a connection object even when it failed.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn_guard(conn, xcb_disconnect);
  xcb_screen_t* screen = nullptr;
  {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Walks the roots to the screen number that xcb_connect reported. A number past the last root
    // leaves screen null, which is reported as an invalid screen.
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
      if (i == screen_num) {
        screen = it.data;
        break;
      }
    }
  }
  if (screen == nullptr) return connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN);
  const xcb_window_t root = screen->root;
  const std::uint16_t W = screen->width_in_pixels, H = screen->height_in_pixels;
  const std::uint8_t depth = screen->root_depth;

  // The panel: one override-redirect window over the whole screen, which no
  // window manager moves, resizes or decorates.
  const xcb_window_t win = xcb_generate_id(conn);
  {
    // The values follow the mask bits in ascending order: background pixel, override-redirect on,
    // then the event mask. Reordering the mask or the values would misassign them.
    const std::uint32_t values[] = {0x0f0f14, 1, 0x8005};
    std::string err = check(conn, xcb_create_window_checked(
                                      conn, depth, win, root, 0, 0, W, H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                      screen->root_visual,
                                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
    if (!err.empty()) return err;
  }

  // The Composite overlay window, when the server has one: it lies above
  // every ordinary window, a compositor's output included, so the panel is
  // drawn into it as well.
  std::optional<xcb_window_t> overlay;
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_composite_id);
      ext != nullptr && ext->present) {
    XPtr<xcb_composite_query_version_reply_t> ver(
        xcb_composite_query_version_reply(conn, xcb_composite_query_version(conn, 0, 3), nullptr));
    if (ver) {
      XPtr<xcb_composite_get_overlay_window_reply_t> ow(xcb_composite_get_overlay_window_reply(
          conn, xcb_composite_get_overlay_window(conn, root), nullptr));
      // A missing version reply or overlay reply just leaves overlay empty, and the panel then
      // draws only into its own window.
      if (ow) overlay = ow->overlay_win;
    }
  }
  if (int e = xcb_connection_has_error(conn)) return connection_error_text(e);

  // Up: the one line that says where.
  host.log(fmt::format("tavrin-lock: up on {} ({}x{}), overlay={}", real_env("DISPLAY").value_or("?"), W, H,
                       overlay ? "yes" : "no"));

  // What the screen showed before the panel, drawn around the card; kept only
  // as a whole image of four bytes a pixel.
  std::optional<std::vector<std::uint8_t>> snapshot;
  {
    // Taken before the window is mapped, so the panel itself is not in the image. If the reply is
    // not exactly W*H*4 bytes, for example at another depth, the snapshot is dropped and the panel
    // renders without it.
    XPtr<xcb_get_image_reply_t> img(xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, overlay.value_or(root), 0, 0, W, H, ~0u), nullptr));
    if (img) {
      const std::uint8_t* data = xcb_get_image_data(img.get());
      const auto len = static_cast<std::size_t>(xcb_get_image_data_length(img.get()));
      if (len == static_cast<std::size_t>(W) * H * 4) snapshot.emplace(data, data + len);
    }
  }

  // Map and raise.
  if (std::string err = check(conn, xcb_map_window_checked(conn, win)); !err.empty()) return err;
  {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    std::string err = check(conn, xcb_configure_window_checked(conn, win, XCB_CONFIG_WINDOW_STACK_MODE, above));
    if (!err.empty()) return err;
  }

  // Keyboard and pointer. Another client's grab (a menu left open) may hold
  // them for a moment: a refused grab lets go of both and is tried again.
  constexpr int kAttempts = 10;
  // A refused grab status is retried up to kAttempts times with 100 ms between tries, about 0.9 s
  // of waiting in all. A missing reply is a hard failure and returns at once.
  for (int attempt = 1;; ++attempt) {
    xcb_generic_error_t* e = nullptr;
    XPtr<xcb_grab_keyboard_reply_t> kb(xcb_grab_keyboard_reply(
        conn,
        xcb_grab_keyboard(conn, 1, win, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), &e));
    if (!kb) {
      XPtr<xcb_generic_error_t> err(e);
      return err ? x_error_text(err.get()) : connection_error_text(xcb_connection_has_error(conn));
    }
    XPtr<xcb_grab_pointer_reply_t> ptr(xcb_grab_pointer_reply(
        conn,
        xcb_grab_pointer(conn, 1, win, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                         win, XCB_NONE, XCB_CURRENT_TIME),
        &e));
    if (!ptr) {
      XPtr<xcb_generic_error_t> err(e);
      return err ? x_error_text(err.get()) : connection_error_text(xcb_connection_has_error(conn));
    }
    const bool kb_ok = kb->status == XCB_GRAB_STATUS_SUCCESS;
    const bool ptr_ok = ptr->status == XCB_GRAB_STATUS_SUCCESS;
    if (kb_ok && ptr_ok) break;
    // Releases whichever of the two grabs succeeded, so between attempts the panel never holds one
    // without the other.
    if (kb_ok) xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
    if (ptr_ok) xcb_ungrab_pointer(conn, XCB_CURRENT_TIME);
    xcb_flush(conn);
    host.log(fmt::format("tavrin-lock: input grab attempt {}/{} failed (kb={}, ptr={}); retrying", attempt,
                         kAttempts, grab_status_name(kb->status), grab_status_name(ptr->status)));
    if (attempt >= kAttempts) return "could not seize keyboard/pointer input after retries (another grab held?)";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Fonts and the drawing context.
  const EnvLookup env = [&host](const char* n) { return host.env(n); };
  const auto logger = [&host](const std::string& l) { host.log(l); };
  // Either font failing ends run_lock with that font's error message before anything is drawn.
  auto bold = load_font("TAVRIN_LOCK_FONT_BOLD", builtin_bold_face(), env, logger);
  if (!bold) return bold.error();
  auto regular = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env, logger);
  if (!regular) return regular.error();
  auto gcid = gc(conn, win);
  if (!gcid) return gcid.error();
  xcb_flush(conn);

  // The panel's state, from the environment the daemon gave it.
  auto unlock = UnlockState::from_env();
  const bool can_ask = ask_permission(env);
  const auto uid = managed_uid_from_env(env);
  const bool dry_run = env_on(env, "TAVRIN_LOCK_DRYRUN");
  Panel panel(host, startup, std::move(unlock), can_ask, uid, dry_run, W, H);
  // The snapshot is handed over as a pointer so that null can stand for none. It lives in
  // run_lock's frame for as long as render_now is used.
  const std::vector<std::uint8_t>* snap = snapshot ? &*snapshot : nullptr;
  // Captures panel and fonts by reference, so every call renders the panel's current text and
  // buttons.
  auto render_now = [&] {
    return render::render_panel(W, H, panel.text(), panel.buttons(), *bold, *regular, snap);
  };
  render::Canvas frame = render_now();

  // Keycodes of the keys the panel answers: the chord's q, the digits of
  // both the main rows and the keypad, Enter, Backspace and Escape.
  Keys keys;
  keys.chord = key_set(conn, {0x71, 0x51});
  // Each digit's keysym is looked up alone so its keycodes map to that digit. Keypad digits are
  // filled second, so a keycode bound to both keeps the keypad value.
  for (xcb_keysym_t d = 0; d < 10; ++d) {
    for (xcb_keycode_t code : keycodes_for(conn, std::vector<xcb_keysym_t>{0x30 + d})) {
      keys.digits[code] = static_cast<char>('0' + d);
    }
  }
  for (xcb_keysym_t d = 0; d < 10; ++d) {
    for (xcb_keycode_t code : keycodes_for(conn, std::vector<xcb_keysym_t>{0xffb0 + d})) {
      keys.digits[code] = static_cast<char>('0' + d);
    }
  }
  keys.enter = key_set(conn, {0xff0d, 0xff8d});
  keys.backspace = key_set(conn, {0xff08});
  keys.escape = key_set(conn, {0xff1b});

  // First drawing.
  auto show = [&]() -> std::string {
    if (auto r = draw(conn, win, *gcid, depth, frame); !r) return r.error();
    if (overlay) {
      if (auto r = draw(conn, *overlay, *gcid, depth, frame); !r) return r.error();
    }
    return {};
  };
  // The first frame must reach the window and the overlay before events are read. Any failure ends
  // run_lock.
  if (std::string err = show(); !err.empty()) return err;

  // What the overlay shows at two points, read back and logged.
  if (overlay) {
    // Reads back one background point and the centre of the last button, to show in the log
    // whether the overlay really carries the frame.
    probe_pixel(conn, *overlay, 8, 8, "overlay/bg");
    if (!panel.buttons().empty()) {
      const auto& b = panel.buttons().back();
      probe_pixel(conn, *overlay, static_cast<std::int16_t>(b.x + b.width / 2),
                  static_cast<std::int16_t>(b.y + b.height / 2), "overlay/button");
    }
  }

  // Events; while none come the panel is drawn again once a second (the
  // unlock screen's texts follow the clock). It runs until it is ended from
  // outside or the connection fails.
  auto last_redraw = Clock::now();
  // xcb_poll_for_event never blocks, so the idle branch sleeps 150 ms. Input waiting in the queue
  // is therefore handled after at most about that delay.
  for (;;) {
    XPtr<xcb_generic_event_t> ev(xcb_poll_for_event(conn));
    if (!ev) {
      if (int e = xcb_connection_has_error(conn)) return connection_error_text(e);
      const auto now = Clock::now();
      // A true result from poll means the panel changed, so a new frame is rendered and shown at
      // once, independent of the one-second redraw.
      if (panel.poll(now)) {
        frame = render_now();
        if (std::string err = show(); !err.empty()) return err;
      }
      if (now - last_redraw >= std::chrono::seconds(1)) {
        // Re-renders only when refresh reports a change, but the current frame is pushed every
        // second either way. This repaints anything drawn over the panel in the meantime.
        if (panel.refresh(now)) frame = render_now();
        if (std::string err = show(); !err.empty()) return err;
        last_redraw = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    bool changed = false;
    // The top bit marks events sent by another client. Masking it lets those be handled like
    // server events, and type 0 is an error reply.
    switch (ev->response_type & 0x7f) {
      case 0: {
        const auto* e = reinterpret_cast<const xcb_generic_error_t*>(ev.get());
        host.log(fmt::format("tavrin-lock: X error {} (opcode {}.{})", error_kind(e->error_code), e->major_code,
                             e->minor_code));
        break;
      }
      case XCB_EXPOSE:
        // Expose repaints only the panel window. The overlay is repainted at the next one-second
        // redraw.
        if (auto r = draw(conn, win, *gcid, depth, frame); !r) return r.error();
        break;
      case XCB_BUTTON_PRESS: {
        const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(ev.get());
        // A click outside every button leaves changed false, and nothing is redrawn.
        if (auto a = lock_ui::hit_test(panel.buttons(), e->event_x, e->event_y)) changed = panel.on_click(*a);
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
        // state holds the modifier bits that classify needs for the chord. Passing the time lets
        // the panel time-stamp the key.
        changed = panel.on_key(keys.classify(e->detail, e->state), Clock::now());
        break;
      }
      default: break;
    }
    if (changed) {
      frame = render_now();
      if (std::string err = show(); !err.empty()) return err;
      // Runs only after show succeeded, because a failed show has already returned from run_lock.
      panel.after_draw();
    }
  }
}

}  // namespace tavrin::lock
