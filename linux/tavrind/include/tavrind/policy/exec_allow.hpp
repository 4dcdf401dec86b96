#pragma once
// The daemon's side of an "exec.allow" submission: the display name made
// from the path, and the parameters rebuilt from the file itself (only the
// caller's path is taken from the call).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavrin/primitives/json.hpp"
#include "tavrind/policy/exec_guard.hpp"

namespace tavrind::policy::exec_allow {

// The file name up to its first ".", keeping Unicode letters and digits,
// "-", "_" and the space, trimmed; "app" when nothing is left; at most 128
// characters and never more than 128 bytes, cut on a character boundary.
std::string sanitize_name_from_path(std::string_view path);

struct ExecRequest {
  tavrin::primitives::json::Value params;  // exactly name, sha256, size
  std::string source_path;
};

// Refusals carry the sentence the caller sees.
using ExecResult = std::expected<ExecRequest, std::string>;

// The "path" text of the parameters, checked and turned into a request.
ExecResult plan_exec_allow(const tavrin::primitives::json::Value& params, std::string_view home,
                           std::uint32_t uid, policy::exec_guard::ProbeExec& probe);
ExecResult build_exec_allow_request(const std::string& path, std::string_view home, std::uint32_t uid,
                                    policy::exec_guard::ProbeExec& probe);

}  // namespace tavrind::policy::exec_allow
