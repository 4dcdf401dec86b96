#pragma once
#include <array>
#include <cstdint>

#include "tavrin/sys/error.hpp"

namespace tavrin::sys {

// The replay guard ("consumed.json"): ids of answered requests with the
// moment their protection ends.
class ConsumedIdStore {
 public:
  virtual ~ConsumedIdStore() = default;
  // True when the id was unknown and is now recorded (saved); false when it
  // had been consumed before.
  virtual SysResult<bool> check_and_consume(const std::array<std::uint8_t, 32>& id, std::uint64_t expiry) = 0;
  // Drops every id whose expiry is at or before `now`.
  virtual SysResult<void> purge_expired(std::uint64_t now) = 0;
};

}  // namespace tavrin::sys
