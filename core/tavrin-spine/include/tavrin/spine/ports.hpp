#pragma once
// Where the broker reports changes of its request records.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/spine/lifecycle.hpp"

namespace tavrin::spine {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // A record was created or changed; the id is 64 hexadecimal digits. When
  // this is called the broker's map already holds the new state.
  virtual void request_updated(std::string_view req_id, RequestState state) = 0;
  // The broker never calls this one.
  virtual void lock_state_changed(bool locked, const std::optional<std::string>& reason) = 0;
};

}  // namespace tavrin::spine
