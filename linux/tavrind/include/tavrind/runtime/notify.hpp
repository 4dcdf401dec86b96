#pragma once
// Desktop notifications for a child, run as the child through `runuser`
// and `env`, pointed at the child's own session bus and X display.
//
// `notify_child` never waits for the notification and never reports
// failure: the runner's reaper thread waits for the process, and nothing
// records whether it worked. A uid without an account starts nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::runtime {

inline constexpr std::string_view kWarnTitle = "Tavrin — time's almost up";
inline constexpr std::string_view kWarnTenBody = "10 minutes left";
inline constexpr std::string_view kWarnOneBody = "1 minute left — save your game";

// The notification's whole command line, program first.
std::vector<std::string> notify_argv(std::string_view user, std::uint32_t uid, std::string_view display,
                                     std::string_view title, std::string_view body);

void notify_child(std::string_view passwd, std::uint32_t uid, std::string_view display, std::string_view title,
                  std::string_view body,
                  const tavrin::sys::process::ProcessRunner& runner = tavrin::sys::process::system_runner());

}  // namespace tavrind::runtime
