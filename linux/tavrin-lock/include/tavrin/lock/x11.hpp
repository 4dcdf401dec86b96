#pragma once
// The full-screen panel on an X server.
#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tavrin/lock/inputs.hpp"
#include "tavrin/lock/render.hpp"

namespace tavrin::lock {

// Every keycode whose row of keysyms holds one of `keysyms`, in keycode
// order; empty when the mapping cannot be read.
std::vector<xcb_keycode_t> keycodes_for(xcb_connection_t* conn, std::span<const xcb_keysym_t> keysyms);

// The drawing context of the panel window (subwindow mode: include inferiors).
std::expected<xcb_gcontext_t, std::string> gc(xcb_connection_t* conn, xcb_window_t window);

// Uploads the frame at (0, 0) in bands of 64 rows, then flushes.
std::expected<void, std::string> draw(xcb_connection_t* conn, xcb_drawable_t drawable, xcb_gcontext_t gc,
                                      std::uint8_t depth, const render::Canvas& frame);

// Reads one pixel back and logs it.
void probe_pixel(xcb_connection_t* conn, xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                 const char* label);

// Covers the screen and runs the event loop; returns only with an error.
std::string run_lock(const LockText& startup);

}  // namespace tavrin::lock
