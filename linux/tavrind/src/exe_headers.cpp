#include "tavrind/exe_headers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tavrind::ancestry {

using tavrin::sys::Fd;

std::optional<ExeStamp> cached_stamp(int dir, const char* path) {
  const auto st = cached_status(dir, path, STATX_INO | STATX_UID | STATX_MTIME | STATX_CTIME);
  if (!st) return std::nullopt;
  const auto& stx = *st;
  ExeStamp out;
  const auto file = FileId::of(stx);
  out.dev = file.dev;
  out.ino = file.ino;
  out.mtime_sec = stx.stx_mtime.tv_sec;
  out.mtime_nsec = stx.stx_mtime.tv_nsec;
  out.ctime_sec = stx.stx_ctime.tv_sec;
  out.ctime_nsec = stx.stx_ctime.tv_nsec;
  out.uid = stx.stx_uid;
  return out;
}

bool RealExeHeaderReader::may_load_programs(const Fd& file) const {
  const std::string own = "/proc/self/fd/" + std::to_string(file.get());
  const Fd fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.open()) return true;
  return elf_may_load_programs(fd.get());
}

struct ExeHeaders::State {
  using Clock = std::chrono::steady_clock;
  // What one owner's files have cost the callers. Each owner may hold them
  // for `wait` at most in a burst, earned back at `wait` a second: a server
  // that answers each read just in time costs the passes no more than one
  // that never answers.
  struct Owner {
    bool reading = false;
    Clock::duration may_wait{};
    Clock::time_point at{};
  };

  std::shared_ptr<const ExeHeaderReader> reader;
  std::chrono::milliseconds wait;
  std::size_t reads_out;
  std::mutex mu;
  std::condition_variable answered;
  std::map<ExeStamp, bool> answers;
  std::map<std::uint32_t, Owner> owners;
  std::size_t reading = 0;

  // The wait the owner may still cost, earned back since it last waited.
  Clock::duration may_wait(Owner& o, Clock::time_point now) const {
    if (o.at == Clock::time_point{}) {
      o.may_wait = wait;
    } else {
      const std::chrono::duration<double> since = now - o.at;
      o.may_wait = std::min<Clock::duration>(
          wait, o.may_wait + std::chrono::duration_cast<Clock::duration>(since.count() * wait));
    }
    o.at = now;
    return o.may_wait;
  }

  // On the worker: the file's answer is kept and its owner may read again.
  static void read(const std::shared_ptr<State>& self, std::uint32_t owner, ExeStamp stamp, Fd file) {
    const bool may = self->reader->may_load_programs(file);
    {
      const std::lock_guard lock(self->mu);
      if (self->answers.size() >= kAnswersKept) self->answers.clear();
      self->answers[stamp] = may;
      self->owners[owner].reading = false;
      --self->reading;
    }
    self->answered.notify_all();
  }
};

ExeHeaders::ExeHeaders(std::shared_ptr<const ExeHeaderReader> reader, std::chrono::milliseconds wait,
                       std::size_t reads_out)
    : state_(std::make_shared<State>()) {
  state_->reader = std::move(reader);
  state_->wait = wait;
  state_->reads_out = reads_out;
}

// The workers hold the state themselves: one still reading outlives this.
ExeHeaders::~ExeHeaders() = default;

bool ExeHeaders::may_load_programs(std::uint32_t owner, const ExeStamp& stamp, Fd file) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (const auto it = s.answers.find(stamp); it != s.answers.end()) return it->second;
  auto& o = s.owners[owner];
  if (o.reading || s.reading >= s.reads_out) return true;
  try {
    std::thread(&State::read, state_, owner, stamp, std::move(file)).detach();
  } catch (const std::system_error&) {
    // No thread to read on: nothing vouches for the file this time.
    return true;
  }
  o.reading = true;
  ++s.reading;
  const auto start = State::Clock::now();
  const auto wait = s.may_wait(o, start);
  if (wait <= State::Clock::duration::zero()) return true;
  const bool in_time = s.answered.wait_until(lock, start + wait, [&] { return s.answers.contains(stamp); });
  // `o` stays valid: map nodes do not move.
  o.may_wait -= State::Clock::now() - start;
  return !in_time || s.answers.at(stamp);
}

bool ExeHeaders::settle(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mu);
  return state_->answered.wait_for(lock, within, [&] { return state_->reading == 0; });
}

ExeHeaders& ExeHeaders::shared() {
  static ExeHeaders headers(std::make_shared<RealExeHeaderReader>());
  return headers;
}

}  // namespace tavrind::ancestry
