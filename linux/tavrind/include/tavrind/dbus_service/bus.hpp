#pragma once
// The daemon's system-bus connection: raw sd-bus driven by a thread of our
// own (poll on the bus descriptor and an eventfd), never a library loop
// that could end the process when the bus goes away.
//
// Threading: sd-bus objects are touched only on the bus thread. Other
// threads hand it work through `post`; method calls are decoded there and
// their bodies run on the worker pool, whose replies come back through
// `post`. When the bus is lost the bus thread ends; the daemon and every
// other thread go on, posted work then runs at once with a null bus.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace tavrind::dbus_service {

inline constexpr const char* kBusName = "org.quorvel.tavrind";
inline constexpr const char* kObjectPath = "/org/quorvel/tavrind";
inline constexpr const char* kInterface = "org.quorvel.Tavrin1";

// Threads that run jobs side by side. A job never waits for a free thread:
// when all are busy another is started, up to a bound past which jobs
// queue. An exception leaving a job is caught and dropped.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 32);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets queued jobs finish, then joins the threads.
  ~WorkerPool();

  void submit(std::function<void()> job);

 private:
  void run();

  std::size_t max_threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class BusConnection {
 public:
  // The bus at DBUS_SYSTEM_BUS_ADDRESS, else the standard system bus.
  static std::expected<std::unique_ptr<BusConnection>, std::string> open_system();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  // Lets running calls finish, stops the bus thread, closes the connection.
  ~BusConnection();

  // The connection itself, for set-up before `start` only.
  sd_bus* raw() const { return bus_; }

  // Starts the bus thread.
  void start();
  // Runs the task on the bus thread with the bus; with a null bus, at once
  // on the caller's thread, once the bus thread has ended or was never
  // started. Tasks run in the order posted and must not block.
  void post(std::function<void(sd_bus*)> task);
  // Whether the bus thread still runs.
  bool alive() const;

  WorkerPool& workers() { return *workers_; }

  // Keeps `thing` alive until the connection is closed (after the last
  // call has finished and the bus thread has ended): what the bus's
  // callbacks point at.
  void attach(std::shared_ptr<void> thing);

 private:
  explicit BusConnection(sd_bus* bus, int wake_fd) : bus_(bus), wake_fd_(wake_fd) {}
  void loop();
  void wake();

  sd_bus* bus_;
  int wake_fd_;
  mutable std::mutex m_;
  std::deque<std::function<void(sd_bus*)>> tasks_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::shared_ptr<void>> attached_;
  std::unique_ptr<WorkerPool> workers_ = std::make_unique<WorkerPool>();
};

}  // namespace tavrind::dbus_service
