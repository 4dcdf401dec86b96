#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin/sys/process.hpp"
#include "tavrind/helper_io.hpp"
#include "tavrind/settings.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tavrind::helper_io::asks_for_help(args)) return tavrind::helper_io::print_usage(tavrind::settings::kUsage);
  tavrin::sys::process::RealProcessRunner runner;
  auto read_input = []() -> std::optional<std::string> {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return std::nullopt;
    return all;
  };
  const auto dialogs = tavrind::helper_io::Dialogs::for_invoker(runner);
  auto outcome = tavrind::settings::run(args, tavrind::settings::Paths::production(), dialogs, read_input);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
