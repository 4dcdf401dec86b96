#include <iostream>
#include <vector>

#include "tavrin/sys/clock.hpp"
#include "tavrind/helper_io.hpp"
#include "tavrind/tavrin_pair.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args)) return tavrind::helper_io::print_usage(tavrind::tavrin_pair::kUsage);
  const tavrind::tavrin_pair::Paths paths;
  const auto& runner = tavrin::sys::process::system_runner();
  const auto dialogs = tavrind::helper_io::Dialogs::for_invoker(runner);
  const tavrind::tavrin_pair::Context cx{paths, runner, dialogs, tavrin::sys::RealClock{}.now_utc(), std::cerr};
  return tavrind::tavrin_pair::main(cx, args);
}
