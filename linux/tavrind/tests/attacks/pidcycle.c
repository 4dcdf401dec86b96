// pidcycle TARGET NOTIFY PROG ARGV0 ARGS...: forks until the kernel gives
// TARGET again, sending NOTIFY SIGUSR1 as the counter comes near it (so
// that the process under TARGET ends just before), and runs PROG under
// TARGET. Prints the forks made.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const pid_t target = atoi(argv[1]), notify = atoi(argv[2]);
  int told = 0;
  long forks = 0;
  for (long n = 0; n < 200000; ++n) {
    pid_t p = vfork();
    if (p == 0) {
      if (getpid() == target) { int fd = open("/dev/null", O_RDWR); dup2(fd, 1); dup2(fd, 2); execv(argv[3], argv + 4); _exit(127); }
      _exit(0);
    }
    if (p < 0) continue;
    ++forks;
    if (p == target) { printf("hit after %ld forks\n", forks); return 0; }
    waitpid(p, NULL, 0);
    if (!told && p < target && target - p < 400) { kill(notify, SIGUSR1); told = 1; usleep(20000); }
  }
  printf("missed after %ld forks\n", forks);
  return 1;
}
