// tavrin-fake-daemon: a stand-in for tavrind on a private system bus, for
// tests only (never installed). It owns "org.quorvel.tavrind" and serves
// TimeLeft and SubmitRequest on "/org/quorvel/tavrind" from a script that
// tests set through a control object on the same name:
//
//   /org/quorvel/tavrind/fake, interface org.quorvel.TavrinFake1
//     Ping()
//     SetReply(s method, s text)            text of the next replies
//     SetError(s method, s name, s message) error replies; empty name: none
//     SetDelay(s method, u millis)          answer that much later
//     Submitted() -> a(ss)                  every SubmitRequest (op, params)
//     EmitRequestUpdated(s id, s status_json)
//     EmitTimeLeftChanged(s json)
//     EmitLockStateChanged(b locked, s reason_json)
//
// Single-threaded: one poll loop serves the bus and the delayed replies.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "die_with_parent.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "org.quorvel.Tavrin1";
constexpr const char* kFakeInterface = "org.quorvel.TavrinFake1";

// An empty error_name means a normal reply carrying `reply`. A non-empty one means an error reply,
// whatever `reply` holds.
struct Script {
  std::string reply;
  std::string error_name;
  std::string error_message;
  std::chrono::milliseconds delay{0};
};

// The script is copied when the call arrives, so SetReply or SetError afterwards does not change a
// reply that is already waiting.
struct Delayed {
  Clock::time_point at;
  sdbus::MethodCall call;
  Script script;
};

// The answers used until a test changes them. Setting a method under any other name adds an entry
// that no served method reads.
std::map<std::string, Script> scripts = {
    {"TimeLeft",
     {R"({"effective_seconds":600,"schedule_seconds":-1,"budget_seconds":600,"extension_seconds":0,"locked":false,"offline":false})",
      "", "", {}}},
    {"SubmitRequest", {std::string(64, 'a'), "", "", {}}},
};
// Every SubmitRequest in arrival order, never cleared, so Submitted() returns the whole history.
std::vector<sdbus::Struct<std::string, std::string>> submitted;
std::vector<Delayed> delayed;

void answer(const sdbus::MethodCall& call, const Script& s) {
  if (!s.error_name.empty()) {
    call.createErrorReply(sdbus::Error(s.error_name, s.error_message)).send();
    return;
  }
  auto reply = call.createReply();
  reply << s.reply;
  reply.send();
}

// operator[] inserts an empty default script for an unknown method. A positive delay queues the
// call for the main loop; otherwise it is answered at once.
void serve(const std::string& method, sdbus::MethodCall call) {
  const Script& s = scripts[method];
  if (s.delay.count() > 0) {
    delayed.push_back({Clock::now() + s.delay, std::move(call), s});
    return;
  }
  answer(call, s);
}

}  // namespace

int main() {
  tavrin::ipc::testing::die_with_parent();
  try {
    auto conn = sdbus::createSystemBusConnection("org.quorvel.tavrind");
    auto daemon = sdbus::createObject(*conn, "/org/quorvel/tavrind");
    auto fake = sdbus::createObject(*conn, "/org/quorvel/tavrind/fake");

    daemon->registerMethod(kInterface, "TimeLeft", "", "s", [](sdbus::MethodCall call) { serve("TimeLeft", call); });
    daemon->registerMethod(kInterface, "SubmitRequest", "ss", "s", [](sdbus::MethodCall call) {
      std::string op, params;
      call >> op >> params;
      // The arguments are recorded before answering, so calls that get an error or a delayed reply
      // are still listed.
      submitted.emplace_back(op, params);
      serve("SubmitRequest", call);
    });
    daemon->registerSignal(kInterface, "RequestUpdated", "ss");
    daemon->registerSignal(kInterface, "TimeLeftChanged", "s");
    daemon->registerSignal(kInterface, "LockStateChanged", "bs");
    daemon->finishRegistration();

    // Does nothing; a test can call it to learn that the control object is registered and
    // answering.
    fake->registerMethod("Ping").onInterface(kFakeInterface).implementedAs([] {});
    fake->registerMethod("SetReply").onInterface(kFakeInterface).implementedAs(
        [](const std::string& method, const std::string& text) { scripts[method].reply = text; });
    fake->registerMethod("SetError").onInterface(kFakeInterface).implementedAs(
        [](const std::string& method, const std::string& name, const std::string& message) {
          scripts[method].error_name = name;
          scripts[method].error_message = message;
        });
    fake->registerMethod("SetDelay").onInterface(kFakeInterface).implementedAs(
        [](const std::string& method, std::uint32_t ms) { scripts[method].delay = std::chrono::milliseconds(ms); });
    fake->registerMethod("Submitted").onInterface(kFakeInterface).implementedAs([] { return submitted; });
    fake->registerMethod("EmitRequestUpdated").onInterface(kFakeInterface).implementedAs(
        [&](const std::string& id, const std::string& status) {
          daemon->emitSignal("RequestUpdated").onInterface(kInterface).withArguments(id, status);
        });
    fake->registerMethod("EmitTimeLeftChanged").onInterface(kFakeInterface).implementedAs(
        [&](const std::string& text) {
          daemon->emitSignal("TimeLeftChanged").onInterface(kInterface).withArguments(text);
        });
    fake->registerMethod("EmitLockStateChanged").onInterface(kFakeInterface).implementedAs(
        [&](bool locked, const std::string& reason) {
          daemon->emitSignal("LockStateChanged").onInterface(kInterface).withArguments(locked, reason);
        });
    fake->finishRegistration();

    // Each turn drains queued bus requests, answers the delayed calls that are due, then sleeps
    // until the next event, the next due call or the bus's own timer.
    while (true) {
      while (conn->processPendingRequest()) {
      }
      int timeout = -1;
      const auto now = Clock::now();
      for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->at <= now) {
          answer(it->call, it->script);
          it = delayed.erase(it);
          // A zero wait makes the poll return at once, so the loop goes straight back to process
          // the bus after sending.
          timeout = 0;
        } else {
          // One extra millisecond covers the truncation. For example, 2.7 ms left gives 2 + 1 = 3,
          // so the poll does not wake just before the call is due.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->at - now).count() + 1;
          if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
          ++it;
        }
      }
      auto pd = conn->getEventLoopPollData();
      // When the connection has a timer pending, the wait is capped at 10 ms rather than derived
      // from timeout_usec.
      if (pd.timeout_usec != UINT64_MAX && (timeout < 0 || timeout > 10)) timeout = 10;
      pollfd fd{pd.fd, pd.events, 0};
      ::poll(&fd, 1, timeout);
    }
  } catch (const std::exception& e) {
    // Any failure, such as not getting the name, ends the program with status 1.
    std::fprintf(stderr, "tavrin-fake-daemon: %s\n", e.what());
    return 1;
  }
}
