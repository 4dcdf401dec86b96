/*
 * Entry point of tavrin-device-code. When answer settles the command line from the grammar, its
 * value is the exit status. Otherwise XDG_RUNTIME_DIR, if set, is passed with the system process
 * runner and stderr to the helper's main, whose result is the exit status.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/tavrin_device_code.hpp"

namespace {

constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-device-code", tavrind::helpers::tavrin_device_code::kUsage, {}, {}, 0};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  std::optional<std::string> runtime_dir;
  // An unset variable leaves runtime_dir empty, which differs from a set but empty value.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = v;
  return tavrind::helpers::tavrin_device_code::main({}, runtime_dir, tavrin::sys::process::system_runner(), std::cerr);
}
