/*
 * Entry point of tavrin-learn. After the grammar check, it copies the whole environment as
 * "NAME=value" strings and passes it with the arguments, replace_image and stderr to the helper's
 * main.
 */
#include <unistd.h>

#include <iostream>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/tavrin_learn.hpp"

namespace {

constexpr tavrin::primitives::command_line::Grammar kGrammar{"tavrin-learn", tavrind::helpers::tavrin_learn::kUsage, {}, {}, 1};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  std::vector<std::string> env;
  // Stops at environ's null terminator and also copes with a null environ.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return tavrind::helpers::tavrin_learn::main({}, args, env, tavrin::sys::process::replace_image, std::cerr);
}
