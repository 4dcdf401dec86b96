#pragma once
// Pieces shared by the command and snapshot sources of console_core.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/console/console.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::console {

// The whole file as bytes, regular files only; none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

struct ChildScan {
  std::vector<primitives::json::Value> children;
  std::vector<std::string> users;
  std::string listing;  // the outcome of listing the limits directory
};
ChildScan scan_children(const Context& ctx);

// The client the console's asks run, found on PATH as the runner finds it.
inline constexpr std::string_view kAskClient = "tavrin";
// Whether the client is installed: without it the page offers no asks.
bool ask_client_installed(const Context& ctx);

// Ordinary accounts that could become a child, in passwd order.
std::vector<std::string> candidates(const Context& ctx, const std::optional<std::string>& viewer,
                                    const std::vector<std::string>& children);

}  // namespace tavrin::console
