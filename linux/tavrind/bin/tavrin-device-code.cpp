#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tavrind/helper_io.hpp"
#include "tavrind/tavrin_device_code.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args))
    return tavrind::helper_io::print_usage(tavrind::tavrin_device_code::kUsage);
  std::optional<std::string> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = v;
  return tavrind::tavrin_device_code::main({}, runtime_dir, tavrin::sys::process::system_runner(), std::cerr);
}
