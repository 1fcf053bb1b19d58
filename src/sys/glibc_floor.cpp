// glibc 2.32 added __libc_single_threaded, which the C++ runtime reads to
// skip atomic operations in a process with one thread. A definition of our
// own (hidden, like every symbol here) takes the place of the C library's in
// the link, for our code and the statically linked runtime alike, so the
// binary does not need glibc 2.32. It says "not known to be single-threaded",
// which is always safe, and always true in Node.js, which starts threads of
// its own before any addon loads.
#include <features.h>

#if defined(__GLIBC__)
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): it must have the C library's name.
char __libc_single_threaded = 0;
}
#endif
