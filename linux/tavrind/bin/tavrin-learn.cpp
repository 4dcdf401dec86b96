#include <unistd.h>

#include <iostream>
#include <vector>

#include "tavrin/sys/process.hpp"
#include "tavrind/helper_io.hpp"
#include "tavrind/tavrin_learn.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args)) return tavrind::helper_io::print_usage(tavrind::tavrin_learn::kUsage);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return tavrind::tavrin_learn::main({}, args, env, tavrin::sys::process::replace_image, std::cerr);
}
