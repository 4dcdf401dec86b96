/*
 * Entry point of tavrin-time. After the grammar check, it runs the time tool with production
 * paths, the process environment, the real clock and this process's pid.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrind/helpers/time_tool.hpp"

namespace {

// --user and --minutes take a value.
constexpr std::string_view kValued[] = {"--user", "--minutes"};
constexpr tavrin::primitives::command_line::Grammar kGrammar{"tavrin-time", tavrind::helpers::time_tool::kUsage, kValued, {}, 0};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  tavrin::sys::RealClock clock;
  auto env = tavrind::helpers::helper_io::process_env();
  auto outcome = tavrind::helpers::time_tool::run(args, tavrind::helpers::time_tool::Paths::production(), env, clock, getpid());
  // The outcome's out text goes to stdout before its err text goes to stderr; the status is the
  // exit code.
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
