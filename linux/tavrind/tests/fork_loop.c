/* fork_loop RATE LOOPS: LOOPS processes fork children that end at once,
 * RATE a second in all, until they are killed: what a build, a busy
 * desktop or any account's shell loop makes of the kernel's process
 * events. */
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const long loops = strtol(argv[2], NULL, 10);
  if (loops <= 0) return 2;
  const long rate = strtol(argv[1], NULL, 10) / loops;
  if (rate <= 0) return 2;
  for (long i = 1; i < loops; ++i)
    if (fork() == 0) break;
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
