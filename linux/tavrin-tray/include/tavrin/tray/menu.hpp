#pragma once
// The rows of the tray menu, built fresh from the daemon's view on every
// update; renderers draw them as given and hold no logic of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrin/tray/model.hpp"

namespace tavrin::tray::menu {

using model::TimeLeftView;

namespace row {
struct Header {
  std::string text;
  std::optional<double> fraction;  // the day's progress, 0 to 1
  friend bool operator==(const Header&, const Header&) = default;
};
struct Text {
  std::string text;  // dim, cannot be chosen
  friend bool operator==(const Text&, const Text&) = default;
};
struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};
struct Meter {
  std::string name;
  std::string text;
  std::optional<double> fraction;  // used share, 0 to 1
  friend bool operator==(const Meter&, const Meter&) = default;
};
struct AskMinutes {
  std::string text;
  std::uint16_t minutes = 0;
  bool enabled = false;
  friend bool operator==(const AskMinutes&, const AskMinutes&) = default;
};
struct AskBucket {
  std::string id;
  std::string label;
  std::string text;
  std::uint16_t minutes = 0;
  friend bool operator==(const AskBucket&, const AskBucket&) = default;
};
struct AskOpen {
  std::string pkg;
  std::string label;
  std::string text;
  friend bool operator==(const AskOpen&, const AskOpen&) = default;
};
struct OpenConsole {
  std::string text;
  friend bool operator==(const OpenConsole&, const OpenConsole&) = default;
};
}  // namespace row

using MenuRow = std::variant<row::Header, row::Text, row::Separator, row::Meter, row::AskMinutes, row::AskBucket,
                             row::AskOpen, row::OpenConsole>;

// `paused` as for model::view_for: the header and detail, no meters, no
// enabled ask.
std::vector<MenuRow> menu_rows(const std::optional<TimeLeftView>& view, bool paused = false);

// Whether the desktop named in XDG_CURRENT_DESKTOP is served better by the
// XApp tray: MATE, Xfce or Cinnamon among its ":"-separated names.
bool prefers_xapp_shell(std::string_view desktops);

}  // namespace tavrin::tray::menu
