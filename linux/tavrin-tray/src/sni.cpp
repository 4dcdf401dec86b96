/*
 * Publishes the tray icon and its menu on the session bus as a StatusNotifierItem object and a
 * dbusmenu object, on a private connection served by a thread of its own. TrayItem::start fills a
 * StatusItem, exports both objects, registers with the watcher, makes an eventfd and starts the
 * serve thread. update runs on the caller's thread: it swaps in the new view and rows under mu,
 * emits only the change signals that apply, then kicks the eventfd so serve wakes and polls
 * afresh. Property getters and method handlers run on the serve thread while it holds mu, so they
 * always see one consistent view and row set, and clicks reach the Actions callbacks from there.
 */
#include "tavrin/tray/sni.hpp"
#include "tavrin/ipc/bus_poll.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <variant>

#include <sdbus-c++/sdbus-c++.h>

#include "tavrin/primitives/threads.hpp"

namespace tavrin::tray::sni {

namespace {

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Two seconds for the watcher to answer a registration.
constexpr std::chrono::microseconds kWatcherTimeout{2'000'000};

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

// Names from the freedesktop icon theme. Ok and Warn share one icon and differ only in Status.
std::string icon_for(model::TrayKind k) {
  switch (k) {
    case model::TrayKind::Locked: return "changes-prevent";
    case model::TrayKind::Unknown: return "dialog-question";
    default: return "appointment-soon";
  }
}

std::string status_for(model::TrayKind k) {
  // Warn and Locked ask the host for attention; every other kind is Active.
  return k == model::TrayKind::Warn || k == model::TrayKind::Locked ? "NeedsAttention" : "Active";
}

// A menu item as the host sees it.
struct Item {
  std::string label;
  bool enabled = false;
  bool separator = false;
  friend bool operator==(const Item&, const Item&) = default;
};

// Separators carry no label, and header, text and meter rows are shown disabled as information
// only. Minute asks follow their row's enabled flag, and any other row kind is always clickable.
Item item_for(const loop::MenuRow& row) {
  return std::visit(
      [](const auto& r) -> Item {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, menu::row::Separator>) return Item{"", false, true};
        else if constexpr (std::is_same_v<T, menu::row::Meter>) return Item{r.name + " · " + r.text, false, false};
        else if constexpr (std::is_same_v<T, menu::row::AskMinutes>) return Item{r.text, r.enabled, false};
        else if constexpr (std::is_same_v<T, menu::row::Header> || std::is_same_v<T, menu::row::Text>)
          return Item{r.text, false, false};
        else return Item{r.text, true, false};
      },
      row);
}

}  // namespace

// dbusmenu reads a single underscore as an access-key marker, so each one is doubled to show
// literally: "my_app" becomes "my__app".
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Every field below is shared between the serve thread and update, under mu.
class StatusItem {
 public:
  std::string name;
  std::mutex mu;  // guards everything below and every use of conn
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu;
  std::unique_ptr<sdbus::IProxy> dbus;
  loop::TrayView view;
  std::vector<loop::MenuRow> rows;
  std::vector<std::int32_t> ids;  // ids[i] is the menu id of rows[i]
  // Ids start at 1 because 0 is the root item in the layout and also means "no match" in set_rows.
  std::int32_t next_id = 1;
  // Sent with every GetLayout reply and raised each time the layout changes.
  std::uint32_t revision = 1;
  Actions actions;
  // An eventfd that kick writes to, so that serve's poll returns.
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::thread loop;

  // Sets stop and kicks so the poll returns, then joins before closing the eventfd, so the thread
  // never polls a closed descriptor.
  ~StatusItem() {
    stop = true;
    kick();
    if (loop.joinable()) loop.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void kick() const {
    std::uint64_t one = 1;
    // Adds one to the eventfd counter. The descriptor is non-blocking, so this never stalls, and
    // the result is ignored.
    if (wake_fd >= 0) [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Rows that are unchanged keep their ids, so a click always meets the row
  // it was shown for; a row that is new or changed gets a fresh id.
  void set_rows(const std::vector<loop::MenuRow>& fresh) {
    // Each fresh row takes the id of the first unused equal old row. The used flags stop two equal
    // rows from sharing an id: old rows [Separator 4, Separator 9] with two fresh separators give
    // 4 and 9. Old [Header A 1, Text 2] with fresh [Header B, Text] give Header B a new id and
    // keep 2 for Text.
    std::vector<std::int32_t> fresh_ids;
    std::vector<bool> used(rows.size(), false);
    for (const auto& r : fresh) {
      std::int32_t id = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!used[i] && rows[i] == r) {
          used[i] = true;
          id = ids[i];
          break;
        }
      }
      // An id of 0 means no old row matched, so the row takes a new id.
      fresh_ids.push_back(id ? id : next_id++);
    }
    rows = fresh;
    ids = std::move(fresh_ids);
  }

  // The menu is flat: a root with id 0 whose children are the rows in order, none of them with
  // children of their own.
  Layout layout() const {
    std::vector<sdbus::Variant> children;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Item it = item_for(rows[i]);
      Props p;
      if (it.separator) {
        p.emplace("type", sdbus::Variant(std::string("separator")));
      } else {
        p.emplace("label", sdbus::Variant(menu_label(it.label)));
        p.emplace("enabled", sdbus::Variant(it.enabled));
      }
      p.emplace("visible", sdbus::Variant(true));
      // ids and rows are kept the same length by set_rows, so ids[i] is the id of rows[i].
      children.emplace_back(Layout{ids[i], p, {}});
    }
    Props root;
    root.emplace("children-display", sdbus::Variant(std::string("submenu")));
    return Layout{0, root, children};
  }

  // An id that no longer exists, for example a row replaced since the menu was shown, does
  // nothing. A disabled minute ask and the information rows are ignored as well.
  void clicked(std::int32_t id) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != id) continue;
      std::visit(
          [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, menu::row::AskMinutes>) {
              if (r.enabled) actions.ask(model::ask::Minutes{r.minutes});
            } else if constexpr (std::is_same_v<T, menu::row::AskBucket>) {
              actions.ask(model::ask::Bucket{r.id, r.label, r.minutes});
            } else if constexpr (std::is_same_v<T, menu::row::AskOpen>) {
              actions.ask(model::ask::AppOpen{r.pkg, r.label});
            } else if constexpr (std::is_same_v<T, menu::row::OpenConsole>) {
              actions.console(std::nullopt);
            }
          },
          rows[i]);
      return;
    }
  }

  // The call is asynchronous with an empty reply handler, so startup never waits on the watcher,
  // and an error reply is dropped.
  void register_with_watcher() {
    try {
      auto w = sdbus::createProxy(*conn, kWatcher, "/StatusNotifierWatcher");
      w->callMethodAsync("RegisterStatusNotifierItem")
          .onInterface(kWatcher)
          .withTimeout(kWatcherTimeout)
          .withArguments(name)
          .uponReplyInvoke([](const sdbus::Error*) {});
    } catch (...) {
      // No watcher yet: it gets the registration when it appears.
    }
  }

  // Requests are drained and the poll data taken while mu is held, but the poll itself runs
  // without the lock, so update can take mu meanwhile. A kick then ends the poll so the next pass
  // reads fresh poll data.
  void serve() {
    while (!stop) {
      sdbus::IConnection::PollData pd;
      {
        std::lock_guard lk(mu);
        try {
          while (conn->processPendingRequest()) {
          }
          pd = conn->getEventLoopPollData();
        } catch (...) {
          return;  // the session bus is gone: the item ends, the tray runs on
        }
      }
      pollfd fds[2] = {{pd.fd, static_cast<short>(pd.events), 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, ipc::bus_poll::timeout_ms(pd.timeout_usec));
      if (fds[1].revents & POLLIN) {
        // Reading empties the eventfd counter, so the next poll does not return at once.
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
      }
    }
  }

  void export_objects() {
    // Each getter reads view at call time, so a property read after update sees the new values.
    item = sdbus::createObject(*conn, kItemPath);
    // Getters run on the loop thread, which holds mu while it dispatches.
    item->registerProperty("Category").onInterface(kItemIface).withGetter([] { return std::string("ApplicationStatus"); });
    item->registerProperty("Id").onInterface(kItemIface).withGetter([] { return std::string("org.quorvel.TavrinTray"); });
    item->registerProperty("Title").onInterface(kItemIface).withGetter([this] { return view.title; });
    item->registerProperty("Status").onInterface(kItemIface).withGetter([this] { return status_for(view.kind); });
    item->registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return std::int32_t{0}; });
    item->registerProperty("IconName").onInterface(kItemIface).withGetter([this] { return icon_for(view.kind); });
    item->registerProperty("IconPixmap").onInterface(kItemIface).withGetter([] { return Pixmaps{}; });
    item->registerProperty("IconThemePath").onInterface(kItemIface).withGetter([] { return std::string(); });
    item->registerProperty("OverlayIconName").onInterface(kItemIface).withGetter([] { return std::string(); });
    item->registerProperty("OverlayIconPixmap").onInterface(kItemIface).withGetter([] { return Pixmaps{}; });
    item->registerProperty("AttentionIconName").onInterface(kItemIface).withGetter([] { return std::string(); });
    item->registerProperty("AttentionIconPixmap").onInterface(kItemIface).withGetter([] { return Pixmaps{}; });
    item->registerProperty("AttentionMovieName").onInterface(kItemIface).withGetter([] { return std::string(); });
    item->registerProperty("ToolTip").onInterface(kItemIface).withGetter(
        [this] { return ToolTip{icon_for(view.kind), Pixmaps{}, view.title, view.detail}; });
    item->registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return false; });
    item->registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    // A primary or secondary click opens the console with --popup. ContextMenu and Scroll do
    // nothing, because the host shows the exported Menu itself.
    item->registerMethod("Activate").onInterface(kItemIface).implementedAs(
        [this](std::int32_t, std::int32_t) { actions.console(std::string("--popup")); });
    item->registerMethod("SecondaryActivate").onInterface(kItemIface).implementedAs(
        [this](std::int32_t, std::int32_t) { actions.console(std::string("--popup")); });
    item->registerMethod("ContextMenu").onInterface(kItemIface).implementedAs([](std::int32_t, std::int32_t) {});
    item->registerMethod("Scroll").onInterface(kItemIface).implementedAs([](std::int32_t, const std::string&) {});
    for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
      item->registerSignal(s).onInterface(kItemIface);
    item->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>();
    item->finishRegistration();

    menu = sdbus::createObject(*conn, kMenuPath);
    menu->registerProperty("Version").onInterface(kMenuIface).withGetter([] { return std::uint32_t{3}; });
    menu->registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
    menu->registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    menu->registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>{}; });
    // Parent 0 returns the whole flat tree. Any other id returns just that item with no children,
    // and an unknown id is an InvalidArgs error. The depth and property-name filters are ignored.
    menu->registerMethod("GetLayout").onInterface(kMenuIface).implementedAs(
        [this](std::int32_t parent, std::int32_t, const std::vector<std::string>&) {
          Layout l = layout();
          if (parent != 0) {
            for (const auto& c : l.get<2>()) {
              auto child = c.get<Layout>();
              if (child.get<0>() == parent) return std::make_tuple(revision, Layout{parent, child.get<1>(), {}});
            }
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
          }
          return std::make_tuple(revision, l);
        });
    // Ids not in the menu are skipped, and every property of a found item is returned whatever
    // names were asked for.
    menu->registerMethod("GetGroupProperties").onInterface(kMenuIface).implementedAs(
        [this](const std::vector<std::int32_t>& want, const std::vector<std::string>&) {
          std::vector<sdbus::Struct<std::int32_t, Props>> out;
          const Layout l = layout();
          for (const auto& c : l.get<2>()) {
            auto child = c.get<Layout>();
            for (auto id : want)
              if (id == child.get<0>()) out.emplace_back(child.get<0>(), child.get<1>());
          }
          return out;
        });
    // An unknown id, or a property the item lacks (such as label on a separator), is an
    // InvalidArgs error.
    menu->registerMethod("GetProperty").onInterface(kMenuIface).implementedAs(
        [this](std::int32_t id, const std::string& prop) {
          const Layout l = layout();
          for (const auto& c : l.get<2>()) {
            auto child = c.get<Layout>();
            if (child.get<0>() != id) continue;
            auto it = child.get<1>().find(prop);
            if (it != child.get<1>().end()) return it->second;
          }
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        });
    menu->registerMethod("Event").onInterface(kMenuIface).implementedAs(
        [this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
          // Only "clicked" acts; any other event type is accepted and ignored.
          if (event == "clicked") clicked(id);
        });
    menu->registerMethod("EventGroup").onInterface(kMenuIface).implementedAs(
        [this](const std::vector<sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>>& events) {
          for (const auto& e : events)
            if (e.get<1>() == "clicked") clicked(e.get<0>());
          // An empty list reports no ids as failed.
          return std::vector<std::int32_t>{};
        });
    // false tells the host that nothing needs refreshing, since the layout is always current.
    menu->registerMethod("AboutToShow").onInterface(kMenuIface).implementedAs([](std::int32_t) { return false; });
    menu->registerMethod("AboutToShowGroup").onInterface(kMenuIface).implementedAs(
        [](const std::vector<std::int32_t>&) {
          return std::make_tuple(std::vector<std::int32_t>{}, std::vector<std::int32_t>{});
        });
    menu->registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<std::uint32_t, std::int32_t>();
    menu->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<std::vector<sdbus::Struct<std::int32_t, Props>>,
                        std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
    menu->finishRegistration();

    // A watcher that starts or restarts after the item gets the registration again.
    dbus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // A new, non-empty owner of the watcher name means a watcher has appeared or restarted, so the
    // item registers again.
    dbus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& n, const std::string&, const std::string& owner) {
          try {
            if (n == kWatcher && !owner.empty()) register_with_watcher();
          } catch (...) {
          }
        });
    dbus->finishRegistration();
  }
};

std::unique_ptr<TrayItem> TrayItem::start(const loop::TrayView& view, const std::vector<loop::MenuRow>& rows,
                                          Actions actions, std::string& error) {
  // The counter keeps bus names distinct when one process starts more than one item: pid 4242's
  // first item is "org.kde.StatusNotifierItem-4242-1".
  static std::atomic<int> counter{0};
  auto s = std::make_unique<StatusItem>();
  // Any exception here returns nullptr with error filled in, and the half-built StatusItem is
  // destroyed; its destructor then finds no thread to join and no eventfd to close.
  try {
    s->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    s->conn = sdbus::createSessionBusConnection(s->name);
    s->view = view;
    s->set_rows(rows);
    s->actions = std::move(actions);
    s->export_objects();
    s->register_with_watcher();
  } catch (const sdbus::Error& e) {
    error = e.getMessage();
    return nullptr;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) {
    error = "eventfd failed";
    return nullptr;
  }
  // The raw pointer is valid for the whole thread, because the StatusItem's destructor joins the
  // thread before the object is freed.
  StatusItem* raw = s.get();
  auto loop = tavrin::primitives::threads::start("tray icon", [raw] { raw->serve(); });
  if (!loop) {
    error = "no thread could be started to serve the icon: the computer has run out of room for new tasks";
    return nullptr;
  }
  s->loop = std::move(*loop);
  return std::make_unique<TrayItem>(std::move(s));
}

TrayItem::TrayItem(std::unique_ptr<StatusItem> impl) : impl_(std::move(impl)) {}
TrayItem::~TrayItem() = default;

// The name the item's connection was opened with.
const std::string& TrayItem::bus_name() const { return impl_->name; }

void TrayItem::update(const loop::TrayView& view, const std::vector<loop::MenuRow>& rows) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    // The old view and ids are copied so that only properties that actually changed are signalled.
    auto old_view = s.view;
    auto old_ids = s.ids;
    s.view = view;
    s.set_rows(rows);
    try {
      if (old_view.title != view.title) s.item->emitSignal("NewTitle").onInterface(kItemIface);
      if (icon_for(old_view.kind) != icon_for(view.kind)) s.item->emitSignal("NewIcon").onInterface(kItemIface);
      // The tooltip carries the title, the detail and the icon taken from kind, so a change in any
      // of them re-announces it.
      if (old_view.title != view.title || old_view.detail != view.detail || old_view.kind != view.kind)
        s.item->emitSignal("NewToolTip").onInterface(kItemIface);
      if (status_for(old_view.kind) != status_for(view.kind))
        s.item->emitSignal("NewStatus").onInterface(kItemIface).withArguments(status_for(view.kind));
      // A changed row has a fresh id, so the ids alone tell whether the layout changed.
      if (old_ids != s.ids) {
        // The revision rises before LayoutUpdated is sent, so a host that reloads gets the new
        // number. Parent 0 says the whole menu changed.
        ++s.revision;
        s.menu->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(s.revision, std::int32_t{0});
      }
    } catch (...) {
      // A lost session bus: the item is gone, the tray runs on.
    }
  }
  // Kicking after the lock is released wakes serve, which retakes mu and reads fresh poll data.
  s.kick();
}

}  // namespace tavrin::tray::sni
