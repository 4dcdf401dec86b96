#pragma once
// Scripts for the page, held until the page has finished loading and then
// run in arrival order. Main thread only: the host's event loop owns it.

#include <deque>
#include <functional>
#include <string>

namespace tavrin::console {

class ScriptQueue {
 public:
  explicit ScriptQueue(std::function<void(const std::string&)> run) : run_(std::move(run)) {}
  void post(std::string js) {
    if (loaded_) run_(js);
    else held_.push_back(std::move(js));
  }
  // Runs everything held so far; later scripts run at once.
  void load_finished() {
    loaded_ = true;
    while (!held_.empty()) {
      auto js = std::move(held_.front());
      held_.pop_front();
      run_(js);
    }
  }

 private:
  std::function<void(const std::string&)> run_;
  std::deque<std::string> held_;
  bool loaded_ = false;
};

}  // namespace tavrin::console
