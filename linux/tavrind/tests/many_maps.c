/* many_maps FILE N: maps the first page of FILE read-only N times, each a
 * mapping of its own, then waits for a signal. A program the sweep tests
 * run as an innocent one whose maps file is many megabytes long. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  const long n = strtol(argv[2], NULL, 10);
  for (long i = 0; i < n; ++i)
    if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 1;
  close(fd);
  for (;;) pause();
}
