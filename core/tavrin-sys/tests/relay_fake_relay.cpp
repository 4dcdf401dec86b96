/*
 * Runs a scripted TLS WebSocket relay for tests, and a TCP proxy that hands a server's bytes on in
 * small pieces. FakeRelay listens on a loopback port chosen by the system. An acceptor thread
 * starts one thread per connection, which waits out an optional delay, does the TLS handshake,
 * records the SNI name, accepts the WebSocket and runs the caller's Script on a RelayConn; in
 * SilentTcp mode it only holds the socket. All threads share State under one mutex, and stop()
 * sets stopping, shuts the sockets down, wakes waiters and joins every thread. SegmentingProxy
 * serves one client at a time on its own thread.
 */
#include "relay_fake_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <set>

namespace tavrin::sys::relay::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct FakeRelay::State {
  Script script;
  Mode mode;
  std::chrono::milliseconds tls_delay{0};
  net::io_context ioc;  // owns the sockets; never run (all I/O is blocking)
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread acceptor_thread;

  std::mutex m;
  std::condition_variable cv;
  // Set only by stop(); hold() and the TLS delay wait on it through cv.
  bool stopping = false;
  // The number of sessions not yet finished; frames() waits for it to reach zero.
  int active = 0;
  // Raw descriptors of live sessions, so that stop() can shut them down and unblock their blocking
  // reads.
  std::set<int> open_fds;
  std::vector<std::thread> sessions;
  // Every text message read by any session, in the order it arrived.
  std::vector<std::string> frames;
  // One entry per successful TLS handshake, empty when the client sent no SNI name; handshakes()
  // counts these.
  std::vector<std::string> server_names;

  void record(std::string text) {
    std::lock_guard lock(m);
    frames.push_back(std::move(text));
  }
};

// Both pointers belong to the running session and are valid only while its script runs.
struct RelayConn::Impl {
  FakeRelay::State* state;
  websocket::stream<ssl::stream<tcp::socket>>* ws;
};

// Skips binary messages and records each text message before returning it. Any read error, a close
// included, gives nullopt.
std::optional<std::string> RelayConn::read_text() {
  while (true) {
    beast::flat_buffer buf;
    beast::error_code ec;
    impl_->ws->read(buf, ec);
    if (ec) return std::nullopt;
    if (!impl_->ws->got_text()) continue;
    auto text = beast::buffers_to_string(buf.data());
    impl_->state->record(text);
    return text;
  }
}

void RelayConn::drain() {
  while (read_text()) {
  }
}

bool RelayConn::send_text(std::string_view text) {
  beast::error_code ec;
  // The stream keeps the opcode between calls, so each send sets it again.
  impl_->ws->text(true);
  impl_->ws->write(net::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool RelayConn::send_binary(std::string_view data) {
  beast::error_code ec;
  impl_->ws->binary(true);
  impl_->ws->write(net::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool RelayConn::send_text_in_pieces(std::string_view text, std::size_t piece) {
  beast::error_code ec;
  auto& ws = *impl_->ws;
  ws.text(true);
  // With piece 0 the message never ends: one non-final frame, then empty continuations until a
  // write fails, so the result is always false.
  if (piece == 0) {
    ws.write_some(false, net::buffer(text.data(), text.size()), ec);
    while (!ec) ws.write_some(false, net::const_buffer(), ec);
    return false;
  }
  for (std::size_t at = 0; !ec && at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    // Only the last piece is final; 10 bytes in pieces of 4 go as frames of 4, 4 and 2. Empty text
    // writes nothing and returns true.
    ws.write_some(at + n == text.size(), net::buffer(text.data() + at, n), ec);
  }
  return !ec;
}

bool RelayConn::send_text_then_empty_frames(std::string_view text, std::size_t empty) {
  beast::error_code ec;
  auto& ws = *impl_->ws;
  ws.text(true);
  ws.write_some(false, net::buffer(text.data(), text.size()), ec);
  for (std::size_t i = 0; !ec && i < empty; ++i) ws.write_some(false, net::const_buffer(), ec);
  // The closing empty frame is final, which ends the message.
  if (!ec) ws.write_some(true, net::const_buffer(), ec);
  return !ec;
}

// Builds raw frames by hand and writes them into the TLS stream in one write, so several messages
// reach the client together.
bool RelayConn::send_texts_in_one_write(const std::vector<std::string>& texts) {
  std::string wire;
  for (const auto& t : texts) {
    wire += '\x81';  // a final text frame, unmasked as a server's are
    // Lengths below 126 fit in the second byte. Up to 65535 the marker 126 comes first, then 16
    // bits, so 300 gives 0x7e 0x01 0x2c. Larger lengths use 127 and 64 bits, each big-endian.
    if (t.size() < 126) {
      wire += static_cast<char>(t.size());
    } else if (t.size() <= 0xffff) {
      wire += '\x7e';
      wire += static_cast<char>(t.size() >> 8);
      wire += static_cast<char>(t.size() & 0xff);
    } else {
      wire += '\x7f';
      for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((t.size() >> shift) & 0xff);
    }
    wire += t;
  }
  beast::error_code ec;
  net::write(impl_->ws->next_layer(), net::buffer(wire), ec);
  return !ec;
}

// Blocks until stop() sets stopping.
void RelayConn::hold() {
  std::unique_lock lock(impl_->state->m);
  impl_->state->cv.wait(lock, [&] { return impl_->state->stopping; });
}

namespace {

void run_session(FakeRelay::State& st, tcp::socket sock) {
  // The number is taken before the socket moves into the stream, so it can be removed from
  // open_fds at the end.
  const int fd = sock.native_handle();
  auto ws = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(sock), st.ctx);
  try {
    if (st.mode == FakeRelay::Mode::SilentTcp) {
      RelayConn::Impl impl{&st, ws.get()};
      RelayConn(&impl).hold();
    } else {
      {
        std::unique_lock lock(st.m);
        // wait_for is true only if stop() came before the delay ran out; the throw then skips the
        // handshake.
        if (st.cv.wait_for(lock, st.tls_delay, [&] { return st.stopping; })) throw std::runtime_error("stopped");
      }
      beast::error_code ec;
      ws->next_layer().handshake(ssl::stream_base::server, ec);
      if (!ec) {
        const char* sni = SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(st.m);
          st.server_names.emplace_back(sni ? sni : "");
        }
        // Allows incoming messages up to 64 MiB.
        ws->read_message_max(std::size_t{64} << 20);
        ws->accept(ec);
        if (!ec) {
          RelayConn::Impl impl{&st, ws.get()};
          RelayConn conn(&impl);
          st.script(conn);
          ws->close(websocket::close_code::normal, ec);
        }
      }
    }
  } catch (...) {
  }
  std::lock_guard lock(st.m);
  st.open_fds.erase(fd);
  ws.reset();  // closes the socket while no one can shut its number down
  --st.active;
  // This wakes frames() and hold() waiters.
  st.cv.notify_all();
}

}  // namespace

FakeRelay::FakeRelay(const TestCert& leaf, Script script, Mode mode, std::chrono::milliseconds tls_delay)
    : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.script = std::move(script);
  st.mode = mode;
  st.tls_delay = tls_delay;
  // The relay presents the leaf's chain and key.
  st.ctx.use_certificate_chain(net::buffer(leaf.cert_pem));
  st.ctx.use_private_key(net::buffer(leaf.key_pem), ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A small receive window, so that a client writing to a relay that never
  // reads soon has to wait.
  st.acceptor.set_option(net::socket_base::receive_buffer_size(16 * 1024));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  port_ = st.acceptor.local_endpoint().port();
  // After each accept the lock is taken. Once stopping is set, the thread returns and drops the
  // new socket; on an error it tries again.
  st.acceptor_thread = std::thread([&st] {
    while (true) {
      tcp::socket sock(st.ioc);
      beast::error_code ec;
      st.acceptor.accept(sock, ec);
      std::lock_guard lock(st.m);
      if (st.stopping) return;
      if (ec) continue;
      // No delay, so small frames leave at once.
      sock.set_option(tcp::no_delay(true), ec);
      st.open_fds.insert(sock.native_handle());
      ++st.active;
      // Each session thread holds st by reference; State outlives them because stop() joins them
      // all.
      st.sessions.emplace_back([&st, s = std::move(sock)]() mutable { run_session(st, std::move(s)); });
    }
  });
}

FakeRelay::~FakeRelay() { stop(); }

void FakeRelay::stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.m);
    // A second call returns early, which makes stop() safe to call again from the destructor.
    if (st.stopping && !st.acceptor_thread.joinable()) return;
    st.stopping = true;
    for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
    st.cv.notify_all();
  }
  if (st.acceptor_thread.joinable()) {
    ::shutdown(st.acceptor.native_handle(), SHUT_RDWR);
    st.acceptor_thread.join();
  }
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(st.m);
    // Sessions are joined outside the lock, because each one takes it during its cleanup.
    sessions.swap(st.sessions);
  }
  for (auto& t : sessions) t.join();
  beast::error_code ec;
  st.acceptor.close(ec);
}

std::string FakeRelay::url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/";
}

std::vector<std::string> FakeRelay::frames() {
  auto& st = *state_;
  std::unique_lock lock(st.m);
  // Waits up to 10s for sessions to end, so frames from closing connections are included; after
  // that the frames so far are returned.
  st.cv.wait_for(lock, std::chrono::seconds(10), [&] { return st.active == 0; });
  return st.frames;
}

std::vector<std::string> FakeRelay::server_names() {
  std::lock_guard lock(state_->m);
  return state_->server_names;
}

int FakeRelay::handshakes() {
  std::lock_guard lock(state_->m);
  return static_cast<int>(state_->server_names.size());
}

SegmentingProxy::SegmentingProxy(std::uint16_t upstream, std::size_t segment)
    : upstream_(upstream), segment_(std::max<std::size_t>(segment, 1)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("proxy: no listener");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms poll lets the thread notice stopping_ between clients. serve runs on this
      // thread, so the next client waits until it returns.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve(client);
    }
  });
}

SegmentingProxy::~SegmentingProxy() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string SegmentingProxy::url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/";
}

// Client bytes go upstream whole as they arrive. The relay's bytes reach the client in sends of at
// most segment_ bytes: with a segment of 3, seven pending bytes go as 3, 3 and 1 over three
// passes.
void SegmentingProxy::serve(int client) {
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(upstream_);
  int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string pending;  // the relay's bytes from `at` on are not handed on yet
    std::size_t at = 0;
    bool up_open = true;
    char buf[1 << 16];
    while (!stopping_) {
      // Read no more of the relay while much is pending: it then waits.
      const bool room = up_open && pending.size() - at < (std::size_t{1} << 20);
      pollfd ps[2] = {{client, POLLIN, 0}, {up, static_cast<short>(room ? POLLIN : 0), 0}};
      // There is no wait while bytes are pending, so they keep flowing; when idle, the wait is 50
      // ms.
      if (::poll(ps, 2, at == pending.size() ? 50 : 0) < 0) break;
      if (ps[0].revents != 0) {
        const auto n = ::read(client, buf, sizeof buf);
        // EOF or an error from the client, or a short send, ends the connection.
        if (n <= 0 || ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (ps[1].revents != 0) {
        const auto n = ::read(up, buf, sizeof buf);
        // Upstream EOF stops reads, but the pending bytes still go out before the loop ends.
        if (n <= 0)
          up_open = false;
        else
          pending.append(buf, static_cast<std::size_t>(n));
      }
      if (at < pending.size()) {
        const std::size_t n = std::min(segment_, pending.size() - at);
        if (::send(client, pending.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        at += n;
        if (at == pending.size()) {
          // The buffer is emptied once everything has been sent, so it does not keep growing.
          pending.clear();
          at = 0;
        }
      } else if (!up_open) {
        break;
      }
    }
  }
  if (up >= 0) ::close(up);
  ::close(client);
}

}  // namespace tavrin::sys::relay::testing
