/*
 * Entry point of tavrin-pair-invite. After the grammar check, it reads the UTC time once and
 * passes it with stdout and stderr to the helper's main.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/tavrin_pair_invite.hpp"

namespace {

constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrin-pair-invite", tavrind::helpers::tavrin_pair_invite::kUsage, {}, {}, 0};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto done = tavrin::primitives::command_line::answer(args, kGrammar)) return *done;
  return tavrind::helpers::tavrin_pair_invite::main({}, tavrin::sys::RealClock{}.now_utc(), std::cout, std::cerr);
}
