/*
 * Computes where the card and its buttons sit on the screen and maps pointer positions back to an
 * action. card_geometry centres a fixed-width card whose height grows by 26 pixels per extra line.
 * button_layout places the buttons from the card's bottom edge, so they move with it, and hit_test
 * then walks that list. The renderer calls card_geometry with the same inputs, so drawing and
 * clicking agree on where things are.
 */
#include "tavrin/lock/lock_ui.hpp"

#include <limits>

namespace tavrin::lock::lock_ui {

std::string_view action_name(Action a) {
  switch (a) {
    case Action::Logout: return "Logout";
    case Action::Shutdown: return "Shutdown";
    case Action::Suspend: return "Suspend";
    case Action::AskMoreTime: return "AskMoreTime";
  }
  // Reached only for a value outside the four named actions.
  return "?";
}

// Height is 300, or 368 with the ask row, plus 26 per line: with 3 lines and the ask row on a
// 1200-high screen h is 446 and y0 is 377. The 64-bit sums cannot overflow, and both origins clamp
// to 0 when the card is larger than the screen.
Card card_geometry(std::int32_t width, std::int32_t height, std::size_t lines, bool with_ask) {
  const std::int64_t n = static_cast<std::int64_t>(lines);
  const std::int64_t h = (with_ask ? 368 : 300) + 26 * n;
  const std::int64_t x0 = (static_cast<std::int64_t>(width) - kCardWidth) / 2;
  const std::int64_t y0 = (static_cast<std::int64_t>(height) - h) / 2;
  return Card{static_cast<std::int32_t>(x0 > 0 ? x0 : 0), static_cast<std::int32_t>(y0 > 0 ? y0 : 0),
              static_cast<std::int32_t>(h)};
}

namespace {
// Out-of-range values saturate instead of wrapping when stored in a 16-bit button coordinate.
std::int16_t i16(std::int32_t v) {
  if (v > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  if (v < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(v);
}
}  // namespace

std::vector<Button> button_layout(std::uint16_t width, std::uint16_t height, std::size_t lines,
                                  bool can_ask) {
  const Card c = card_geometry(width, height, lines, can_ask);
  std::vector<Button> out;
  if (can_ask) {
    // The ask button sits 68 pixels above the action row and spans it: 580 is three 180-wide
    // buttons plus two 20-pixel gaps.
    out.push_back({"Ask for more time", i16(c.x0 + 50), i16(c.bottom() - 152), 580, 48,
                   Action::AskMoreTime});
  }
  const std::int16_t row = i16(c.bottom() - 84);
  out.push_back({"Log out", i16(c.x0 + 50), row, 180, 48, Action::Logout});
  out.push_back({"Shut down", i16(c.x0 + 250), row, 180, 48, Action::Shutdown});
  out.push_back({"Suspend", i16(c.x0 + 450), row, 180, 48, Action::Suspend});
  return out;
}

// Boxes are half-open, so the left and top edges hit but the right and bottom edges do not; the
// first match in list order wins.
std::optional<Action> hit_test(const std::vector<Button>& buttons, std::int32_t x, std::int32_t y) {
  for (const Button& b : buttons) {
    if (x >= b.x && x < b.x + static_cast<std::int32_t>(b.width) && y >= b.y &&
        y < b.y + static_cast<std::int32_t>(b.height)) {
      return b.action;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::lock::lock_ui
