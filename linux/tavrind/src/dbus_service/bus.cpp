#include "tavrind/dbus_service/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tavrin/ipc/bus_poll.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrind::dbus_service {

// ---------------------------------------------------------------- call pools

FairPool::FairPool(Limits limits) : limits_(limits) {
  if (limits_.max_threads == 0) limits_.max_threads = 1;
  if (limits_.running_per_caller == 0) limits_.running_per_caller = 1;
}

void FairPool::close() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // No thread is started once stopping_ is set.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool FairPool::submit(CallerKey key, std::function<void()> job) {
  std::lock_guard g(m_);
  if (stopping_) return false;
  auto& caller = callers_[key];
  if (caller.waiting.size() >= limits_.waiting_per_caller) return false;
  caller.waiting.push_back(std::move(job));
  offer(key, caller);
  wake();
  // No thread could be started and none runs to take the job later: it is
  // turned away rather than left waiting for one.
  if (threads_.empty()) {
    caller.waiting.pop_back();
    if (caller.in_turn && caller.waiting.empty()) {
      std::erase(turns_, key);
      caller.in_turn = false;
    }
    if (caller.running == 0 && caller.waiting.empty()) callers_.erase(key);
    return false;
  }
  return true;
}

void FairPool::offer(const CallerKey& key, Caller& caller) {
  if (caller.in_turn || caller.waiting.empty() || caller.running >= limits_.running_per_caller) return;
  caller.in_turn = true;
  turns_.push_back(key);
}

void FairPool::wake() {
  if (turns_.empty()) return;
  if (idle_ == 0 && threads_.size() < limits_.max_threads && !stopping_) {
    // A thread that cannot be started leaves the turn to those that run.
    if (auto t = tavrin::primitives::threads::start("bus call", [this] { run(); })) {
      threads_.push_back(std::move(*t));
      return;
    }
  }
  cv_.notify_one();
}

void FairPool::run() {
  std::unique_lock g(m_);
  for (;;) {
    ++idle_;
    cv_.wait(g, [&] { return stopping_ || !turns_.empty(); });
    --idle_;
    // Stopping with no turn left: a caller's jobs held back by its bound
    // are taken by the threads still running its other jobs.
    if (turns_.empty()) return;
    const CallerKey key = turns_.front();
    turns_.pop_front();
    auto& caller = callers_[key];
    caller.in_turn = false;
    auto job = std::move(caller.waiting.front());
    caller.waiting.pop_front();
    ++caller.running;
    offer(key, caller);  // to the back: the other callers go first
    wake();              // more turns wait: another thread takes the next
    g.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is the job's own; the thread serves the next one.
    }
    job = nullptr;
    g.lock();
    auto it = callers_.find(key);
    --it->second.running;
    offer(key, it->second);
    if (it->second.running == 0 && it->second.waiting.empty()) callers_.erase(it);
  }
}

// ---------------------------------------------------------------- connection

namespace {

// Unique names that go away, and only those: a name is dropped once its
// new owner is empty.
constexpr const char* kNameGone =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

// The served connection's socket send buffer. sd-bus asks for 8 MiB, room
// for tens of thousands of replies in the kernel, which the bus daemon
// forwards in order: a reply sent by turns would still wait behind all of
// them. A small buffer keeps the backlog in our own queue, where turns
// apply; a larger reply is simply written in several steps.
constexpr int kSendBuffer = 16 * 1024;

// Messages read from one connection before the loop looks at posted
// replies and the other connection again.
constexpr int kReadsPerTurn = 64;

int on_name_gone(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name[0] == ':' && new_owner[0] == '\0') static_cast<CallerBook*>(userdata)->forget(name);
  return 0;
}

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

BusConnection::BusConnection(sd_bus* bus, sd_bus* asker, int wake_fd)
    : bus_(bus),
      asker_(asker),
      wake_fd_(wake_fd),
      callers_(std::make_unique<CallerBook>(kCallerLimits, [this](const std::string& sender, CallerAnswer answer) {
        caller_uid(asker_, sender, std::move(answer));
      })) {}

std::expected<std::unique_ptr<BusConnection>, std::string> BusConnection::open_system() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return std::unexpected(errno_text(r));
  sd_bus* asker = nullptr;
  if (int r = sd_bus_open_system(&asker); r < 0) {
    sd_bus_flush_close_unref(bus);
    return std::unexpected(errno_text(r));
  }
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    sd_bus_flush_close_unref(asker);
    sd_bus_flush_close_unref(bus);
    return std::unexpected(errno_text(e));
  }
  if (const int bus_fd = sd_bus_get_fd(bus); bus_fd >= 0)
    (void)::setsockopt(bus_fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  std::unique_ptr<BusConnection> conn(new BusConnection(bus, asker, fd));
  // On the served connection: the bus daemon sends a name's end after the
  // last call from it, so a name is never forgotten before its calls.
  if (int r = sd_bus_add_match(bus, nullptr, kNameGone, on_name_gone, conn->callers_.get()); r < 0)
    return std::unexpected("watch names: " + errno_text(r));
  return conn;
}

BusConnection::~BusConnection() {
  // Running and queued calls finish and their replies go out; calls that
  // arrive meanwhile are turned away.
  quick_->close();
  slow_->close();
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard g(m_);
    running_ = false;
  }
  drop_waiting();
  // Questions still out are answered (with nothing) as the asking
  // connection goes, which lets go of the calls waiting for them.
  if (asker_) sd_bus_flush_close_unref(std::exchange(asker_, nullptr));
  sd_bus_flush_close_unref(bus_);
  callers_.reset();
  attached_.clear();
  ::close(wake_fd_);
}

bool BusConnection::start() {
  std::lock_guard g(m_);
  if (running_ || thread_.joinable()) return true;
  auto t = tavrin::primitives::threads::start("bus", [this] { loop(); });
  if (!t) return false;
  running_ = true;
  thread_ = std::move(*t);
  return true;
}

void BusConnection::attach(std::shared_ptr<void> thing) {
  std::lock_guard g(m_);
  attached_.push_back(std::move(thing));
}

bool BusConnection::alive() const {
  std::lock_guard g(m_);
  return running_;
}

template <class Put>
void BusConnection::queue_or_run(std::function<void(sd_bus*)> task, Put put) {
  {
    std::lock_guard g(m_);
    if (running_) {
      put(std::move(task));
      task = nullptr;
    }
  }
  if (task) {
    task(nullptr);
    return;
  }
  wake();
}

void BusConnection::post(std::function<void(sd_bus*)> task) {
  queue_or_run(std::move(task), [this](std::function<void(sd_bus*)> t) { tasks_.push_back(std::move(t)); });
}

void BusConnection::reply(CallerKey caller, std::function<void(sd_bus*)> task) {
  queue_or_run(std::move(task), [this, caller](std::function<void(sd_bus*)> t) {
    auto& mine = replies_[caller];
    if (mine.empty()) reply_turns_.push_back(caller);
    mine.push_back(std::move(t));
  });
}

void BusConnection::send_replies() {
  for (;;) {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus_, &queued) < 0 || queued > 0) return;
    std::function<void(sd_bus*)> task;
    {
      std::lock_guard g(m_);
      if (reply_turns_.empty()) return;
      const CallerKey caller = reply_turns_.front();
      reply_turns_.pop_front();
      auto it = replies_.find(caller);
      task = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty())
        replies_.erase(it);
      else
        reply_turns_.push_back(caller);  // to the back: the other callers go first
    }
    try {
      task(bus_);
    } catch (...) {
    }
  }
}

void BusConnection::drop_waiting() {
  std::deque<std::function<void(sd_bus*)>> left;
  {
    std::lock_guard g(m_);
    left.swap(tasks_);
    for (auto& [caller, waiting] : replies_)
      for (auto& t : waiting) left.push_back(std::move(t));
    replies_.clear();
    reply_turns_.clear();
  }
  for (auto& t : left) {
    try {
      t(nullptr);
    } catch (...) {
    }
  }
}

void BusConnection::wake() {
  const std::uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

namespace {

// Processes what the connection has for us while `go_on` allows, at most
// `budget` steps. False when the connection is lost; `more` says the
// budget ran out with work left.
template <class GoOn>
bool drain(sd_bus* bus, int budget, bool& more, GoOn go_on) {
  more = false;
  for (int done = 0; go_on();) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
    if (++done >= budget) {
      more = true;
      break;
    }
  }
  return sd_bus_is_open(bus) > 0;
}

// The descriptor, events and time-out of one connection for poll().
bool poll_entry(sd_bus* bus, bool reading, pollfd& fd, int& timeout_ms) {
  const int bus_fd = sd_bus_get_fd(bus);
  const int events = sd_bus_get_events(bus);
  std::uint64_t usec = UINT64_MAX;
  if (bus_fd < 0 || events < 0 || sd_bus_get_timeout(bus, &usec) < 0) return false;
  fd = {reading ? bus_fd : -1, static_cast<short>(events), 0};
  const int t = tavrin::ipc::bus_poll::timeout_ms(usec);
  if (reading && t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
  return true;
}

}  // namespace

void BusConnection::loop() {
  for (;;) {
    std::deque<std::function<void(sd_bus*)>> batch;
    {
      std::lock_guard g(m_);
      if (stop_) break;
      batch.swap(tasks_);
    }
    for (auto& t : batch) {
      try {
        t(bus_);
      } catch (...) {
      }
    }
    send_replies();
    // Answers first: they let held calls go on and make room to read.
    bool more_answers = false, more_calls = false;
    if (asker_ && !drain(asker_, kReadsPerTurn, more_answers, [] { return true; })) {
      // Questions asked from now on are answered at once, with nothing.
      sd_bus_flush_close_unref(std::exchange(asker_, nullptr));
    }
    // While too many calls wait to be named, the served connection is not
    // read (nor written: sd-bus cannot send without also taking calls in);
    // what it holds is taken up once answers have come in.
    if (!drain(bus_, kReadsPerTurn, more_calls, [this] { return !callers_->full(); })) break;
    const bool reading = !callers_->full();
    // Reading may have flushed the write queue; what is left waits for it
    // to drain (sd-bus then asks for POLLOUT).
    if (reading) send_replies();

    int timeout_ms = more_answers || more_calls ? 0 : -1;
    pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {wake_fd_, POLLIN, 0}};
    if (!poll_entry(bus_, reading, fds[0], timeout_ms)) break;
    if (asker_ && !poll_entry(asker_, true, fds[1], timeout_ms)) {
      sd_bus_flush_close_unref(std::exchange(asker_, nullptr));
      fds[1] = {-1, 0, 0};
    }
    const int pr = ::poll(fds, 3, timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0 && (fds[2].revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }
  }
  // The bus is gone (or we are stopping): what was posted meanwhile, and
  // everything posted from now on, runs without it.
  {
    std::lock_guard g(m_);
    running_ = false;
  }
  drop_waiting();
}

}  // namespace tavrind::dbus_service
