// The status item and its menu on a private session bus, read and clicked
// the way a host does.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "private_bus.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/tray/sni.hpp"

namespace tavrin::tray::sni {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

// Collects what the item's two callbacks receive: asks from the first, console arguments from the
// second, both under mu.
struct Recorder {
  std::mutex mu;
  std::vector<model::TrayAsk> asks;
  std::vector<std::optional<std::string>> consoles;
};

class SniTest : public ::testing::Test {
 protected:
  ipc::testing::PrivateBus session{ipc::testing::BusKind::Session};
  Recorder rec;
  // Members are initialized in declaration order, so session exists before the item starts and
  // before conn connects; moving this line above session would start the item with no bus. The
  // item starts with no view.
  std::unique_ptr<TrayItem> item = start(std::nullopt);
  // The test's own client connection, reading and calling the item as a host would.
  std::unique_ptr<sdbus::IConnection> conn = sdbus::createSessionBusConnection();

  // Both callbacks record into rec. A failed start throws with the error text, which fails the
  // fixture and therefore the test.
  std::unique_ptr<TrayItem> start(const std::optional<ipc::dto::TimeLeftView>& v) {
    std::string error;
    auto it = TrayItem::start(model::view_for(v), menu::menu_rows(v),
                              {[this](model::TrayAsk a) {
                                 std::lock_guard lk(rec.mu);
                                 rec.asks.push_back(std::move(a));
                               },
                               [this](std::optional<std::string> arg) {
                                 std::lock_guard lk(rec.mu);
                                 rec.consoles.push_back(std::move(arg));
                               }},
                              error);
    if (!it) throw std::runtime_error(error);
    return it;
  }

  // Addresses the item by its own bus name at the given object path.
  std::unique_ptr<sdbus::IProxy> proxy(const char* path) { return sdbus::createProxy(*conn, item->bus_name(), path); }

  template <class T>
  T prop(const char* name) {
    // Reads one property of the StatusNotifierItem interface and converts it to T; a type mismatch
    // throws.
    return proxy(kItemPath)->getProperty(name).onInterface("org.kde.StatusNotifierItem").get<T>();
  }

  // Calls GetLayout with parent 0, depth -1 and no property names. It returns one tuple per
  // top-level child only: its id, its label ("-" when absent) and whether it is enabled (false
  // when absent).
  std::vector<std::tuple<std::int32_t, std::string, bool>> layout() {
    std::uint32_t rev = 0;
    Layout l;
    proxy(kMenuPath)
        ->callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(rev, l);
    std::vector<std::tuple<std::int32_t, std::string, bool>> out;
    for (const auto& c : l.get<2>()) {
      auto child = c.get<Layout>();
      auto& p = child.get<1>();
      std::string label = p.count("label") ? p.at("label").get<std::string>() : "-";
      bool enabled = p.count("enabled") ? p.at("enabled").get<bool>() : false;
      out.emplace_back(child.get<0>(), label, enabled);
    }
    return out;
  }

  // Sends a dbusmenu Event with an empty string as data and timestamp 0; the event name defaults
  // to "clicked".
  void click(std::int32_t id, const std::string& event = "clicked") {
    proxy(kMenuPath)
        ->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, event, sdbus::Variant(std::string()), std::uint32_t{0});
  }
};

// Rows are paired with menu_rows(nullopt) by position, so this relies on the layout listing them
// in model order. Minute asks must be disabled and the console row enabled.
TEST_F(SniTest, NoViewShowsNotReachableWithTheMinuteAsksDisabled) {
  EXPECT_EQ(prop<std::string>("Id"), "org.quorvel.TavrinTray");
  EXPECT_EQ(prop<std::string>("Title"), "Tavrin — not reachable");
  EXPECT_EQ(prop<std::string>("IconName"), "dialog-question");
  EXPECT_EQ(prop<std::string>("Status"), "Active");
  EXPECT_EQ(prop<std::string>("Category"), "ApplicationStatus");
  EXPECT_FALSE(prop<bool>("ItemIsMenu"));
  auto rows = layout();
  auto rows_model = menu::menu_rows(std::nullopt);
  ASSERT_EQ(rows.size(), rows_model.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::holds_alternative<menu::row::AskMinutes>(rows_model[i])) {
      EXPECT_FALSE(std::get<2>(rows[i]));
    }
    if (std::holds_alternative<menu::row::OpenConsole>(rows_model[i])) {
      EXPECT_TRUE(std::get<2>(rows[i]));
    }
  }
}

// Finds the ids of the 30-minute ask row and the console row by position. The two "clicked" events
// on the 30-minute row give two Minutes{30} asks. "hovered" and the unknown id 99999 give nothing.
// The console click passes nullopt. Activate and SecondaryActivate each pass "--popup".
TEST_F(SniTest, ClicksActOnlyOnTheRowShownAndActivationOpensThePopup) {
  ipc::dto::TimeLeftView v{};
  v.effective_seconds = 3600;
  v.budget_seconds = 3600;
  v.schedule_seconds = -1;
  v.budget_day_seconds = -1;
  item->update(model::view_for(v), menu::menu_rows(v));
  auto rows = layout();
  auto model_rows = menu::menu_rows(v);
  std::int32_t thirty = 0, console = 0;
  for (std::size_t i = 0; i < model_rows.size(); ++i) {
    if (const auto* m = std::get_if<menu::row::AskMinutes>(&model_rows[i]); m && m->minutes == 30)
      thirty = std::get<0>(rows[i]);
    if (std::holds_alternative<menu::row::OpenConsole>(model_rows[i])) console = std::get<0>(rows[i]);
  }
  // thirty stays 0 when the view offers no 30-minute row; clicking id 0 would test nothing.
  ASSERT_NE(thirty, 0);
  click(thirty);
  click(thirty, "hovered");
  click(thirty);
  click(99999);
  click(console);
  proxy(kItemPath)->callMethod("Activate").onInterface("org.kde.StatusNotifierItem").withArguments(0, 0);
  proxy(kItemPath)->callMethod("SecondaryActivate").onInterface("org.kde.StatusNotifierItem").withArguments(0, 0);
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.asks, (std::vector<model::TrayAsk>(2, model::ask::Minutes{30})));
  EXPECT_EQ(rec.consoles, (std::vector<std::optional<std::string>>{std::nullopt, "--popup", "--popup"}));
}

TEST_F(SniTest, IconStatusAndToolTipFollowTheViewsKind) {
  using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
  // One row per kind: the icon name and status it must produce.
  struct Case {
    model::TrayKind kind;
    const char* icon;
    const char* status;
  } cases[] = {{model::TrayKind::Ok, "appointment-soon", "Active"},
               {model::TrayKind::Warn, "appointment-soon", "NeedsAttention"},
               {model::TrayKind::Locked, "changes-prevent", "NeedsAttention"},
               {model::TrayKind::Unknown, "dialog-question", "Active"}};
  for (const auto& c : cases) {
    // The tooltip must take its title from the first field and its text from the third, "the
    // detail", not "head"; it must carry no pixmaps.
    model::TrayView view{"Title_x", "head", "the detail", true, c.kind};
    item->update(view, menu::menu_rows(std::nullopt));
    EXPECT_EQ(prop<std::string>("IconName"), c.icon);
    EXPECT_EQ(prop<std::string>("Status"), c.status);
    auto tip = prop<sdbus::Struct<std::string, Pixmaps, std::string, std::string>>("ToolTip");
    EXPECT_EQ(tip.get<0>(), c.icon);
    EXPECT_TRUE(tip.get<1>().empty());
    EXPECT_EQ(tip.get<2>(), "Title_x");
    EXPECT_EQ(tip.get<3>(), "the detail");
  }
}

// There are no assertions: after the bus is killed, both updates must return without throwing or
// ending the process.
TEST_F(SniTest, TheItemSurvivesTheLossOfTheSessionBus) {
  session.kill();
  ipc::dto::TimeLeftView v{};
  v.effective_seconds = 60;
  item->update(model::view_for(v), menu::menu_rows(v));
  item->update(model::view_for(std::nullopt), menu::menu_rows(std::nullopt));
}

// No thread to serve the icon: no item and a reason, and the tray goes on
// (notifications only) rather than ending.
TEST_F(SniTest, AnIconWithNoThreadToServeItIsAnErrorNotAnEnd) {
  std::string error;
  std::unique_ptr<TrayItem> none;
  {
    // While refuse is in scope, start must return null with an error containing "no thread could
    // be started".
    const primitives::threads::RefuseStarts refuse;
    none = TrayItem::start(model::view_for(std::nullopt), menu::menu_rows(std::nullopt), {}, error);
  }
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(error.find("no thread could be started"), std::string::npos) << error;
  // Once refuse is gone, a normal start succeeds again in the same process.
  EXPECT_NE(start(std::nullopt), nullptr);
}

// Each underscore is doubled: the single "_" in "my_app__x" becomes two and the pair becomes four,
// giving "my__app____x".
TEST(MenuLabelTest, UnderscoresAreDoubled) {
  EXPECT_EQ(menu_label("my_app__x"), "my__app____x");
  EXPECT_EQ(menu_label("plain"), "plain");
}

}  // namespace
}  // namespace tavrin::tray::sni
