/*
 * Entry point of tavrin-settings. After the grammar check, it runs the settings helper with
 * production paths, dialogs for the invoker and a reader for standard input. It then writes the
 * outcome's error text to stderr and exits with its status.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/settings.hpp"

namespace {

// These six options take a value.
constexpr std::string_view kValued[] = {"--set", "--wake", "--bedtime", "--daily", "--set-learning",
                                        "--clear-learning"};
constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-settings", tavrind::helpers::settings::kUsage, kValued, {}, 0};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  tavrin::sys::process::RealProcessRunner runner;
  // Reads standard input to its end only when called. It gives none when cin reports bad
  // afterwards, otherwise everything read, which may be an empty string.
  auto read_input = []() -> std::optional<std::string> {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return std::nullopt;
    return all;
  };
  const auto dialogs = tavrind::helpers::helper_io::Dialogs::for_invoker(runner);
  auto outcome = tavrind::helpers::settings::run(args, tavrind::helpers::settings::Paths::production(), dialogs, read_input);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
