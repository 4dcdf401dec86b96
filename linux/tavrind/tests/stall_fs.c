// A file system whose server stops answering: it serves "exe" and "Xorg",
// each with the bytes of the file given (an executable to run from it), and
// "script", a shell script that waits, all owned by the uid given, until it
// is sent SIGUSR1; from then on every request it is asked waits for ever,
// as a child's own server may. Attributes and names are never cached by
// the kernel beyond the request that brought them: every later use of a
// name is one the kernel would confirm with the server.
//
//   tavrind_test_stall_fs <source file> <uid> <mount point> [fuse options]
//
// Prints "ready" once the kernel has opened the connection.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char* bytes;
static size_t size;
static uid_t owner;
static volatile sig_atomic_t stalled;

static void on_usr1(int sig) {
  (void)sig;
  stalled = 1;
}

static void stall(void) {
  while (stalled) pause();
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  printf("ready\n");
  fflush(stdout);
  return NULL;
}

static const char script[] = "sleep 600\n";

// The bytes a served file holds; none for a name not served.
static const char* file_bytes(const char* path, size_t* n) {
  if (strcmp(path, "/exe") == 0 || strcmp(path, "/Xorg") == 0) {
    *n = size;
    return bytes;
  }
  if (strcmp(path, "/script") == 0) {
    *n = sizeof script - 1;
    return script;
  }
  return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  stall();
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  size_t n = 0;
  if (!file_bytes(path, &n)) return -ENOENT;
  st->st_mode = S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_uid = owner;
  st->st_gid = owner;
  st->st_size = (off_t)n;
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  stall();
  size_t n = 0;
  if (!file_bytes(path, &n)) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

static int fs_read(const char* path, char* buf, size_t want, off_t at, struct fuse_file_info* fi) {
  (void)fi;
  stall();
  size_t n = 0;
  const char* from = file_bytes(path, &n);
  if (!from || at < 0 || (size_t)at >= n) return 0;
  if (want > n - (size_t)at) want = n - (size_t)at;
  memcpy(buf, from + at, want);
  return (int)want;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .init = fs_init,
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <source file> <uid> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) return 2;
  struct stat st;
  if (fstat(fileno(in), &st) != 0) return 2;
  size = (size_t)st.st_size;
  bytes = malloc(size ? size : 1);
  if (!bytes || fread(bytes, 1, size, in) != size) return 2;
  fclose(in);
  owner = (uid_t)strtoul(argv[2], NULL, 10);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, NULL);
  // fuse_main's own words: foreground, one thread, the mount point, then
  // the options given.
  char* args[argc + 2];
  int n = 0;
  args[n++] = argv[0];
  args[n++] = "-f";
  args[n++] = "-s";
  for (int i = 3; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  return fuse_main(n, args, &ops, NULL);
}
