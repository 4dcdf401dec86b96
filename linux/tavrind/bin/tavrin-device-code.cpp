#include <cstdlib>
#include <iostream>

#include "tavrind/tavrin_device_code.hpp"

int main() {
  std::optional<std::string> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = v;
  return tavrind::tavrin_device_code::main({}, runtime_dir, tavrin::sys::process::system_runner(), std::cerr);
}
