// The program of the launcher figure: stamp.c's first act, then it stays
// alive until its standard input closes, so the harness can read the
// memory of the launcher (if one is left) while the program runs. Linked
// statically, as stamp.c is, so both launchers start the same image.
//
// Prints "<stamp ns> <pid>": the pid tells the harness whether the program
// took the launcher's place (exec) or is a child of it (spawn).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long stamp = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
  printf("%lld %d\n", stamp, (int)getpid());
  fflush(stdout);
  // The descriptor may come in non-blocking mode (a Node.js parent can leave
  // it so): wait with poll and read until the end of input.
  char buffer[256];
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got > 0) continue;
    if (errno == EAGAIN) {
      struct pollfd in = {.fd = 0, .events = POLLIN};
      poll(&in, 1, -1);
    } else if (errno != EINTR) {
      return 1;
    }
  }
}
