#include "tavrind/dbus_service/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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
    threads_.emplace_back([this] { run(); });
    return;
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

std::expected<std::unique_ptr<BusConnection>, std::string> BusConnection::open_system() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return std::unexpected(std::string(std::strerror(-r)));
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    sd_bus_flush_close_unref(bus);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return std::unique_ptr<BusConnection>(new BusConnection(bus, fd));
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
  std::deque<std::function<void(sd_bus*)>> left;
  {
    std::lock_guard g(m_);
    left.swap(tasks_);
    running_ = false;
  }
  for (auto& t : left) t(nullptr);
  sd_bus_flush_close_unref(bus_);
  attached_.clear();
  ::close(wake_fd_);
}

void BusConnection::start() {
  std::lock_guard g(m_);
  if (running_ || thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void BusConnection::attach(std::shared_ptr<void> thing) {
  std::lock_guard g(m_);
  attached_.push_back(std::move(thing));
}

bool BusConnection::alive() const {
  std::lock_guard g(m_);
  return running_;
}

void BusConnection::post(std::function<void(sd_bus*)> task) {
  {
    std::lock_guard g(m_);
    if (running_) {
      tasks_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (task) {
    task(nullptr);
    return;
  }
  wake();
}

void BusConnection::wake() {
  const std::uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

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
    bool lost = false;
    for (;;) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        lost = true;
        break;
      }
      if (r == 0) break;
    }
    if (lost || !sd_bus_is_open(bus_)) break;

    const int fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    std::uint64_t usec = UINT64_MAX;
    if (fd < 0 || events < 0 || sd_bus_get_timeout(bus_, &usec) < 0) break;
    int timeout_ms = -1;
    if (usec != UINT64_MAX) {
      // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time.
      struct timespec ts {};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
      timeout_ms = usec <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - now + 999) / 1000, 60000));
    }
    struct pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    const int pr = ::poll(fds, 2, timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }
  }
  // The bus is gone (or we are stopping): what was posted meanwhile, and
  // everything posted from now on, runs without it.
  std::deque<std::function<void(sd_bus*)>> left;
  {
    std::lock_guard g(m_);
    running_ = false;
    left.swap(tasks_);
  }
  for (auto& t : left) {
    try {
      t(nullptr);
    } catch (...) {
    }
  }
}

}  // namespace tavrind::dbus_service
