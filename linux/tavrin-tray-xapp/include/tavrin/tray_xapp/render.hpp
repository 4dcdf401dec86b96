#pragma once
// What tavrin-tray-xapp draws: the status icon's icon, tooltip and menu, and
// the notices. Everything here runs on the GTK thread; only asks (on the
// ask queue, which never blocks) and started consoles leave it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/tray/loop.hpp"
#include "tavrin/tray_xapp/updates.hpp"
#include "tavrin/tray_xapp/xapp.hpp"

namespace tavrin::xapp_tray {

using tray::loop::AskQueue;
using tray::menu::MenuRow;
using tray::model::TrayView;

// The tray style sheet: the three classes the menu's widgets carry.
extern const char* const kStyleSheet;

// Loads kStyleSheet for the default screen at the application priority.
// Refused text or no default screen: the menu shows without the styles.
void install_style_sheet();

// The view shown instead of the daemon's with TAVRIN_TRAY_SAMPLE.
ipc::dto::TimeLeftView sample_view();

// "appointment-soon", "changes-prevent" or "dialog-question" by kind.
const char* icon_name_for(tray::model::TrayKind kind);
// The title, and on a second line the detail when there is one.
std::string tooltip_for(const TrayView& view);

// Calls the setter with a NUL-terminated copy of `text`; a text holding a
// NUL skips the call (the icon keeps its previous value).
void set_text(XAppIcon::TextSetter setter, StatusIcon* icon, std::string_view text);
void set_empty_text(XAppIcon::TextSetter setter, StatusIcon* icon);

// Widgets of the menu. Texts are plain (never markup, no mnemonics); a text
// holding a NUL shows up to it.
GtkWidget* styled_label(const std::string& text, const char* style_class);
// The fraction held between 0 and 1, class "tavrin-meter".
GtkWidget* meter_bar(double fraction);
GtkWidget* insensitive_item(GtkWidget* child);

// A new menu, shown, owned by the caller (one reference, to be released
// with release_menu). Every item's action holds its own copy of the queue
// and of its ask, freed when GTK destroys the item.
GtkWidget* build_menu(const std::vector<MenuRow>& rows, std::shared_ptr<AskQueue> asks);
void release_menu(GtkWidget* menu);

// Starts "tavrin-console" from the search path with no argument and the
// standard streams inherited, and reaps it; a missing console is silent.
void spawn_console();

// Item actions alive now (for tests: one per ask or console item of the
// menus not yet destroyed).
long live_item_actions();

// The icon and the menu last given to it.
class Renderer {
 public:
  Renderer(std::shared_ptr<XAppIcon> icon, std::shared_ptr<AskQueue> asks);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The model's view and rows of `view` (none: not reachable), drawn.
  void render_view(const std::optional<ipc::dto::TimeLeftView>& view);
  // Icon name, tooltip, empty label, a new menu as primary and secondary
  // menu, the previous menu released only then, and the icon made visible.
  // Runs whole on every call, changed or not.
  void draw(const TrayView& view, const std::vector<MenuRow>& rows);
  // A View is drawn; a Notice is shown through the desktop's notification
  // service, waited for, failures ignored.
  void apply_update(const TrayUpdate& update);

  GtkWidget* current_menu() const { return menu_; }

 private:
  std::shared_ptr<XAppIcon> icon_;
  std::shared_ptr<AskQueue> asks_;
  GtkWidget* menu_ = nullptr;  // one reference of ours
};

}  // namespace tavrin::xapp_tray
