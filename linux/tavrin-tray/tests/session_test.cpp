// Notifications and the watcher's registration against stand-ins for the
// desktop's own services on a private session bus.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "fake_notifications.hpp"
#include "private_bus.hpp"
#include "tavrin/tray/notify.hpp"
#include "tavrin/tray/sni.hpp"

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;
using ipc::testing::FakeNotifications;
using ipc::testing::Service;

// The fixture builds a private session bus before each test body and keeps it up until the test
// ends; the fakes, notify and the tray item in the tests all reach each other over it.
class SessionTest : public ::testing::Test {
 protected:
  ipc::testing::PrivateBus session{ipc::testing::BusKind::Session};
};

// The fake must already hold both calls when the second notify returns. Without the urgent flag no
// urgency hint is sent; with it the hint is 2. The first call also checks the app name "Tavrin"
// and expire -1. The calls are read under fake.mu, the lock the fake's own recording takes.
TEST_F(SessionTest, NotifySendsOneCallFromTavrinWithUrgencyOnlyWhenUrgent) {
  FakeNotifications fake(true);
  notify("Asked!", "body one", false);
  notify("Locked", "body two", true);
  std::lock_guard lk(fake.mu);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].app, "Tavrin");
  EXPECT_EQ(fake.calls[0].summary, "Asked!");
  EXPECT_EQ(fake.calls[0].body, "body one");
  EXPECT_EQ(fake.calls[0].urgency, std::nullopt);
  EXPECT_EQ(fake.calls[0].expire, -1);
  EXPECT_EQ(fake.calls[1].urgency, std::uint8_t{2});
}

// With no service at all, notify must just return. With a fake built with false, notify must still
// come back within kNotifyTimeout plus 5 s of slack, and the fake must have recorded the call it
// was sent.
TEST_F(SessionTest, NotifyGivesUpOnAHangingServiceAndIsSilentWithoutOne) {
  notify("nobody", "listens", false);  // no service: returns, nothing thrown
  FakeNotifications fake(false);
  auto t0 = std::chrono::steady_clock::now();
  notify("Asked!", "never answered", false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kNotifyTimeout + 5s);
  std::lock_guard lk(fake.mu);
  EXPECT_EQ(fake.calls.size(), 1u);
}

// Stands in for the watcher: it records the name passed to each RegisterStatusNotifierItem call,
// and its IsStatusNotifierHostRegistered property always reads true.
class FakeWatcher {
 public:
  FakeWatcher() : svc_("org.kde.StatusNotifierWatcher") {
    obj_ = sdbus::createObject(svc_.conn(), "/StatusNotifierWatcher");
    obj_->registerMethod("RegisterStatusNotifierItem")
        .onInterface("org.kde.StatusNotifierWatcher")
        .implementedAs([this](const std::string& s) {
          // items is shared with wait_items, so both take mu.
          std::lock_guard lk(mu);
          items.push_back(s);
        });
    obj_->registerProperty("IsStatusNotifierHostRegistered")
        .onInterface("org.kde.StatusNotifierWatcher")
        .withGetter([] { return true; });
    obj_->finishRegistration();
    svc_.serve();
  }
  // Polls up to 500 times, 10 ms apart (about 5 s), and returns as soon as n names are recorded.
  // After that it returns whatever arrived, so a failed EXPECT shows the real list.
  std::vector<std::string> wait_items(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (items.size() >= n) return items;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    return items;
  }
  std::mutex mu;
  std::vector<std::string> items;

 private:
  Service svc_;
  std::unique_ptr<sdbus::IObject> obj_;
};

TEST_F(SessionTest, TheWatcherGetsTheRegistrationAndAgainAfterItRestarts) {
  std::string error;
  auto v = std::optional<ipc::dto::TimeLeftView>{};
  std::unique_ptr<sni::TrayItem> item;
  {
    // before lives only in this block, so the first watcher is destroyed before the second one
    // exists.
    FakeWatcher before;
    // v is empty, so the item starts from the no-data view; both callbacks do nothing.
    item = sni::TrayItem::start(model::view_for(v), menu::menu_rows(v), {[](model::TrayAsk) {}, [](auto) {}}, error);
    ASSERT_TRUE(item) << error;
    EXPECT_EQ(before.wait_items(1), std::vector<std::string>{item->bus_name()});
  }
  FakeWatcher after;  // a watcher that starts after the item
  // The same name must reach a watcher that appears after the item started.
  EXPECT_EQ(after.wait_items(1), std::vector<std::string>{item->bus_name()});
  // For pid 4242, for example, the name must begin "org.kde.StatusNotifierItem-4242-".
  EXPECT_TRUE(item->bus_name().starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));
}

}  // namespace
}  // namespace tavrin::tray
