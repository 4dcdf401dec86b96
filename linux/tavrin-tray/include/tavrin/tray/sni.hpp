#pragma once
// The tray's StatusNotifierItem and its com.canonical.dbusmenu menu on the
// session bus, served by a poll loop of the item's own on one thread
// (sdbus-c++'s loop thread is never started). Every access to the
// connection is made under one mutex; `update` may be called from any
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/tray/loop.hpp"

namespace tavrin::tray::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// What the item does when acted on; the tray passes the ask queue and
// spawn_console, tests pass recorders.
struct Actions {
  std::function<void(model::TrayAsk)> ask;
  std::function<void(std::optional<std::string>)> console;
};

// "_" doubled, so hosts show the label as written instead of reading a
// mnemonic.
std::string menu_label(const std::string& text);

class StatusItem;

class TrayItem {
 public:
  // Connects to the session bus, owns "org.kde.StatusNotifierItem-<pid>-<n>",
  // exports the item and the menu and registers with the watcher (again
  // whenever a watcher appears). Fails only when the session bus cannot be
  // reached or the objects cannot be exported, with the reason.
  static std::unique_ptr<TrayItem> start(const loop::TrayView& view, const std::vector<loop::MenuRow>& rows,
                                         Actions actions, std::string& error);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Replaces the view and rows; announces only what changed.
  void update(const loop::TrayView& view, const std::vector<loop::MenuRow>& rows);
  const std::string& bus_name() const;

  explicit TrayItem(std::unique_ptr<StatusItem> impl);

 private:
  std::unique_ptr<StatusItem> impl_;
};

}  // namespace tavrin::tray::sni
