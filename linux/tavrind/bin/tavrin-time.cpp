#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/sys/clock.hpp"
#include "tavrind/time_tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args)) return tavrind::helper_io::print_usage(tavrind::time_tool::kUsage);
  tavrin::sys::RealClock clock;
  auto env = tavrind::helper_io::process_env();
  auto outcome = tavrind::time_tool::run(args, tavrind::time_tool::Paths::production(), env, clock, getpid());
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
