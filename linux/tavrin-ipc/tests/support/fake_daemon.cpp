/*
 * Test-side handle on a separately spawned fake daemon process. start runs the program and blocks
 * until the daemon answers Ping on its control interface. Every other method is one blocking call
 * on that interface: it sets a reply, error or delay for a daemon method, reads back what was
 * submitted, or makes the daemon emit a signal. The handle owns the child process, a bus
 * connection and a proxy. stop drops all three, and start calls stop first, so start also restarts
 * the daemon.
 */
#include "fake_daemon.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace tavrin::ipc::testing {

namespace {
// The control interface, separate from the one the client under test calls.
constexpr const char* kFakeInterface = "org.quorvel.TavrinFake1";
}

FakeDaemon::FakeDaemon() { start(); }

FakeDaemon::~FakeDaemon() { stop(); }

void FakeDaemon::start() {
  // Drops any earlier daemon and connection first, so a restart never runs two children at once.
  stop();
  sys::process::Command cmd;
  cmd.program = TAVRIN_FAKE_DAEMON;
  cmd.out = sys::process::Stdio::Null;
  cmd.err = sys::process::Stdio::Inherit;
  auto child = sys::process::RealProcessRunner().spawn(cmd);
  if (!child) throw std::runtime_error("tavrin-fake-daemon: " + child.error().to_string());
  child_ = OwnedChild(std::move(*child));
  // A connection of the test's own, used only from this thread with
  // blocking calls (sdbus-c++'s loop thread is never started).
  conn_ = sdbus::createSystemBusConnection();
  // Control calls go to an object path of their own under the daemon's bus name.
  proxy_ = sdbus::createProxy(*conn_, "org.quorvel.tavrind", "/org/quorvel/tavrind/fake");
  // The daemon has up to 20 seconds in all to register, and each Ping waits at most 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    try {
      proxy_->callMethod("Ping").onInterface(kFakeInterface).withTimeout(std::chrono::seconds(5));
      return;
    } catch (const sdbus::Error&) {
      // A child that has exited will never answer, so the wait gives up at once instead of running
      // to the deadline.
      if (child_->try_wait() == sys::process::Child::State::Exited || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("tavrin-fake-daemon did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void FakeDaemon::stop() {
  // The proxy was made on the connection, so it is released before it, and the child goes last.
  proxy_.reset();
  conn_.reset();
  child_.reset();
}

sdbus::IProxy& FakeDaemon::control() {
  // After stop, every control call throws instead of touching an empty proxy.
  if (!proxy_) throw std::runtime_error("tavrin-fake-daemon is not running");
  return *proxy_;
}

void FakeDaemon::set_reply(const std::string& method, const std::string& text) {
  control().callMethod("SetReply").onInterface(kFakeInterface).withArguments(method, text);
}

void FakeDaemon::set_error(const std::string& method, const std::string& name, const std::string& message) {
  control().callMethod("SetError").onInterface(kFakeInterface).withArguments(method, name, message);
}

void FakeDaemon::set_delay(const std::string& method, std::uint32_t millis) {
  control().callMethod("SetDelay").onInterface(kFakeInterface).withArguments(method, millis);
}

std::vector<std::pair<std::string, std::string>> FakeDaemon::submitted() {
  std::vector<sdbus::Struct<std::string, std::string>> got;
  // The reply is an array of two-string structs, turned into pairs in the order the daemon
  // returned them.
  control().callMethod("Submitted").onInterface(kFakeInterface).storeResultsTo(got);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& s : got) out.emplace_back(std::get<0>(s), std::get<1>(s));
  return out;
}

void FakeDaemon::emit_request_updated(const std::string& id, const std::string& status_json) {
  control().callMethod("EmitRequestUpdated").onInterface(kFakeInterface).withArguments(id, status_json);
}

void FakeDaemon::emit_time_left_changed(const std::string& json) {
  control().callMethod("EmitTimeLeftChanged").onInterface(kFakeInterface).withArguments(json);
}

void FakeDaemon::emit_lock_state_changed(bool locked, const std::string& reason_json) {
  control().callMethod("EmitLockStateChanged").onInterface(kFakeInterface).withArguments(locked, reason_json);
}

}  // namespace tavrin::ipc::testing
