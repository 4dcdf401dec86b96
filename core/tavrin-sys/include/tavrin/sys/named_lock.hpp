#pragma once
// Locks with a name. A failure escaping the guarded section means the
// guarded state can no longer be trusted: the process stops with a line
// naming the lock.

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::sys {

// Prints "<name> (<why>)" and ends the process.
[[noreturn]] void lock_poisoned(std::string_view name, std::string_view why);

// A value behind a mutex that carries a name. One mutex may be known under
// two names (one per side that uses it): `with_as` names the side.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  const std::string& name() const { return name_; }

  // Runs f(value) while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    return with_as(name_, std::forward<F>(f));
  }
  template <class F>
  decltype(auto) with_as(std::string_view name, F&& f) {
    std::lock_guard guard(mutex_);
    try {
      return f(value_);
    } catch (const std::exception& e) {
      lock_poisoned(name, e.what());
    } catch (...) {
      lock_poisoned(name, "unknown failure");
    }
  }

 private:
  std::string name_;
  std::mutex mutex_;
  T value_;
};

// A named lock that guards files or other state outside the process.
class NamedLock {
 public:
  explicit NamedLock(std::string name) : lock_(std::move(name)) {}

  const std::string& name() const { return lock_.name(); }

  // Runs f() while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    return lock_.with([&](Empty&) -> decltype(auto) { return f(); });
  }

 private:
  struct Empty {};
  Guarded<Empty> lock_;
};

}  // namespace tavrin::sys
