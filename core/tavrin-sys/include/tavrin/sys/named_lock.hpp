#pragma once
// A mutual-exclusion lock with a name. A failure escaping the guarded
// section means the guarded state can no longer be trusted: the process
// stops with the lock's name as its message.

#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin::sys {

class NamedLock {
 public:
  explicit NamedLock(std::string name) : name_(std::move(name)) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& name() const { return name_; }

  // Runs f while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    try {
      return f();
    } catch (const std::exception& e) {
      poisoned(e.what());
    } catch (...) {
      poisoned("unknown failure");
    }
  }

 private:
  [[noreturn]] void poisoned(std::string_view why) const;

  std::string name_;
  std::mutex mutex_;
};

}  // namespace tavrin::sys
