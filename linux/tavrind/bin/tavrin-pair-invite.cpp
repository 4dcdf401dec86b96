#include <iostream>
#include <string>
#include <vector>

#include "tavrin/sys/clock.hpp"
#include "tavrind/helper_io.hpp"
#include "tavrind/tavrin_pair_invite.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args))
    return tavrind::helper_io::print_usage(tavrind::tavrin_pair_invite::kUsage);
  return tavrind::tavrin_pair_invite::main({}, tavrin::sys::RealClock{}.now_utc(), std::cout, std::cerr);
}
