/* Preloaded into a program the sweep tests start as a child, to change
 * what the proc files show of it the way any program may, unprivileged:
 * with DODGE_THREAD, main runs in a second thread while the first ends
 * (pthread_exit), leaving the main thread a zombie; otherwise the process
 * makes itself non-dumpable before main. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>

#ifdef DODGE_THREAD
typedef int (*main_fn)(int, char**, char**);
typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

static main_fn real_main;
static int saved_argc;
static char** saved_argv;
static char** saved_envp;

static void* run_main(void* arg) {
  (void)arg;
  exit(real_main(saved_argc, saved_argv, saved_envp));
}

static int first_thread(int argc, char** argv, char** envp) {
  saved_argc = argc;
  saved_argv = argv;
  saved_envp = envp;
  pthread_t t;
  if (pthread_create(&t, NULL, run_main, NULL) != 0) return 125;
  pthread_exit(NULL);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  real_main = main;
  const start_fn next = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  return next(first_thread, argc, argv, init, fini, rtld_fini, stack_end);
}
#else
__attribute__((constructor)) static void not_dumpable(void) { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
#endif
