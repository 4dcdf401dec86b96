#pragma once
// A test's handle of a program it started: dropping it kills the program
// (SIGKILL to the pid we started, then reaped), so a test that fails, or a
// fixture whose constructor throws after starting it, leaves nothing running.

#include <memory>
#include <utility>

#include "tavrin/sys/process.hpp"

namespace tavrin::ipc::testing {

class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(std::unique_ptr<sys::process::Child> child) : child_(std::move(child)) {}
  OwnedChild(OwnedChild&&) noexcept = default;
  OwnedChild& operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
      reset();
      child_ = std::move(other.child_);
    }
    return *this;
  }
  ~OwnedChild() { reset(); }

  void reset() {
    if (child_) child_->kill();
    child_.reset();
  }
  explicit operator bool() const { return child_ != nullptr; }
  sys::process::Child& operator*() const { return *child_; }
  sys::process::Child* operator->() const { return child_.get(); }

 private:
  std::unique_ptr<sys::process::Child> child_;
};

}  // namespace tavrin::ipc::testing
