#pragma once
// The daemon's system-bus connection: raw sd-bus driven by a thread of our
// own (poll on the bus descriptors and an eventfd), never a library loop
// that could end the process when the bus goes away.
//
// Two connections share the thread: the served one, which holds the name
// and takes the calls, and one that only asks the bus daemon who is
// calling. Because the answers come in apart from the calls, the served
// connection can stop reading calls while too many wait to be named, and
// still learn the names that let it go on.
//
// Threading: sd-bus objects are touched only on the bus thread. Other
// threads hand it work through `post`; method calls are decoded there and
// their bodies run on the call pools, whose replies come back through
// `reply`. When the bus is lost the bus thread ends; the daemon and every
// other thread go on, posted work then runs at once with a null bus.
//
// Replies leave by turns too: the bus daemon takes our replies no faster
// than it forwards them, so replies are handed to sd-bus only while its
// write queue is empty, one caller's at a time in rotation. One caller's
// answered backlog then waits with us, not in the socket ahead of another
// caller's reply.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrind/dbus_service/caller.hpp"

struct sd_bus;

namespace tavrind::dbus_service {

inline constexpr const char* kBusName = "org.quorvel.tavrind";
inline constexpr const char* kObjectPath = "/org/quorvel/tavrind";
inline constexpr const char* kInterface = "org.quorvel.Tavrin1";

// Who a call counts against: the caller's uid, or none for callers the bus
// daemon could not name (they all count as one).
using CallerKey = std::optional<std::uint32_t>;

// Threads that run many callers' jobs fairly. Each caller has at most
// `running_per_caller` jobs running and `waiting_per_caller` waiting;
// callers with a job waiting take turns at the free threads, so one
// caller's jobs never hold up another caller's for more than its share.
// Threads are started as jobs need them, up to `max_threads`; one that
// cannot be started leaves the jobs to those that run. An exception leaving
// a job is caught and dropped.
class FairPool {
 public:
  struct Limits {
    std::size_t max_threads;
    std::size_t running_per_caller;
    std::size_t waiting_per_caller;
  };
  explicit FairPool(Limits limits);
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;
  ~FairPool() { close(); }

  // False, and the job is dropped, when the caller already has
  // `waiting_per_caller` jobs waiting, the pool is closed, or no thread runs
  // and none can be started.
  bool submit(CallerKey caller, std::function<void()> job);
  // Takes no more jobs, lets the queued ones finish and joins the threads.
  void close();

 private:
  struct Caller {
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
    bool in_turn = false;  // listed in turns_
  };
  void run();
  // Lists the caller for a turn when it has a job it may start.
  void offer(const CallerKey& key, Caller& caller);
  // Gets a thread to the next turn, starting one when none is idle.
  void wake();

  Limits limits_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<CallerKey, Caller> callers_;
  std::deque<CallerKey> turns_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The method calls' two lanes. Quick calls (reads and cancellations, which
// only look up memory or write one record) never wait behind slow ones
// (submissions, which check files and wait for the relays).
//
// A quick call waits rather than being turned away up to the most one user
// can have waiting for replies on a system bus with the default limits
// (256 connections, 128 replies each): held here, a flood no longer sits in
// the socket ahead of other users' calls, and being served by turns it
// delays them by one call at most. Each waiting call is its small message
// and a closure.
inline constexpr FairPool::Limits kQuickCalls{.max_threads = 8, .running_per_caller = 2, .waiting_per_caller = 256 * 128};
inline constexpr FairPool::Limits kSlowCalls{.max_threads = 32, .running_per_caller = 4, .waiting_per_caller = 64};

class BusConnection {
 public:
  // The bus at DBUS_SYSTEM_BUS_ADDRESS, else the standard system bus: the
  // served connection, the asking one, and the watch on names that go away
  // (which keeps the caller book from growing with every connection seen).
  static std::expected<std::unique_ptr<BusConnection>, std::string> open_system();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  // Lets running calls finish, stops the bus thread, closes the connection.
  ~BusConnection();

  // The connection itself, for set-up before `start` only.
  sd_bus* raw() const { return bus_; }

  // Starts the bus thread; false when it cannot be started.
  bool start();
  // Runs the task on the bus thread with the bus; with a null bus, at once
  // on the caller's thread, once the bus thread has ended or was never
  // started. Tasks run in the order posted and must not block.
  void post(std::function<void(sd_bus*)> task);
  // Like `post`, for the reply to one of `caller`'s calls: sent when the
  // connection can take it, after at most one reply of each other caller
  // with replies waiting.
  void reply(CallerKey caller, std::function<void(sd_bus*)> task);
  // Whether the bus thread still runs.
  bool alive() const;

  FairPool& quick_calls() { return *quick_; }
  FairPool& slow_calls() { return *slow_; }
  // Bus thread only.
  CallerBook& callers() { return *callers_; }

  // Keeps `thing` alive until the connection is closed (after the last
  // call has finished and the bus thread has ended): what the bus's
  // callbacks point at.
  void attach(std::shared_ptr<void> thing);

 private:
  BusConnection(sd_bus* bus, sd_bus* asker, int wake_fd);
  void loop();
  void wake();
  // Hands `task` to `put` (under m_) while the loop runs, and wakes it;
  // once the loop has ended, runs it at once with a null bus.
  template <class Put>
  void queue_or_run(std::function<void(sd_bus*)> task, Put put);
  // Bus thread: hands replies to sd-bus while its write queue is empty.
  void send_replies();
  // Runs every task still waiting with a null bus.
  void drop_waiting();

  sd_bus* bus_;
  sd_bus* asker_;  // asks GetConnectionCredentials; null once closed
  int wake_fd_;
  std::unique_ptr<CallerBook> callers_;
  mutable std::mutex m_;
  std::deque<std::function<void(sd_bus*)>> tasks_;
  std::map<CallerKey, std::deque<std::function<void(sd_bus*)>>> replies_;
  std::deque<CallerKey> reply_turns_;  // callers with replies waiting, each once
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::shared_ptr<void>> attached_;
  std::unique_ptr<FairPool> quick_ = std::make_unique<FairPool>(kQuickCalls);
  std::unique_ptr<FairPool> slow_ = std::make_unique<FairPool>(kSlowCalls);
};

}  // namespace tavrind::dbus_service
