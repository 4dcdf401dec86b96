/*
 * Entry point of tavrin-pair. After the grammar check, it builds a context of default paths, the
 * system runner, dialogs for whoever invoked it, the current UTC time and stderr, and passes it
 * with the arguments to the helper's main.
 */
#include <iostream>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/tavrin_pair.hpp"

namespace {

// The two options the grammar treats as taking a value.
constexpr std::string_view kValued[] = {"--link", "--subject"};
constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-pair", tavrind::helpers::tavrin_pair::kUsage, kValued, {}, 0};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  const tavrind::helpers::tavrin_pair::Paths paths;
  const auto& runner = tavrin::sys::process::system_runner();
  // Dialogs are derived from the same runner the context carries.
  const auto dialogs = tavrind::helpers::helper_io::Dialogs::for_invoker(runner);
  const tavrind::helpers::tavrin_pair::Context cx{paths, runner, dialogs, tavrin::sys::RealClock{}.now_utc(), std::cerr};
  return tavrind::helpers::tavrin_pair::main(cx, args);
}
