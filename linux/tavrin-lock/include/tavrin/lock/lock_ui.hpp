#pragma once
// The card's geometry, the buttons and the pointer test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lock::lock_ui {

enum class Action : std::uint8_t { Logout = 0, Shutdown = 1, Suspend = 2, AskMoreTime = 3 };

// The variant's name, as log lines print it.
std::string_view action_name(Action a);

struct Button {
  std::string label;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Action action = Action::Logout;
  bool operator==(const Button&) const = default;
};

inline constexpr std::int32_t kCardWidth = 680;

struct Card {
  std::int32_t x0;
  std::int32_t y0;
  std::int32_t height;
  std::int32_t bottom() const { return y0 + height; }
};

// The card for a frame of width x height with `lines` lines; `with_ask`
// makes room for the ask button.
Card card_geometry(std::int32_t width, std::int32_t height, std::size_t lines, bool with_ask);

// The ask button (with the permission), then "Log out", "Shut down", "Suspend".
std::vector<Button> button_layout(std::uint16_t width, std::uint16_t height, std::size_t lines,
                                  bool can_ask);

// The action of the first button holding the point.
std::optional<Action> hit_test(const std::vector<Button>& buttons, std::int32_t x, std::int32_t y);

}  // namespace tavrin::lock::lock_ui
