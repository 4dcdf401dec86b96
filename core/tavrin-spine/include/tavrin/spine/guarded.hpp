#pragma once
// A value behind a mutex that carries a name. A failure escaping the
// guarded section leaves the value untrustworthy: the process stops with a
// line naming the lock. One mutex may be known under two names (one per
// side that uses it): `with_as` names the side.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::spine {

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
      poisoned(name, e.what());
    } catch (...) {
      poisoned(name, "unknown failure");
    }
  }

 private:
  [[noreturn]] static void poisoned(std::string_view name, std::string_view why) {
    std::string line = std::string(name) + " (" + std::string(why) + ")\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }

  std::string name_;
  std::mutex mutex_;
  T value_;
};

}  // namespace tavrin::spine
