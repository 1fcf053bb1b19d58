// Pins the C library functions whose default version moved past 2.17 to
// the versions every glibc since 2.17 has, so that one binary loads on all
// of them. glibc 2.34 (2.32 for pthread_sigmask) moved libdl and libpthread
// into libc and gave these names a new default version there; the old
// versions stay as compatibility symbols, and on an older glibc the same
// versions are found in libdl.so.2 and libpthread.so.0, which the addon
// lists as needed.
//
// Include it in every file that calls one of them: a directive binds only the
// references of the file it is in. The floor check of the test suite names
// any call that escapes it.
#pragma once

#include <features.h>

// Other C libraries (musl) keep one version of every name: nothing to pin.
#if defined(__GLIBC__)

// The first version glibc gave each architecture, which every glibc of it has.
#if defined(__x86_64__)
#define INPLACE_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define INPLACE_GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__)
#define INPLACE_GLIBC_BASE "GLIBC_2.4"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define INPLACE_GLIBC_BASE "GLIBC_2.17"
#elif defined(__s390x__)
#define INPLACE_GLIBC_BASE "GLIBC_2.2"
#elif defined(__riscv) && __riscv_xlen == 64
#define INPLACE_GLIBC_BASE "GLIBC_2.27"
#else
#error "no glibc base version is known for this architecture"
#endif

#define INPLACE_GLIBC_PIN(name) __asm__(".symver " #name "," #name "@" INPLACE_GLIBC_BASE)

INPLACE_GLIBC_PIN(dlopen);
INPLACE_GLIBC_PIN(dlsym);
INPLACE_GLIBC_PIN(dlerror);
INPLACE_GLIBC_PIN(dlclose);
INPLACE_GLIBC_PIN(pthread_rwlock_wrlock);
INPLACE_GLIBC_PIN(pthread_rwlock_rdlock);
INPLACE_GLIBC_PIN(pthread_rwlock_unlock);
INPLACE_GLIBC_PIN(pthread_sigmask);

#undef INPLACE_GLIBC_PIN

#endif  // defined(__GLIBC__)
