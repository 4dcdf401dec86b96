/* A child's own process that shows a program's line without running it:
 *
 *   held_exec traced FILE ARGV...   execs FILE with ARGV under
 *                                   PTRACE_TRACEME: it stops at the exec,
 *                                   with this process as its tracer;
 *   held_exec stopped FILE ARGV...  the same, then lets it go stopped
 *                                   (detached with SIGSTOP): untraced, it
 *                                   stays where the exec left it.
 *
 * Prints the held process's pid once it is held, then waits to be killed,
 * holding it. Needs no privilege: any account may do this to any program
 * it may run. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int traced = strcmp(argv[1], "traced") == 0;
  if (!traced && strcmp(argv[1], "stopped") != 0) return 2;
  const pid_t self = getpid();
  const pid_t held = fork();
  if (held < 0) return 1;
  if (held == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != self) _exit(1);
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(1);
    execv(argv[2], argv + 3);
    _exit(127);
  }
  int status = 0;
  /* The exec's trap. */
  if (waitpid(held, &status, 0) != held || !WIFSTOPPED(status)) return 1;
  if (!traced) {
    if (ptrace(PTRACE_DETACH, held, NULL, (void*)(long)SIGSTOP) != 0) return 1;
    if (waitpid(held, &status, WUNTRACED) != held || !WIFSTOPPED(status)) return 1;
  }
  printf("%d\n", (int)held);
  fflush(stdout);
  for (;;) pause();
}
