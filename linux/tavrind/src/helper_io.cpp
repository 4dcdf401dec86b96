#include "tavrind/helper_io.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tavrin/primitives/text.hpp"

namespace tavrind::helper_io {

namespace text = tavrin::primitives::text;
namespace process = tavrin::sys::process;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

process::Command zenity_command(std::vector<std::string> args, process::Stdio out) {
  process::Command cmd;
  cmd.program = "zenity";
  cmd.args = std::move(args);
  cmd.out = out;
  cmd.err = process::Stdio::Null;
  return cmd;
}

std::optional<std::string> zenity(const process::ProcessRunner& runner, std::vector<std::string> args) {
  auto out = runner.run(zenity_command(std::move(args)));
  if (!out || !out->status.success()) return std::nullopt;
  return std::string(text::trim(text::from_utf8_lossy(out->out)));
}

std::optional<std::uint32_t> parse_uid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return text::parse_u32(s);
}

bool asks_for_help(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int print_usage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tavrind::helper_io
