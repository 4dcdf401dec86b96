#pragma once
// For the X test programs: an atom by name, or the program ends with
// status 2.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavrind::testing {

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!r) std::exit(2);
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace tavrind::testing
