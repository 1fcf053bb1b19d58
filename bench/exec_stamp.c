// The floor set by the kernel for a process that is not Node.js: a small C
// program that execs the stamp with the same argument vector the Node.js
// children pass, taking its time right before execv and carrying it in
// argv[0] exactly as they do.
//   exec_stamp <stamp path> <argument count>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: exec_stamp <stamp path> <argument count>\n");
    return 2;
  }
  long count = strtol(argv[2], NULL, 10);
  if (count < 1) {
    fprintf(stderr, "exec_stamp: the count must be at least 1\n");
    return 2;
  }
  // Every element 16 bytes, as in the Node.js children.
  char **args = calloc((size_t)count + 1, sizeof *args);
  char *bytes = malloc((size_t)count * 17);
  if (args == NULL || bytes == NULL) return 1;
  for (long i = 0; i < count; ++i) {
    args[i] = bytes + i * 17;
    snprintf(args[i], 17, "a%015ld", i);
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  snprintf(args[0], 17, "%016llx", (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec);
  execv(argv[1], args);
  fprintf(stderr, "exec_stamp: execv failed: %s\n", strerror(errno));
  return 1;
}
