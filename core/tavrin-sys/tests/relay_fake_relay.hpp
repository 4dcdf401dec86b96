#pragma once
// A scriptable, misbehaving TLS WebSocket relay on 127.0.0.1 (port 0),
// run in-process. Every connection runs the script on a thread of its own
// after the TLS and WebSocket handshakes; the relay records the text
// frames it receives and the server name each client asked for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay_test_ca.hpp"
#include "tavrin/sys/relay.hpp"

namespace tavrin::sys::relay::testing {

class FakeRelay;

class RelayConn {
 public:
  // The next text frame from the client (recorded), skipping binary ones;
  // none once the client closed or the connection failed.
  std::optional<std::string> read_text();
  // Reads and records until the client closes.
  void drain();
  // Both false once the frame could not be written: the client is gone.
  bool send_text(std::string_view text);
  bool send_binary(std::string_view data);
  // `text` as one message in frames of `piece` bytes each; with `piece` 0,
  // as one frame that does not end the message and then empty continuation
  // frames until the client is gone, so the message never ends.
  bool send_text_in_pieces(std::string_view text, std::size_t piece);
  // `text` as one frame that does not end the message, then `empty` empty
  // continuation frames, then an empty one that ends it.
  bool send_text_then_empty_frames(std::string_view text, std::size_t empty);
  // Each text as a frame of its own, all of them in one write to TLS, so
  // that a record holds many.
  bool send_texts_in_one_write(const std::vector<std::string>& texts);
  // Blocks until the relay is stopped, never reading.
  void hold();

  struct Impl;
  explicit RelayConn(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

class FakeRelay {
 public:
  enum class Mode {
    WebSocket,  // handshakes, then the script
    SilentTcp,  // accepts the TCP connection and never speaks TLS
  };
  using Script = std::function<void(RelayConn&)>;

  // `tls_delay`: how long each connection waits before its TLS handshake.
  FakeRelay(const TestCert& leaf, Script script, Mode mode = Mode::WebSocket,
            std::chrono::milliseconds tls_delay = std::chrono::milliseconds(0));
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view host = "localhost") const;
  // Waits (at most 10 s) until no connection is open, then returns the
  // recorded text frames of all connections in arrival order.
  std::vector<std::string> frames();
  // The server names that clients sent ("" for none), one per TLS handshake.
  std::vector<std::string> server_names();
  int handshakes();
  // Ends every connection and the listener.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A TCP proxy on 127.0.0.1 in front of a relay that hands the relay's bytes
// on `segment` at a time, each in a TCP segment of its own, as fast as the
// client takes them; the client's bytes go on as they come. One connection
// at a time.
class SegmentingProxy {
 public:
  SegmentingProxy(std::uint16_t upstream, std::size_t segment);
  ~SegmentingProxy();
  SegmentingProxy(const SegmentingProxy&) = delete;
  SegmentingProxy& operator=(const SegmentingProxy&) = delete;
  std::string url(std::string_view host = "localhost") const;

 private:
  void serve(int client);
  std::uint16_t upstream_;
  std::size_t segment_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavrin::sys::relay::testing

namespace tavrin::sys::relay {
// Readable test failures.
inline void PrintTo(const PublishOutcome& o, std::ostream* os) {
  *os << (o.is_sent() ? "Sent" : "Failed(\"" + o.reason + "\")");
}
}  // namespace tavrin::sys::relay
