/*
 * Implements the daemon client over sd-bus. A Tavrin1Proxy owns the system-bus connection, a wake
 * eventfd and one loop thread that polls both and dispatches replies and signals under mu_. A call
 * registers a PendingCall, queues the method asynchronously under mu_, wakes the loop so the
 * message goes out, then blocks until the reply handler or fail_pending completes it. connect
 * builds the proxy and starts the signal bridge, which turns the three signals into DTO events on
 * the client's EventSender. Once the loop ends, dead_ makes later calls fail at once, and error
 * replies are mapped to IpcError by ipc_err_reply.
 */
#include "tavrin/ipc/real.hpp"
#include "tavrin/ipc/bus_poll.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrin::ipc::real {

namespace {

// Calls get no reply deadline. A call ends only on its reply or when the loop ends.
constexpr std::uint64_t kNoTimeLimit = std::numeric_limits<std::uint64_t>::max();

IpcError unavailable() { return IpcError{IpcError::DaemonUnavailable, {}}; }

// One method call waiting for its reply.
struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<std::string, IpcError> result = std::unexpected(unavailable());

  void complete(std::expected<std::string, IpcError> r) {
    {
      std::lock_guard lk(mu);
      // The first completion wins. A later one, such as fail_pending reaching a call already
      // answered, is ignored.
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  std::expected<std::string, IpcError> wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return result;
  }
};

// For member "TimeLeftChanged" this gives
// type='signal',sender='org.quorvel.tavrind',path='/org/quorvel/tavrind',interface='org.quorvel.Tavrin1',member='TimeLeftChanged'.
std::string match_rule(std::string_view member) {
  return "type='signal',sender='" + std::string(kBusName) + "',path='" + std::string(kObjectPath) + "',interface='" +
         std::string(kInterface) + "',member='" + std::string(member) + "'";
}

}  // namespace

class Tavrin1Proxy {
 public:
  // Throws sdbus::Error when the bus cannot be reached.
  Tavrin1Proxy() : conn_(sdbus::createSystemBusConnection()) {
    // The eventfd sums writes into one counter, which a single read in the loop clears. Being
    // non-blocking, neither side can stall on it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Thrown as sdbus::Error so connect's catch treats it like any other bus failure.
    if (wake_fd_ < 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "eventfd failed");
    proxy_ = sdbus::createProxy(*conn_, std::string(kBusName), std::string(kObjectPath));
  }
  Tavrin1Proxy(const Tavrin1Proxy&) = delete;
  Tavrin1Proxy& operator=(const Tavrin1Proxy&) = delete;

  // Order matters. The stop flag plus a wake make poll return, so the join can finish. Only then
  // are the match slots dropped, waiting calls failed, and the proxy freed before the connection
  // it was made on. The eventfd closes last because the loop used it.
  ~Tavrin1Proxy() {
    stop_.store(true);
    wake();
    if (loop_.joinable()) loop_.join();
    std::lock_guard lk(mu_);
    slots_.clear();
    fail_pending();
    proxy_.reset();
    conn_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Before the loop runs: AddMatch is a call of its own on the connection.
  // False when no thread could be started for the loop.
  bool start_signal_bridge(const EventSender& sender) {
    // Each handler holds its own copy of sender, which counts as a sender. Receivers therefore see
    // Closed only after slots_ is cleared as well as the client's sender_.
    subscribe("RequestUpdated", [sender](sdbus::Message& m) {
      std::string id, status;
      m >> id >> status;
      if (auto v = dto::RequestStatusView::from_json(status)) sender.send(dto::RequestUpdated{std::move(*v)});
    });
    subscribe("TimeLeftChanged", [sender](sdbus::Message& m) {
      std::string text;
      m >> text;
      if (auto v = dto::TimeLeftView::from_json(text)) sender.send(dto::TimeLeftChanged{std::move(*v)});
    });
    subscribe("LockStateChanged", [sender](sdbus::Message& m) {
      bool locked = false;
      std::string reason;
      m >> locked >> reason;
      // The reason arrives as JSON text. Anything other than a JSON string gives no reason.
      sender.send(dto::LockStateChanged{locked, dto::lock_reason_from_json(reason)});
    });
    // Without the loop no reply or signal is ever read: a connection that
    // cannot start one is no connection.
    auto loop = primitives::threads::start("daemon connection", [this] { run_loop(); });
    // The subscriptions are already made. Returning false makes connect fail, and the proxy's
    // destructor removes them.
    if (!loop) return false;
    loop_ = std::move(*loop);
    return true;
  }

  std::expected<std::string, IpcError> call(std::string_view method, const std::vector<std::string>& args) {
    // Shared by this call, pending_ and the reply handler, so it lives until the last of them is
    // done.
    auto pending = std::make_shared<PendingCall>();
    {
      std::lock_guard lk(mu_);
      // After the loop has ended nothing would read a reply, so waiting would never end.
      if (dead_) return std::unexpected(unavailable());
      try {
        auto msg = proxy_->createMethodCall(std::string(kInterface), std::string(method));
        for (const auto& a : args) msg << a;
        // Registered before sending so fail_pending can still reach it if the loop dies before the
        // reply. The handler cannot run before this lock is released, since it needs mu_ on the
        // loop thread.
        pending_.insert(pending);
        proxy_->callMethod(
            msg,
            [this, pending](sdbus::MethodReply& reply, const sdbus::Error* err) {
              // Runs on the loop thread under mu_; nothing may escape into sd-bus.
              try {
                pending_.erase(pending);
                if (err) return pending->complete(std::unexpected(ipc_err(*err)));
                std::string text;
                reply >> text;
                pending->complete(std::move(text));
              } catch (...) {
                pending->complete(std::unexpected(unavailable()));
              }
            },
            kNoTimeLimit);
      } catch (...) {
        // A send that threw has no handler to complete it, so the entry is dropped here.
        pending_.erase(pending);
        return std::unexpected(unavailable());
      }
    }
    // The loop's poll data was taken before this message was queued. Waking it makes it fetch
    // fresh poll data so the outgoing message is written.
    wake();
    // Waits outside mu_, which the loop must take to deliver the reply.
    return pending->wait();
  }

 private:
  // Only used before the loop thread starts, which is why conn_ is touched here without mu_.
  void subscribe(std::string_view member, std::function<void(sdbus::Message&)> handle) {
    try {
      slots_.push_back(conn_->addMatch(match_rule(member), [handle = std::move(handle)](sdbus::Message& m) {
        try {
          handle(m);
        } catch (...) {
          // A signal without the expected arguments is skipped.
        }
      }));
    } catch (...) {
      // This subscription is left out; the other two are not affected.
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    // Ignoring the result is harmless: a write fails only when the counter is already at its
    // limit, and then a wakeup is already pending.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run_loop() {
    // Each round takes the poll data under mu_, polls without the lock so callers can queue
    // messages, drains the wake counter, then dispatches everything ready under mu_.
    while (!stop_.load()) {
      sdbus::IConnection::PollData pd{};
      try {
        std::lock_guard lk(mu_);
        pd = conn_->getEventLoopPollData();
      } catch (...) {
        break;
      }
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, bus_poll::timeout_ms(pd.timeout_usec));
      // EINTR just starts another round.
      if (r < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        // One read resets the counter to zero however many wakes were written.
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
      try {
        std::lock_guard lk(mu_);
        // Repeats while a message was processed, so every queued reply and signal is handled
        // before polling again.
        while (conn_->processPendingRequest()) {
        }
      } catch (...) {
        break;  // the bus connection is gone
      }
    }
    // Reached on stop or a lost bus. Setting dead_ and failing waiters under mu_ means no call can
    // register after this point and be left waiting.
    std::lock_guard lk(mu_);
    dead_ = true;
    fail_pending();
  }

  // Callers hold mu_.
  void fail_pending() {
    for (const auto& p : pending_) p->complete(std::unexpected(unavailable()));
    pending_.clear();
  }

  std::mutex mu_;  // every use of conn_ and proxy_, pending_, slots_, dead_
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::vector<sdbus::Slot> slots_;
  std::set<std::shared_ptr<PendingCall>> pending_;
  bool dead_ = false;
  // Atomic because the loop reads it without mu_.
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  std::thread loop_;
};

// With capacity 64, a receiver more than 64 events behind gets Lagged.
RealTavrindClient::RealTavrindClient() : sender_(64) {}

// The moved-from client keeps no proxy, so its calls fail with DaemonUnavailable. Its moved-from
// sender sends nothing.
RealTavrindClient::RealTavrindClient(RealTavrindClient&& o) noexcept
    : client::TavrindClient(), sender_(std::move(o.sender_)), proxy_(std::move(o.proxy_)) {}

// Releasing proxy_ runs Tavrin1Proxy's destructor if this was the last owner. That stops the loop
// and drops the handlers' sender copies along with sender_.
RealTavrindClient::~RealTavrindClient() = default;

std::expected<RealTavrindClient, IpcError> RealTavrindClient::connect() {
  // sender_ must exist before the bridge copies it into the signal handlers.
  RealTavrindClient c;
  try {
    c.proxy_ = std::make_shared<Tavrin1Proxy>();
    if (!c.proxy_->start_signal_bridge(c.sender_)) return std::unexpected(unavailable());
  } catch (...) {
    // No bus, no authentication, no proxy: nothing here is a reply, so
    // nothing can be NotFound.
    return std::unexpected(unavailable());
  }
  return c;
}

std::expected<std::string, IpcError> RealTavrindClient::submit_request(dto::Op op, std::string params_json) const {
  if (!proxy_) return std::unexpected(unavailable());
  // Passes the op's word and the params text as two string arguments. The reply's string is
  // returned as is.
  return proxy_->call("SubmitRequest", {std::string(primitives::json::word_of(op)), std::move(params_json)});
}

EventReceiver RealTavrindClient::subscribe() const { return sender_.subscribe(); }

std::expected<dto::TimeLeftView, IpcError> RealTavrindClient::time_left() const {
  if (!proxy_) return std::unexpected(unavailable());
  auto text = proxy_->call("TimeLeft", {});
  if (!text) return std::unexpected(text.error());
  auto view = dto::TimeLeftView::from_json(*text);
  // A reply that is not a valid TimeLeftView becomes an Io error carrying the parser's message.
  if (!view) return std::unexpected(IpcError::io("bad time-left json: " + view.error().message));
  return std::move(*view);
}

IpcError ipc_err_reply(std::string_view name, std::string_view message) {
  constexpr std::string_view suffix = ".NotFound";
  // Any error name ending in ".NotFound" maps to NotFound, whatever its message says.
  if (name.size() >= suffix.size() && name.ends_with(suffix)) return IpcError{IpcError::NotFound, {}};
  if (name != "org.freedesktop.DBus.Error.Failed" && name != "org.freedesktop.DBus.Error.InvalidArgs")
    return unavailable();
  // The sentence reaches a notification: one line, no control characters,
  // a bounded length cut at a character's start.
  std::string line = primitives::text::from_utf8_lossy(message);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (line.size() > kMaxRefusalBytes) {
    std::size_t cut = kMaxRefusalBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "\u2026";
  }
  const auto trimmed = primitives::text::trim(line);
  // A sentence of only blanks counts as none.
  if (trimmed.empty()) return unavailable();
  return IpcError::refused(std::string(trimmed));
}

IpcError ipc_err_name(std::string_view name) { return ipc_err_reply(name, {}); }

// The error's name and message go through the same mapping as a raw error reply.
IpcError ipc_err(const sdbus::Error& e) { return ipc_err_reply(e.getName(), e.getMessage()); }

}  // namespace tavrin::ipc::real
