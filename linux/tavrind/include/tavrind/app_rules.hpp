#pragma once
// Which running process an app id names, and the app ids that the per-app
// rules block at a moment.
//
// App ids take five forms, told apart in this order: "cmdline:" and a needle
// of at least 8 bytes; "site:" and a learning-site id; a flatpak application
// id (a "." and no "/"); a path (a "/"); any other text, a command name. The
// matching rule never looks at ancestors: callers combine it with the
// ancestor walk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrind::app_rules {

// The whole command line: the words joined with single spaces.
std::string command_line(std::span<const std::string> argv);

// The text after the last "/", or the whole text without one.
std::string_view last_component(std::string_view path);

// Whether `pkg` names the process described by the other arguments. In
// exe-only mode only a path or command name can match, and only by being
// equal to a known `exe`.
bool matches_pkg(std::string_view pkg, std::optional<std::string_view> exe,
                 std::optional<std::string_view> first_word, std::span<const std::string> argv,
                 std::string_view cmdline, std::optional<std::string_view> cgroup, bool exe_only);

// The `pkg` of every rule that blocks at `now`, in rule order, duplicates
// kept. No body, or one that does not read as an app-rules clause, blocks
// nothing.
std::vector<std::string> blocked_pkgs_now(std::optional<std::string_view> body, std::int64_t now);

// The `pkg` of every rule of a stored app-rules clause, in rule order,
// whatever it allows now: the apps the rules govern. Read as
// blocked_pkgs_now reads the clause.
std::vector<std::string> rule_pkgs(std::optional<std::string_view> body);

}  // namespace tavrind::app_rules
