// The relay client over Boost.Beast and OpenSSL.
//
// Every exchange with a relay runs on its own io_context on the calling
// thread; each asynchronous step is run until it completes or its deadline
// passes. An exchange has one deadline for its connection and one for the
// whole of it, whatever the relay does step by step. When a deadline passes
// in connecting or sending, the socket is closed and the exchange ends;
// when it passes while reading, the pending read is left as it is so that
// the CLOSE and the close frame can still be sent, within a short allowance
// of their own.

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "relay_roots.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrin::sys::relay::real {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace threads = primitives::threads;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- trust

TrustSet TrustSet::built_in() {
  TrustSet t;
  t.pems_.reserve(detail::kBuiltInRootCount);
  for (std::size_t i = 0; i < detail::kBuiltInRootCount; ++i) t.pems_.emplace_back(detail::kBuiltInRoots[i]);
  return t;
}

TrustSet TrustSet::from_pem(std::vector<std::string> pems) {
  TrustSet t;
  t.pems_ = std::move(pems);
  return t;
}

struct RealRelayTransport::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

// Adds every certificate of one PEM text to the store; returns how many.
int add_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a repeated certificate is harmless
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

}  // namespace

// ---------------------------------------------------------------- resolving

struct NameResolver::State {
  Lookup lookup;
  std::mutex m;
  std::condition_variable cv;
  struct Flight {
    bool done = false;
    std::expected<Addresses, std::string> result;
  };
  std::map<std::string, std::shared_ptr<Flight>> in_flight;
};

std::expected<NameResolver::Addresses, std::string> NameResolver::system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  Addresses out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(std::string("failed to lookup address information: no address"));
  return out;
}

NameResolver& NameResolver::shared() {
  static auto* r = new NameResolver();  // outlives look-ups still running at exit
  return *r;
}

NameResolver::NameResolver(Lookup lookup) : state_(std::make_shared<State>()) { state_->lookup = std::move(lookup); }

NameResolver::~NameResolver() = default;

std::optional<std::expected<NameResolver::Addresses, std::string>> NameResolver::resolve(
    const std::string& host, Clock::time_point deadline) {
  std::unique_lock lock(state_->m);
  auto& slot = state_->in_flight[host];
  std::shared_ptr<State::Flight> flight = slot;
  if (!flight) {
    flight = slot = std::make_shared<State::Flight>();
    // Without a thread the relay fails this poll, as a failed look-up would.
    if (!threads::start_detached("relay name look-up", [st = state_, flight, host] {
          auto result = st->lookup(host);
          std::lock_guard g(st->m);
          flight->result = std::move(result);
          flight->done = true;
          auto it = st->in_flight.find(host);
          if (it != st->in_flight.end() && it->second == flight) st->in_flight.erase(it);
          st->cv.notify_all();
        })) {
      state_->in_flight.erase(host);
      return std::expected<Addresses, std::string>(
          std::unexpected(std::string("failed to lookup address information: no thread to look it up")));
    }
  }
  if (!state_->cv.wait_until(lock, deadline, [&] { return flight->done; })) return std::nullopt;
  return flight->result;
}

namespace {

// ---------------------------------------------------------------- one exchange

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The TLS records read from the relay and their bytes on the wire, as
// OpenSSL decodes them: empty ones, and those that hold no application
// data, included. Below the WebSocket layer, which may read any number of
// frames for one message without handing anything over.
struct WireMeter {
  std::size_t bytes = 0;
  std::size_t records = 0;
  // The handlers run for the connection: each read from the socket is one.
  std::size_t reads = 0;

  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 5) return;
    const auto* h = static_cast<const unsigned char*>(buf);
    auto* m = static_cast<WireMeter*>(arg);
    m->bytes += 5 + ((std::size_t{h[3]} << 8) | h[4]);
    ++m->records;
  }
};

struct Conn {
  net::io_context ioc;
  Ws ws;
  beast::flat_buffer buf;
  // The one read that may still be pending when its deadline passed.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  WireMeter wire;
  // The meter where the message being read began.
  WireMeter mark;
  WireExcess account;

  explicit Conn(ssl::context& ctx) : ws(ioc, ctx) {
    SSL* s = ws.next_layer().native_handle();
    SSL_set_msg_callback(s, &WireMeter::on_message);
    SSL_set_msg_callback_arg(s, &wire);
  }
  ~Conn() { abort(); }

  // The messages begin here: what the handshakes read is not theirs.
  void start_counting() {
    mark = wire;
    account = WireExcess{};
  }
  // What is owed for reading the message so far, `payload` bytes of it.
  std::size_t excess(std::size_t payload) const {
    return account.owed(wire.bytes - mark.bytes, wire.records - mark.records, wire.reads - mark.reads, payload);
  }
  // The same for a message read whole, paid; the next one begins here.
  std::size_t read_whole(std::size_t payload) {
    const std::size_t out =
        account.settle(wire.bytes - mark.bytes, wire.records - mark.records, wire.reads - mark.reads, payload);
    mark = wire;
    return out;
  }

  tcp::socket& raw() { return beast::get_lowest_layer(ws).socket(); }

  // Closes the socket; every pending operation then completes (aborted)
  // and is drained here, so that no handler outlives the exchange.
  void abort() {
    beast::error_code ignored;
    raw().close(ignored);
    ioc.restart();
    ioc.run();
  }

  // Runs handlers until `done` is set or the deadline passes, or, with
  // `go_on`, until it gives false, asked after each handler: one handler
  // reads at most a buffer's fill of the relay's bytes.
  bool run_until(Clock::time_point deadline, const bool& done, const std::function<bool()>& go_on = {}) {
    ioc.restart();
    while (!done && Clock::now() < deadline) {
      if (ioc.run_one_until(deadline) == 0) break;
      ++wire.reads;
      if (!done && go_on && !go_on()) return false;
    }
    return done;
  }

  // Starts a read unless one is still pending from before.
  void start_read() {
    if (read_pending) return;
    buf.consume(buf.size());
    read_pending = true;
    read_done = false;
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      read_ec = ec;
      read_pending = false;
      read_done = true;
    });
  }

  // Sends one text message within the deadline. nullopt = timed out (the
  // connection is then dropped).
  // `go_on` as run_until's: a read may still be pending.
  std::optional<beast::error_code> write_text(const std::string& text, Clock::time_point deadline,
                                              const std::function<bool()>& go_on = {}) {
    bool done = false;
    beast::error_code ec;
    ws.text(true);
    ws.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(deadline, done, go_on)) {
      abort();
      return std::nullopt;
    }
    return ec;
  }

  // The close frame without a code, then the peer's; within the deadline
  // and `go_on`.
  void close(Clock::time_point deadline, const std::function<bool()>& go_on) {
    bool done = false;
    ws.async_close(websocket::close_code::none, [&](beast::error_code) { done = true; });
    if (!run_until(deadline, done, go_on)) abort();
  }
};

std::string error_text(Conn& c, const beast::error_code& ec) {
  if (ec.category() == net::error::get_ssl_category()) {
    long v = SSL_get_verify_result(c.ws.next_layer().native_handle());
    if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
  }
  return ec.message();
}

struct ConnectResult {
  bool ok = false;
  bool timed_out = false;
  std::string error;
};

// Resolve, TCP, TLS and WebSocket handshakes, all under one deadline.
ConnectResult connect(Conn& c, NameResolver& resolver, std::string_view url_text, Clock::time_point deadline) {
  ConnectResult out;
  auto url = parse_relay_url(url_text);
  if (!url) {
    out.error = url.error();
    return out;
  }

  std::vector<tcp::endpoint> endpoints;
  if (url->host_is_ip) {
    beast::error_code ec;
    auto addr = net::ip::make_address(url->host, ec);
    if (ec) {
      out.error = "bad IP address: " + ec.message();
      return out;
    }
    endpoints.emplace_back(addr, url->port);
  } else {
    auto found = resolver.resolve(url->host, deadline);
    if (!found) {
      out.timed_out = true;
      return out;
    }
    if (!*found) {
      out.error = found->error();
      return out;
    }
    for (const auto& a : **found) {
      beast::error_code ec;
      auto addr = net::ip::make_address(a, ec);
      if (!ec) endpoints.emplace_back(addr, url->port);
    }
    if (endpoints.empty()) {
      out.error = "failed to lookup address information: no address";
      return out;
    }
  }

  auto step = [&](auto start) -> bool {
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    if (!c.run_until(deadline, done)) {
      c.abort();
      out.timed_out = true;
      return false;
    }
    if (ec) {
      out.error = error_text(c, ec);
      return false;
    }
    return true;
  };

  if (!step([&](auto h) { beast::get_lowest_layer(c.ws).async_connect(endpoints, h); })) return out;
  beast::error_code ignored;
  c.raw().set_option(tcp::no_delay(true), ignored);  // small frames go out at once

  SSL* ssl = c.ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = url->host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), url->host.size()) == 1;
  if (!named) {
    out.error = "cannot check the certificate against host " + url->host;
    return out;
  }
  if (!url->host_is_ip && SSL_set_tlsext_host_name(ssl, url->host.c_str()) != 1) {
    out.error = "cannot set the server name " + url->host;
    return out;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

  if (!step([&](auto h) { c.ws.next_layer().async_handshake(ssl::stream_base::client, h); })) return out;

  c.ws.read_message_max(kMaxMessageBytes);
  if (!step([&](auto h) { c.ws.async_handshake(url->host_header, url->target, h); })) return out;
  out.ok = true;
  return out;
}

// The deadlines of one exchange, taken when it begins.
struct Deadlines {
  Clock::time_point connect;
  Clock::time_point exchange;
};
Deadlines deadlines(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  return {now + timeout, now + 2 * timeout};
}

std::chrono::milliseconds close_allowance(std::chrono::milliseconds timeout) {
  return std::min(kCloseAllowance, timeout);
}

// Reads the relay's messages until `settles` takes one as the reply the
// exchange waits for, the deadline passes or the connection fails; every
// other frame, binary ones included, counts on `idle` together with what
// reading it cost below the messages. Gives whether those frames ran out
// `idle` (junk): such a relay gets no orderly close, which would read what
// it sends meanwhile.
bool await_reply(Conn& c, Clock::time_point deadline, IdleFrames& idle,
                 const std::function<bool(std::string_view)>& settles) {
  bool junk = false;
  const auto reading = [&] {
    junk = !idle.room(c.excess(c.buf.size()));
    return !junk;
  };
  c.start_counting();
  while (true) {
    c.start_read();
    if (!c.run_until(deadline, c.read_done, reading)) break;
    const std::size_t excess = c.read_whole(c.buf.size());
    if (c.read_ec) break;
    const auto frame = c.buf.cdata();
    if (c.ws.got_text() && settles(std::string_view(static_cast<const char*>(frame.data()), frame.size()))) break;
    if (!idle.take(frame.size(), excess)) return true;
  }
  return junk;
}

}  // namespace

// ---------------------------------------------------------------- transport

RealRelayTransport::RealRelayTransport(std::vector<std::string> relays, std::chrono::milliseconds timeout,
                                       TrustSet trust, NameResolver& resolver)
    : relays_(std::move(relays)), timeout_(timeout), tls_(std::make_unique<Tls>()), resolver_(&resolver) {
  SSL_CTX* ctx = tls_->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  tls_->ctx.set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : trust.pems())
    if (add_pem(store, pem) == 0) throw std::invalid_argument("trust set: a PEM text holds no certificate");
}

RealRelayTransport::~RealRelayTransport() = default;

std::vector<NostrEvent> RealRelayTransport::query_one(std::string_view url, const Filter& filter) const {
  return bare_events(query_one(url, filter, PageOptions{}).events);
}

Page RealRelayTransport::query_one(std::string_view url, const Filter& filter, const PageOptions& options) const {
  Page page;
  AnswerReader answer(filter, options.known, options.max_frame_marks, &options.stream, &options.passed,
                      options.idle);
  // Whether the answer ended by what was read (the relay's EOSE, failures,
  // or as much as the caller takes): else the connection failed or closed
  // before it, and the relay may hold more than it sent, as at a deadline.
  bool ended = false;
  // A deadline that passed sets `timed_out` before `finish`; an answer cut
  // otherwise was cut by the relay or the line.
  const auto finish = [&] {
    page.closed = !page.timed_out && !answer.idle_spent() && !(ended || answer.forging());
    page.timed_out = page.timed_out || answer.idle_spent() || !(ended || answer.forging());
    page.forging = answer.forging();
    page.forged = answer.forged();
    page.refused = answer.refused();
    page.refused_frames = answer.refused_frames();
    page.events = std::move(answer).events();
    return std::move(page);
  };
  try {
    Deadlines d = deadlines(timeout_);
    if (options.deadline) {
      d.connect = std::min(d.connect, *options.deadline);
      d.exchange = std::min(d.exchange, *options.deadline);
    }
    Conn c(tls_->ctx);
    const auto conn = connect(c, *resolver_, url, d.connect);
    if (!conn.ok) {
      page.timed_out = conn.timed_out;
      return finish();
    }
    auto sent = c.write_text(req_message(kSubId, filter), d.exchange);
    if (!sent || *sent) {
      page.timed_out = !sent;
      return finish();
    }

    const auto deadline = std::min(Clock::now() + timeout_, d.exchange);
    // A message that takes records and frames without end ends the answer
    // as frames that give nothing do, long before its deadline.
    const auto reading = [&] { return answer.reading(c.excess(c.buf.size())); };
    c.start_counting();
    const std::size_t wire_start = c.wire.bytes;
    const auto meter = [&] { page.bytes = c.wire.bytes - wire_start; };
    while (true) {
      c.start_read();
      if (!c.run_until(deadline, c.read_done, reading)) {
        page.timed_out = !(answer.forging() || answer.idle_spent());  // else ended by the share
        break;
      }
      const std::size_t excess = c.read_whole(c.buf.size());
      if (c.read_ec) break;
      if (!c.ws.got_text()) {
        if (!answer.skip(c.buf.size(), excess)) break;
        continue;
      }
      const auto frame = c.buf.cdata();
      if (!answer.take(std::string_view(static_cast<const char*>(frame.data()), frame.size()), excess)) {
        ended = true;
        break;
      }
    }

    // A relay found sending forgeries or junk, or frames for nothing past
    // the caller's allowance, gets no orderly close: its close frame may
    // wait behind as much as it can send meanwhile, all of which the close
    // would read. Otherwise what it sends meanwhile is read and dropped
    // unseen, so the whole of it counts as excess, within what is left.
    meter();
    if (answer.forging() || answer.idle_spent()) return finish();
    const auto close_deadline = Clock::now() + close_allowance(timeout_);
    const auto closing = [&] { return answer.room(c.excess(0)); };
    if (c.write_text(close_message(kSubId), close_deadline, closing)) c.close(close_deadline, closing);
    answer.count(c.excess(0));
    meter();
  } catch (const std::exception&) {
    // Keep what was read; the connection is gone with `c`.
  }
  return finish();
}

PublishOutcome RealRelayTransport::publish_one(std::string_view url, const NostrEvent& event) const {
  if (!primitives::event_text_is_utf8(event.tags, event.content))
    return PublishOutcome::failed("send: event text is not valid UTF-8");
  try {
    const Deadlines d = deadlines(timeout_);
    Conn c(tls_->ctx);
    auto conn = connect(c, *resolver_, url, d.connect);
    if (conn.timed_out) return PublishOutcome::failed("connect timeout");
    if (!conn.ok) return PublishOutcome::failed("connect: " + conn.error);
    auto sent = c.write_text(event_message(event), d.exchange);
    if (!sent) return PublishOutcome::failed("send timeout");
    if (*sent) return PublishOutcome::failed("send: " + sent->message());

    const std::string id = event.id.to_hex();
    bool rejected = false;
    IdleFrames idle;
    const bool junk = await_reply(c, std::min(Clock::now() + timeout_, d.exchange), idle, [&](std::string_view text) {
      if (!may_be(text, "OK", id)) return false;
      // Only the relay's "OK" is wanted here, a message of a few marks.
      auto msg = parse_relay_message(text, {}, kSmallFrameMarks);
      const auto* ok = msg.get<RelayMessage::Ok>();
      if (!ok || ok->event_id != id) return false;
      rejected = !ok->accepted;
      return true;
    });
    if (!junk) c.close(Clock::now() + close_allowance(timeout_), [&] { return idle.room(c.excess(0)); });
    return rejected ? PublishOutcome::failed("rejected by relay") : PublishOutcome::sent();
  } catch (const std::exception& e) {
    return PublishOutcome::failed(std::string("connect: ") + e.what());
  }
}

std::expected<std::optional<std::uint64_t>, RelayIoError> RealRelayTransport::count(const std::string& url,
                                                                                    const Filter& filter,
                                                                                    Clock::time_point deadline) {
  const std::optional<std::uint64_t> none;
  try {
    Deadlines d = deadlines(timeout_);
    d.connect = std::min(d.connect, deadline);
    d.exchange = std::min(d.exchange, deadline);
    Conn c(tls_->ctx);
    if (!connect(c, *resolver_, url, d.connect).ok) return none;
    auto sent = c.write_text(count_message(kSubId, filter), d.exchange);
    if (!sent || *sent) return none;
    std::optional<std::uint64_t> out;
    IdleFrames idle;
    const bool junk = await_reply(c, std::min(Clock::now() + timeout_, d.exchange), idle, [&](std::string_view text) {
      const auto reply = read_count_reply(text, kSubId);
      if (reply.kind == CountReply::Kind::Count) out = reply.count;
      return reply.kind != CountReply::Kind::Unrelated;
    });
    // A COUNT is answered once and needs no CLOSE.
    if (!junk) c.close(Clock::now() + close_allowance(timeout_), [&] { return idle.room(c.excess(0)); });
    return out;
  } catch (const std::exception&) {
    return none;
  }
}

std::expected<std::vector<NostrEvent>, RelayIoError> RealRelayTransport::query(const Filter& filter) {
  std::vector<NostrEvent> out;
  std::set<primitives::EventId> seen;
  for (const auto& url : relays_) {
    for (auto& e : query_one(url, filter))
      if (seen.insert(e.id).second) out.push_back(std::move(e));
  }
  if (filter.limit && out.size() > *filter.limit) out.resize(static_cast<std::size_t>(*filter.limit));
  return out;
}

std::expected<Page, RelayIoError> RealRelayTransport::query_page(const std::string& url, const Filter& filter,
                                                                 const PageOptions& options) {
  return query_one(url, filter, options);
}

std::vector<std::pair<std::string, PublishOutcome>> RealRelayTransport::publish(const NostrEvent& event) {
  std::vector<std::pair<std::string, PublishOutcome>> out;
  out.reserve(relays_.size());
  for (const auto& url : relays_) out.emplace_back(url, publish_one(url, event));
  return out;
}

}  // namespace tavrin::sys::relay::real
