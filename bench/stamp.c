// The exec target of the latency figures. Its first act is reading
// CLOCK_MONOTONIC, the clock behind process.hrtime.bigint(), so the stamp
// minus the caller's time taken right before the exec call is the latency
// up to the start of the new image's main. Linked statically:
// no dynamic loader runs between the exec and main, whoever calls it.
//
// Prints "<stamp ns> <argc> <argv[0]>": callers carry their own time in
// argv[0] as 16 hexadecimal digits (a slot this program does not use); argc
// confirms that the whole vector arrived.
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long stamp = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
  printf("%lld %d %s\n", stamp, argc, argc > 0 ? argv[0] : "");
  return 0;
}
