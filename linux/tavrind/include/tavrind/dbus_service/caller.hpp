#pragma once
// Which local user is calling: the uid the bus daemon attests for the
// sender's connection ("UnixUserID" of GetConnectionCredentials). No
// argument of a call can change it.
//
// A connection's credentials never change, and the bus daemon never hands
// a unique name out twice, so each connection is asked about once and the
// answer is kept until the bus says the name is gone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

struct sd_bus;

namespace tavrind::dbus_service {

using CallerAnswer = std::function<void(std::optional<std::uint32_t> uid)>;

// On the bus thread: asks the bus daemon without waiting and hands the
// answer to `done` once, on the bus thread (at once when the question
// cannot be asked). No sender, an error reply, an undecodable reply, one
// without "UnixUserID", or a lost bus: nothing.
void caller_uid(sd_bus* bus, const std::string& sender, CallerAnswer done);

// The callers of one served connection, by unique name.
//
// Threading: bus thread only, like the connection it serves; `ask` answers
// on that thread too (or at once, inside the call that asked).
//
// Bounds: at most `asking` questions are out at a time (further senders
// wait their turn in arrival order, those with a call to run ahead of those
// whose calls were all refused as they were read, which take at most half
// the questions), and `full` says when the calls held
// for senders not named yet reach `held`, or the bytes they carry (and the
// replies made already wait with) reach `held_bytes`: the connection then
// reads no further calls until answers come in. Nothing is turned away
// here, so a flood of new connections only delays reading, for everyone
// alike.
class CallerBook {
 public:
  struct Limits {
    std::size_t asking;
    std::size_t held;
    std::size_t held_bytes;
  };
  using Ask = std::function<void(const std::string& sender, CallerAnswer answer)>;

  CallerBook(Limits limits, Ask ask);
  CallerBook(const CallerBook&) = delete;
  CallerBook& operator=(const CallerBook&) = delete;

  // Runs `deliver` with the sender's uid: at once when it is known, else
  // once the bus daemon has answered, after the sender's earlier calls and
  // in their order. An answer without a uid is handed on but not kept, so
  // the sender's next call asks again. `bytes`: what the call carries, for
  // the bound. `answered`: the call's reply is made and its message let go,
  // so that it waits only for its turn to be sent; it counts by its bytes
  // alone, never against `held`, so that calls refused as they are read
  // never stop the reading of everyone's.
  void name(const std::string& sender, CallerAnswer deliver, std::size_t bytes = 0, bool answered = false);
  // The bus says the name is gone. A question still out is answered and
  // its calls handed on, but the answer is not kept.
  void forget(const std::string& sender);
  // No more calls should be read until answers come in.
  bool full() const { return held_ >= limits_.held || held_bytes_ >= limits_.held_bytes; }

  // For tests and diagnostics.
  std::size_t known() const;
  std::size_t held() const { return held_; }
  // The most bytes held for senders not named yet at any one time.
  std::size_t most_held_bytes() const { return most_held_bytes_; }

 private:
  struct Entry {
    std::optional<std::uint32_t> uid;  // set once answered with a uid
    bool gone = false;
    bool asked = false;         // a question is out
    bool listed_to_run = false;  // in to_run_
    std::deque<CallerAnswer> calls;  // waiting for the answer
    std::size_t held = 0;            // of them, those not answered yet
    std::size_t bytes = 0;           // that they carry
  };
  void ask_next();
  void answered(const std::string& sender, bool answered_only, std::optional<std::uint32_t> uid);
  // Hands the entry's calls on with `uid`, keeping the entry only when it
  // has a uid and its name is not gone.
  void settle(std::unordered_map<std::string, Entry>::iterator it, std::optional<std::uint32_t> uid);

  Limits limits_;
  Ask ask_;
  std::unordered_map<std::string, Entry> entries_;
  // Senders not asked about yet: those with a call still to run, and those
  // whose calls are all answered.
  std::deque<std::string> to_run_;
  std::deque<std::string> answered_only_;
  std::size_t asking_ = 0;
  std::size_t asking_answered_ = 0;  // of them, for senders in answered_only_
  std::size_t held_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t most_held_bytes_ = 0;
  bool asking_now_ = false;  // inside ask_next: an answer given at once must not recurse
};

// The daemon's bounds: questions out at once, and calls (and their bytes)
// held unnamed, across all connections.
inline constexpr CallerBook::Limits kCallerLimits{.asking = 64, .held = 1024, .held_bytes = 8 << 20};

}  // namespace tavrind::dbus_service
