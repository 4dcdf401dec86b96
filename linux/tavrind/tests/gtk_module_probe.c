/* Test module: what a display's owner would name in Gtk/Modules. Loaded
 * into a process, it records that process's ids in a file beside itself,
 * "loaded.<pid>" holding "<uid> <euid> <command>", and ends the process
 * (a dialog it loads into answers nothing). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(void) __attribute__((constructor));

static void record(void) {
  Dl_info self;
  if (!dladdr((void*)record, &self) || !self.dli_fname) _exit(0);
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", self.dli_fname);
  char* slash = strrchr(dir, '/');
  if (!slash) _exit(0);
  *slash = '\0';
  char comm[64] = "?";
  int c = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (c >= 0) {
    ssize_t n = read(c, comm, sizeof comm - 1);
    comm[n > 0 ? n : 0] = '\0';
    if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
    close(c);
  }
  char path[4200];
  snprintf(path, sizeof path, "%s/loaded.%d", dir, (int)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dprintf(fd, "%u %u %s\n", (unsigned)getuid(), (unsigned)geteuid(), comm);
    close(fd);
  }
  _exit(0);
}

/* GTK looks for this entry point; it never gets this far. */
void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}
