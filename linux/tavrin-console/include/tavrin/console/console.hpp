#pragma once
// The console's logic without any toolkit: reading one page message, running
// the program it asks for, and building the snapshot the page shows.
//
// Everything here runs on worker threads (one per page message). The only
// value the workers share is the InviteState; every other input is read
// fresh from disk or the environment for each message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/sys/steady_clock.hpp"

namespace tavrin::console {

// Where the console looks; tests point every entry into a temporary root.
struct Paths {
  std::string limits_dir;       // one "<user>.json" per managed child
  std::string state_dir;        // the daemon's "<user>.json" state files
  std::string pairing_file;     // exists once the computer is paired
  std::string pair_token_file;  // present while an invite is unused
  std::string device_pub;
  std::string pause_flag;       // exists while enforcement is paused
  std::string passwd;
  std::string group;
  std::string sbin_dir;         // where the privileged helpers live
  // Where the console looks whether a helper is installed: `sbin_dir` in
  // production; tests point it into their temporary root.
  std::string installed_dir;

  static Paths production();
  // The production data paths below `root` (tests); the helpers stay in
  // "/usr/sbin" whatever the root.
  static Paths under(const std::string& root);
};

class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  virtual ~Environment() = default;
  // The variable's value when it is set; the bytes as found.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

class RealEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// How long an invite link stays current; the pair token behind it lives as
// long.
inline constexpr std::chrono::seconds kInviteLifetime{600};

// The current invite, at most one, shared by every worker. The lock is held
// only while the link is stored, expired or copied.
class InviteState {
 public:
  struct Current {
    std::string link;
    std::int64_t secs_left = 0;
  };

  void store(std::string link, std::chrono::steady_clock::time_point at);
  // Drops an invite that is `kInviteLifetime` old or older, else copies it.
  std::optional<Current> current(std::chrono::steady_clock::time_point now);
  void drop();

 private:
  std::mutex m_;
  std::optional<std::string> link_;
  std::chrono::steady_clock::time_point stored_at_{};
};

// Where the scripts of one command go: the host posts them to the window
// loop. A sink whose loop has ended drops them silently.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;
  virtual void script(std::string js) = 0;
  virtual void close() = 0;
};

struct Context {
  const sys::process::ProcessRunner& runner;
  const Environment& env;
  const sys::Clock& wall;
  const sys::SteadyClock& mono;
  InviteState& invite;
  Paths paths;
};

// Handles one page message: at most one toast, then the snapshot (nothing
// after "close"). Never throws on bad input.
void handle_command(const Context& ctx, std::string_view message, Sink& sink);

// handle_command on a thread of its own, told to `sink`. When no thread
// can be started the page hears at once that nothing was done ("close"
// still closes), so that it never waits on work that never began.
void start_command(const Context& ctx, std::string message, std::shared_ptr<Sink> sink);

// The console snapshot as compact JSON. Never fails.
std::string snapshot(const Context& ctx);

// PKEXEC_UID, USER, LOGNAME: the first set to valid text; none when that
// value is empty or only digits.
std::optional<std::string> invoking_user(const Environment& env);
bool has_limits_file(const Paths& paths, const std::optional<std::string>& user);
std::string denied_message(const Context& ctx);

// A login name: 1-32 of a-z, 0-9, "_", "-", the first a-z or "_".
bool is_login_name(std::string_view s);

// The learning document for tavrin-settings, issued at `now_unix`.
std::string learning_document(std::uint64_t now_unix);

// "window.__toast(\"...\", \"ok\");" with both texts as JSON literals.
std::string toast_script(std::string_view sentence, std::string_view kind);
std::string snapshot_script(std::string_view snapshot_json);

// "2 minutes", "1 hour", "3 days"; none up to 120 seconds.
std::optional<std::string> stale_text(std::int64_t age_secs);

}  // namespace tavrin::console
