/*
 * Entry point of tavrin-recovery. After the grammar check, it builds real process, cgroup-freezer
 * and VT-control effects, the process environment and dialogs for the invoker. It then runs
 * recovery with the production paths, writes the outcome's error text to stderr and exits with its
 * status.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/recovery.hpp"

namespace {

// --thaw-all is taken as a flag with no value.
constexpr std::string_view kFlags[] = {"--thaw-all"};
constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-recovery", tavrind::helpers::recovery::kUsage, {}, kFlags, 0};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  tavrin::sys::process::RealProcessRunner runner;
  tavrin::sys::effects::RealCgroupFreezer freezer;
  tavrin::sys::effects::RealVtControl vt;
  auto env = tavrind::helpers::helper_io::process_env();
  const auto dialogs = tavrind::helpers::helper_io::Dialogs::for_invoker(runner);
  // The ports bundle the runner, dialogs, freezer and vt made above in main.
  auto outcome = tavrind::helpers::recovery::run(args, tavrind::helpers::recovery::Paths::production(), env,
                                        tavrind::helpers::recovery::Ports{runner, dialogs, freezer, vt});
  // err is written even when empty; fputs then writes nothing.
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
