#pragma once
// Answers worked out on threads of their own, for work that may wait on a
// file system a child serves (FUSE): the caller waits a bounded time and
// then goes on, and the answer still lands for a later ask.
//
// Each owner (the account whose process or rule the work is for) may have
// at most `per_owner` answers out, each key at most one, and all owners
// together `in_all`. The waits one owner's work costs the callers are
// bounded too: `wait` in a burst, earned back at `wait` a second, so work
// that answers each time just in time costs no more than work that never
// answers. Past any of these the caller does not wait.
//
// Each owner's answers are kept in a memory of its own, `kept` at most, so
// that one owner's flood of keys forgets only its own. Owners are as many
// as the accounts the work is done for, which only root makes; past
// `owners` of them the one asked of least lately, with none of its work
// out, is forgotten, memory and bounds alike. No more than `in_all` have
// work out, so at most max(`owners`, `in_all` + 1) × `kept` answers are
// kept in all.
//
// Safe to call from any thread. A worker whose work never returns keeps its
// thread and what its work holds (a descriptor), nothing of the caller's:
// the state outlives the object for as long as a worker runs.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tavrin/primitives/threads.hpp"

namespace tavrind {

template <class Key, class Value>
class OffThreadAnswers {
 public:
  struct Limits {
    std::chrono::milliseconds wait;
    std::size_t in_all;
    std::size_t per_owner;
    // Answers kept for each owner; past this the owner's are forgotten and
    // worked out again.
    std::size_t kept = 4096;
    // Owners kept, each with its memory and bounds; past this the one asked
    // of least lately is forgotten.
    std::size_t owners = 64;
    // How long an answer kept under Memory::Brief stands.
    std::chrono::milliseconds brief{0};
  };
  using Work = std::move_only_function<Value()>;
  // What an ask makes of the owner's memory.
  enum class Memory {
    Reuse,    // the answer kept for the key is the answer; one worked out is kept
    Brief,    // the same, while the answer kept is younger than `brief`
    Refresh,  // worked out each time, and kept for `last`
    None,     // worked out each time, and never kept
  };

  explicit OffThreadAnswers(Limits limits) : state_(std::make_shared<State>(limits)) {}
  OffThreadAnswers(const OffThreadAnswers&) = delete;
  OffThreadAnswers& operator=(const OffThreadAnswers&) = delete;

  // The answer the owner's memory keeps for `key`, with Memory::Reuse and
  // when there is one; else `work` is run on a worker and its answer waited
  // for within the owner's bounds, and kept as `memory` says. None when no
  // answer came in time (or the work could not be started); `work` is then
  // dropped unrun or left to land its answer.
  std::optional<Value> ask(std::uint32_t owner, const Key& key, Work work, Memory memory) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    auto& o = s.owner(owner);
    if (memory == Memory::Reuse || memory == Memory::Brief)
      if (const auto it = o.answers.find(key); it != o.answers.end()) {
        if (memory == Memory::Reuse || Clock::now() - it->second.at < s.limits.brief) return it->second.value;
        o.answers.erase(it);
      }
    if (s.out.contains(key) || o.out >= s.limits.per_owner || s.out.size() >= s.limits.in_all) return std::nullopt;
    auto landed = std::make_shared<std::optional<Value>>();
    // Without a thread the work is not run here, where it could hold the
    // caller: the key is asked again on a later pass.
    if (!tavrin::primitives::threads::start_detached(
            "off-thread look-up", [st = state_, owner, key, work = std::move(work), kept = memory != Memory::None,
                                   landed]() mutable { State::run(st, owner, key, std::move(work), kept, landed); }))
      return std::nullopt;
    ++o.out;
    const auto start = Clock::now();
    s.out.emplace(key, Out{owner, start});
    const auto wait = s.may_wait(o, start);
    if (wait <= Clock::duration::zero()) return std::nullopt;
    const bool in_time = s.answered.wait_until(lock, start + wait, [&] { return landed->has_value(); });
    // Once its work has landed the owner may have been forgotten meanwhile,
    // and with it what its waits cost.
    if (const auto it = s.owners.find(owner); it != s.owners.end()) it->second.may_wait -= Clock::now() - start;
    if (!in_time) return std::nullopt;
    return *landed;
  }

  // The last answer that landed for `key` in the owner's memory, in time or
  // not.
  std::optional<Value> last(std::uint32_t owner, const Key& key) const {
    const std::lock_guard lock(state_->mu);
    const auto o = state_->owners.find(owner);
    if (o == state_->owners.end()) return std::nullopt;
    const auto it = o->second.answers.find(key);
    return it == o->second.answers.end() ? std::nullopt : std::optional<Value>(it->second.value);
  }

  // Whether the owner's work for `key` is held: it has been out for `after`
  // or longer, or it cannot start while all the owner's own work is out and
  // some of that has been out so long.
  bool held(std::uint32_t owner, const Key& key, std::chrono::milliseconds after) const {
    const std::lock_guard lock(state_->mu);
    const auto now = Clock::now();
    if (const auto it = state_->out.find(key); it != state_->out.end()) return now - it->second.since >= after;
    const auto o = state_->owners.find(owner);
    if (o == state_->owners.end() || o->second.out < state_->limits.per_owner) return false;
    return std::any_of(state_->out.begin(), state_->out.end(),
                       [&](const auto& w) { return w.second.owner == owner && now - w.second.since >= after; });
  }

  // Keeps `value` in the owner's memory as the answer to `key`, worked out
  // by the caller itself.
  void keep(std::uint32_t owner, const Key& key, Value value) {
    const std::lock_guard lock(state_->mu);
    state_->keep(state_->owner(owner), key, std::move(value));
  }

  // Waits up to `within` until no work is out; false when some still is.
  bool settle(std::chrono::milliseconds within) {
    std::unique_lock lock(state_->mu);
    return state_->answered.wait_for(lock, within, [&] { return state_->out.empty(); });
  }

 private:
  using Clock = std::chrono::steady_clock;
  // An answer in an owner's memory, with when it was kept.
  struct Kept {
    Value value;
    Clock::time_point at;
  };
  struct Owner {
    std::size_t out = 0;
    Clock::duration may_wait{};
    Clock::time_point at{};
    std::map<Key, Kept> answers;
    std::uint64_t asked = 0;  // State::asks when last asked of
  };
  struct Out {
    std::uint32_t owner;
    Clock::time_point since;
  };
  struct State {
    explicit State(Limits l) : limits(l) {}
    Limits limits;
    std::mutex mu;
    std::condition_variable answered;
    std::map<Key, Out> out;
    std::map<std::uint32_t, Owner> owners;
    std::uint64_t asks = 0;

    // The owner's record, made when new. Past `limits.owners` the record of
    // the owner asked of least lately whose work has all landed goes: a
    // worker holds its owner's record.
    Owner& owner(std::uint32_t id) {
      const auto [it, made] = owners.try_emplace(id);
      it->second.asked = ++asks;
      if (made && owners.size() > limits.owners) {
        auto idle = owners.end();
        for (auto i = owners.begin(); i != owners.end(); ++i)
          if (i->second.out == 0 && i != it && (idle == owners.end() || i->second.asked < idle->second.asked)) idle = i;
        if (idle != owners.end()) owners.erase(idle);
      }
      return it->second;
    }

    // The wait the owner may still cost, earned back since it last waited.
    Clock::duration may_wait(Owner& o, Clock::time_point now) const {
      const Clock::duration wait = limits.wait;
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

    void keep(Owner& o, const Key& key, Value v) {
      if (o.answers.size() >= limits.kept && !o.answers.contains(key)) o.answers.clear();
      o.answers.insert_or_assign(key, Kept{std::move(v), Clock::now()});
    }

    // On the worker: the answer lands for the caller waiting, is kept when
    // `kept`, and the owner may ask again.
    static void run(const std::shared_ptr<State>& self, std::uint32_t owner, Key key, Work work, bool kept,
                    const std::shared_ptr<std::optional<Value>>& landed) {
      Value v = work();
      {
        const std::lock_guard lock(self->mu);
        auto& o = self->owners[owner];
        if (kept) self->keep(o, key, v);
        *landed = std::move(v);
        --o.out;
        self->out.erase(key);
      }
      self->answered.notify_all();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace tavrind
