// Test scaffolding, never shipped: the few glibc-only names that Debian's
// glibc builds of libstdc++.so.6 and libgcc_s.so.1 use, defined for musl, so
// that Bun's musl build (which needs both, and Debian has no musl build of
// either) runs on Debian's musl. The addon needs none of this.
#include <locale.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>

unsigned int arc4random(void) {
  unsigned int value = 0;
  while (getrandom(&value, sizeof value, 0) != sizeof value) {
  }
  return value;
}

size_t __strftime_l(char *s, size_t n, const char *format, const struct tm *tm, locale_t locale) {
  return strftime_l(s, n, format, tm, locale);
}

// Registers nothing: a thread_local's destructor does not run at thread
// exit. Enough for a test runner; libstdc++ knows no other way here.
int __cxa_thread_atexit_impl(void (*destructor)(void *), void *object, void *dso) {
  (void)destructor;
  (void)object;
  (void)dso;
  return 0;
}

// "Not known to be single-threaded": always safe.
char __libc_single_threaded = 0;

// No such lookup here: the unwinder falls back to dl_iterate_phdr.
int _dl_find_object(void *address, void *result) {
  (void)address;
  (void)result;
  return -1;
}

#if defined(__x86_64__)
// An unknown CPU: code that asks takes its generic path.
struct {
  unsigned int vendor, type, subtype, features[1];
} __cpu_model;
int __cpu_indicator_init(void) { return 0; }
#endif

#if defined(__aarch64__)
unsigned long __getauxval(unsigned long type) { return getauxval(type); }
#endif
