// tavrind: the root daemon. No arguments, no configuration file, no signal
// handlers: a stop by the service manager ends it at once.
#include <csignal>
#include <cstdio>

#include "tavrind/runtime/log.hpp"
#include "tavrind/runtime/run.hpp"

int main() {
  // Relay sockets and child pipes must fail as errors, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  tavrind::runtime::log_line("tavrind: starting — broker spine for org.quorvel.tavrind");
  tavrind::runtime::DaemonConfig config;
  auto done = tavrind::runtime::run(config);
  if (!done) {
    tavrind::runtime::log_line("tavrind: fatal: " + done.error());
    return 1;
  }
  return 0;
}
