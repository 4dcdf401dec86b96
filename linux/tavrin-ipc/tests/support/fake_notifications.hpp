#pragma once
// A stand-in for the desktop's notification service on a private session
// bus (a PrivateBus of kind Session first), shared by the trays' tests: it
// records every Notify call and answers it, or hangs.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace tavrin::ipc::testing {

// A service on its own session-bus connection, served by a thread of the
// test's own.
class Service {
 public:
  explicit Service(const std::string& name) : conn_(sdbus::createSessionBusConnection(name)) {}
  ~Service() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  sdbus::IConnection& conn() { return *conn_; }
  void serve() {
    thread_ = std::thread([this] {
      while (!stop_) {
        try {
          while (conn_->processPendingRequest()) {
          }
          pollfd p{conn_->getEventLoopPollData().fd, POLLIN, 0};
          ::poll(&p, 1, 20);
        } catch (...) {
          return;
        }
      }
    });
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Call {
  std::string app, summary, body;
  std::optional<std::uint8_t> urgency;
  std::int32_t expire = 0;
  std::string note;  // what `on_call` returned when the call came in
};

class FakeNotifications {
 public:
  // `on_call` runs on the service's thread as each call arrives, before it
  // is answered; its text is kept with the call.
  explicit FakeNotifications(bool answer, std::function<std::string()> on_call = {})
      : svc_("org.freedesktop.Notifications") {
    obj_ = sdbus::createObject(svc_.conn(), "/org/freedesktop/Notifications");
    obj_->registerMethod("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                         [this, answer, on_call](sdbus::MethodCall call) {
                           std::string app, icon, summary, body;
                           std::uint32_t replaces;
                           std::vector<std::string> actions;
                           std::map<std::string, sdbus::Variant> hints;
                           std::int32_t expire;
                           call >> app >> replaces >> icon >> summary >> body >> actions >> hints >> expire;
                           Call c{app, summary, body, std::nullopt, expire, on_call ? on_call() : ""};
                           if (hints.count("urgency")) c.urgency = hints.at("urgency").get<std::uint8_t>();
                           {
                             std::lock_guard lk(mu);
                             calls.push_back(c);
                           }
                           if (!answer) return;  // a hanging service
                           auto reply = call.createReply();
                           reply << std::uint32_t{1};
                           reply.send();
                         });
    obj_->finishRegistration();
    svc_.serve();
  }
  std::vector<Call> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;

 private:
  Service svc_;
  std::unique_ptr<sdbus::IObject> obj_;
};

}  // namespace tavrin::ipc::testing
