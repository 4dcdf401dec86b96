/* fork_loop RATE: forks children that end at once, RATE a second, until it
 * is killed: what a build, a busy desktop or any account's shell loop
 * makes of the kernel's process events. */
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long rate = strtol(argv[1], NULL, 10);
  if (rate <= 0) return 2;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long n = 1;; ++n) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, NULL, 0);
    if (n % 16 != 0) continue;
    /* n forks take n / rate seconds: wait for that time when ahead. */
    const long long at = (long long)start.tv_sec * 1000000000LL + start.tv_nsec + n * (1000000000LL / rate);
    struct timespec due = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
  }
}
