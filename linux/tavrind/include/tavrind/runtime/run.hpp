#pragma once
// The daemon's whole life: start-up, then one pass every nap until a
// guardian release is applied. The loop runs on the calling thread and owns
// the enforcers, the inventory, the lock state and the status cache; other
// threads reach only the snapshots map, the extension inbox and the broker,
// each behind its own lock, and the guardian worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/layer.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/transport/pairing.hpp"
#include "tavrind/runtime/paths.hpp"
#include "tavrind/runtime/transport_facade.hpp"

namespace tavrind::runtime {

struct DaemonConfig {
  fs::path machine_key_path = "/var/lib/tavrin/machine.key";
  fs::path limits_dir = "/etc/tavrin/limits.d";
  std::uint64_t tick_secs = 10;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::seconds d) = 0;
};

// What tests replace; every member left empty takes the machine's own.
struct RunSeams {
  Paths paths = Paths::from_env();
  // Called once for the loop and, paired, once for the broker.
  std::function<std::unique_ptr<tavrin::sys::SystemLayer>()> make_system;
  // Called once for the loop and, paired, once for the broker.
  std::function<std::unique_ptr<GuardianFacade>(const tavrin::crypto::Bytes32& secret,
                                                const tavrin::primitives::PubKey& guardian,
                                                std::vector<std::string> relays)>
      make_facade;
  Sleeper* sleeper = nullptr;
  // Asked after each pass with the number of passes begun; false ends the
  // loop with success (tests only).
  std::function<bool(std::uint64_t passes)> keep_going;
  const tavrin::sys::process::ProcessRunner* runner = nullptr;
  bool start_pair_listener = true;
};

// The stored pairing, or none (missing, unreadable or not a pairing).
std::optional<tavrin::transport::Pairing> load_pairing(tavrin::sys::SystemLayer& system);

// Start-up and the pass loop. The only error is the machine key's
// ("machine key: {}"); success follows a guardian release.
std::expected<void, std::string> run(DaemonConfig config, RunSeams seams = {});

// Why `within` has no answer: no thread could be started (nothing ran), the
// time ran out (the thread may still be running), or `f` threw.
enum class NoAnswer { NotStarted, TimedOut, Failed };

// Runs `f` on a thread of its own and waits at most `limit` for its answer.
// On time-out the thread is left to finish alone and its answer dropped.
template <class T>
std::expected<T, NoAnswer> within(std::chrono::milliseconds limit, std::function<T()> f) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!tavrin::primitives::threads::start_detached("timed task", [promise, f = std::move(f)]() mutable {
        try {
          promise->set_value(f());
        } catch (...) {
          try {
            promise->set_exception(std::current_exception());
          } catch (...) {
          }
        }
      }))
    return std::unexpected(NoAnswer::NotStarted);
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(NoAnswer::TimedOut);
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(NoAnswer::Failed);
  }
}

}  // namespace tavrind::runtime
