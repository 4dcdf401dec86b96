#pragma once
// Drives tavrin-fake-daemon from a test: starts and stops it by pid and sets
// its script through its control object. Needs a PrivateBus first.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "owned_child.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace tavrin::ipc::testing {

class FakeDaemon {
 public:
  // Starts the program and waits until it owns its name; throws on failure.
  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void start();
  void stop();

  // method: "TimeLeft" or "SubmitRequest".
  void set_reply(const std::string& method, const std::string& text);
  void set_error(const std::string& method, const std::string& name, const std::string& message);
  void set_delay(const std::string& method, std::uint32_t millis);
  std::vector<std::pair<std::string, std::string>> submitted();

  void emit_request_updated(const std::string& id, const std::string& status_json);
  void emit_time_left_changed(const std::string& json);
  void emit_lock_state_changed(bool locked, const std::string& reason_json);

 private:
  sdbus::IProxy& control();

  OwnedChild child_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace tavrin::ipc::testing
