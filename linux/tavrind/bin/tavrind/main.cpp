// tavrind: the root daemon. No arguments, no configuration file, no signal
// handlers: a stop by the service manager ends it at once.
#include <csignal>
#include <cstdio>

#include "tavrin/primitives/command_line.hpp"
#include "tavrind/runtime/log.hpp"
#include "tavrind/runtime/run.hpp"

namespace {

constexpr tavrin::primitives::command_line::Grammar kGrammar{
    "tavrind",
    "usage: tavrind  (the Tavrin daemon: run it as root at boot, from a service unit of your own, as the README "
    "shows; it takes no arguments)\n"};

}  // namespace

int main(int argc, char** argv) {
  // Refused before anything is read or written: a second daemon started by
  // hand must not begin enforcing.
  if (auto done = tavrin::primitives::command_line::answer(tavrin::primitives::command_line::arguments(argc, argv),
                                                           kGrammar))
    return *done;
  // Relay sockets and child pipes must fail as errors, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  tavrind::runtime::DaemonConfig config;
  auto done = tavrind::runtime::run(config);
  if (!done) {
    tavrind::runtime::log_line("tavrind: fatal: " + done.error());
    return 1;
  }
  return 0;
}
