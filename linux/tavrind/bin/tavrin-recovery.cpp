#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/recovery.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args)) return tavrind::helper_io::print_usage(tavrind::recovery::kUsage);
  tavrin::sys::process::RealProcessRunner runner;
  tavrin::sys::effects::RealCgroupFreezer freezer;
  tavrin::sys::effects::RealVtControl vt;
  auto env = tavrind::helper_io::process_env();
  const auto dialogs = tavrind::helper_io::Dialogs::for_invoker(runner);
  auto outcome = tavrind::recovery::run(args, tavrind::recovery::Paths::production(), env,
                                        tavrind::recovery::Ports{runner, dialogs, freezer, vt});
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
