#pragma once
// The texts the lock panel shows under its title: the allowed windows of
// the week, the daily screen-time line and when the child can come back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/schedule/clause.hpp"

namespace tavrin::spine {

struct LockInfo {
  std::vector<std::string> lines;     // window lines, then the screen-time line
  std::optional<std::string> title;   // instead of the lock reason's title
  std::optional<std::string> detail;  // instead of the lock reason's sentence
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

namespace lock_info {

// "07:00 – 20:00, 21:00 – 22:00"; "no screen time" for none or an empty list.
std::string windows_text(const schedule::WindowList* windows);

// `opens_in_secs`: seconds until the schedule next opens, when known.
LockInfo lock_info(const schedule::GrantSchedule* schedule, const schedule::GrantBudget* budget,
                   std::optional<std::int64_t> opens_in_secs, std::uint64_t used_today_secs, std::int64_t now);

}  // namespace lock_info

}  // namespace tavrin::spine
