#pragma once
// What the administrator helpers share: zenity runs, the environment and
// the caller's uid as pkexec gives it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::helper_io {

// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// This process's environment.
EnvLookup process_env();

// "zenity" with `args`, standard error discarded; standard output captured
// unless `out` says otherwise.
tavrin::sys::process::Command zenity_command(std::vector<std::string> args,
                                             tavrin::sys::process::Stdio out = tavrin::sys::process::Stdio::Capture);

// zenity's answer: its output (lossy UTF-8, trimmed) when it exited with 0;
// none when it could not start or exited otherwise.
std::optional<std::string> zenity(const tavrin::sys::process::ProcessRunner& runner, std::vector<std::string> args);

// An unsigned 32-bit decimal number with one optional leading "+".
std::optional<std::uint32_t> parse_uid(std::string_view text);

// Whether any argument is "--help" or "-h": the program then prints its
// usage lines on standard output and does nothing else.
bool asks_for_help(std::span<const std::string> args);
// Writes `usage` to standard output; the exit status of a --help run (0).
int print_usage(std::string_view usage);

}  // namespace tavrind::helper_io
