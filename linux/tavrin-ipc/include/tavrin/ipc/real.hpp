#pragma once
// The daemon client over the system bus (sdbus-c++).
//
// The bus connection is served by a poll loop of the client's own on one
// thread; sdbus-c++'s loop thread is never started, because it ends the
// process when the bus goes away. When the bus connection is lost the loop
// ends quietly: calls then fail with DaemonUnavailable and no more events
// arrive. Every access to the connection is made under one mutex; replies
// and signals are handled on the loop thread while it holds that mutex, so
// handlers only complete a waiting call or send on the event channel.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/ipc/client.hpp"

namespace sdbus {
class Error;
}

namespace tavrin::ipc::real {

using client::EventReceiver;
using client::EventSender;
using error::IpcError;

inline constexpr std::string_view kBusName = "org.quorvel.tavrind";
inline constexpr std::string_view kObjectPath = "/org/quorvel/tavrind";
inline constexpr std::string_view kInterface = "org.quorvel.Tavrin1";

// The client side of the daemon's object: its connection, the proxy (no
// property cache: making it sends nothing), the three signal subscriptions
// and the loop that serves them. Shared between the client's calls.
class Tavrin1Proxy;

class RealTavrindClient final : public client::TavrindClient {
 public:
  // Unconnected: every call fails at once with DaemonUnavailable and no
  // event ever arrives.
  RealTavrindClient();
  RealTavrindClient(RealTavrindClient&& o) noexcept;
  // Stops the loop; receivers then see the channel closed.
  ~RealTavrindClient() override;

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts
  // listening to the daemon's three signals, each subscription set up on its
  // own and bound to the sender "org.quorvel.tavrind", so it follows that
  // name across daemon restarts and ignores other connections. Succeeds
  // whenever the bus can be reached, running daemon or not.
  static std::expected<RealTavrindClient, IpcError> connect();

  std::expected<std::string, IpcError> submit_request(dto::Op op, std::string params_json) const override;
  EventReceiver subscribe() const override;
  std::expected<dto::TimeLeftView, IpcError> time_left() const override;

  bool connected() const { return proxy_ != nullptr; }

 private:
  EventSender sender_;
  std::shared_ptr<Tavrin1Proxy> proxy_;
};

// An error reply whose name ends in ".NotFound" is NotFound; the daemon's
// own refusals (the standard "Failed" and "InvalidArgs" errors with a
// sentence) are Refused with that sentence, made one plain line of at most
// kMaxRefusalBytes; every other failure (any other name; no sentence; no or
// lost connection; a reply of other types) is DaemonUnavailable.
IpcError ipc_err(const sdbus::Error& e);
IpcError ipc_err_reply(std::string_view error_name, std::string_view message);
// ipc_err_reply without a sentence.
IpcError ipc_err_name(std::string_view error_name);

inline constexpr std::size_t kMaxRefusalBytes = 400;

}  // namespace tavrin::ipc::real
