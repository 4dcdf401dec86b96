#pragma once
// For the programs that tests start (fake daemons, harnesses, load tools):
// the program ends when the test process that started it ends, however
// that ends (a crash, a time-out's SIGKILL, a hang cut short), and SIGTERM,
// SIGINT and SIGHUP end it whatever its starter left them set to. Call it
// first in main, before any thread is started, so that every thread takes
// the unblocked mask.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tavrin::ipc::testing {

inline void die_with_parent() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&ending, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent gone before the signal was asked for: we are adopted already.
  if (parent == 1 || ::getppid() != parent) ::_exit(1);
}

}  // namespace tavrin::ipc::testing
