/* A child's own process that shows a program's line without running it:
 *
 *   held_exec traced FILE ARGV...   execs FILE with ARGV under
 *                                   PTRACE_TRACEME: it stops at the exec,
 *                                   with this process as its tracer;
 *   held_exec stopped FILE ARGV...  execs FILE with ARGV, then stops it
 *                                   (SIGSTOP) once it runs FILE.
 *
 * Prints the held process's pid once it is held, then waits to be killed,
 * holding it. Needs no privilege: any account may do this to any program
 * it may run. */
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int runs(pid_t pid, const char* file) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, file) == 0;
}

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
    if (traced && ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(1);
    execv(argv[2], argv + 3);
    _exit(127);
  }
  if (!traced) {
    const struct timespec pause_a_while = {0, 1000000};
    while (!runs(held, argv[2])) {
      if (waitpid(held, NULL, WNOHANG) == held) return 1;
      nanosleep(&pause_a_while, NULL);
    }
    kill(held, SIGSTOP);
  }
  int status = 0;
  if (waitpid(held, &status, WUNTRACED) != held || !WIFSTOPPED(status)) return 1;
  printf("%d\n", (int)held);
  fflush(stdout);
  for (;;) pause();
}
