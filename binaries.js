'use strict';
// Which binary serves which Linux, for the loader (load-binary.js) and the
// build and release tools (scripts/) alike: the architectures Node.js names
// and the ELF machine of a binary for each, the binaries shipped for each C
// library and where each sits, the binaries each folder holds, the C
// libraries' loaders, and the command
// that builds one from source. index.js's quick path keeps a copy of
// LOADERS in line (a require of this file would add about a seventh to the
// package's require); test/js/loader-agreement.test.js holds both ways to
// one answer.

// Every architecture Node.js names (process.arch) and the ELF machine,
// class and byte order of a binary for it, so that a build/ made on any of
// them is known as its own.
const ARCHES = {
  x64: { machine: 62, bits: 64, order: 'LE' },
  arm64: { machine: 183, bits: 64, order: 'LE' },
  arm: { machine: 40, bits: 32, order: 'LE' },
  ppc64: { machine: 21, bits: 64, order: 'LE' },
  s390x: { machine: 22, bits: 64, order: 'BE' },
  riscv64: { machine: 243, bits: 64, order: 'LE' },
  ia32: { machine: 3, bits: 32, order: 'LE' },
  loong64: { machine: 258, bits: 64, order: 'LE' },
  mips64el: { machine: 8, bits: 64, order: 'LE' },
  mipsel: { machine: 8, bits: 32, order: 'LE' },
  mips: { machine: 8, bits: 32, order: 'BE' },
  ppc: { machine: 20, bits: 32, order: 'BE' },
  s390: { machine: 22, bits: 32, order: 'BE' },
};

// The architectures of the prebuilt binaries of each C library. Debian's
// armhf, which the arm one is built for, is ARMv7.
const SHIPPED = {
  glibc: ['x64', 'arm64', 'arm', 'ppc64', 's390x', 'riscv64'],
  musl: ['x64', 'arm64'],
};
const SHIPPED_TEXT =
  'Binaries are shipped for linux-x64 and linux-arm64 with glibc 2.17+ or musl 1.2.3+, and for linux-arm (ARMv7), ' +
  'linux-ppc64 (little-endian), linux-s390x and linux-riscv64 with glibc 2.28+.';

// musl's loader and glibc's on each architecture a binary ships for: which
// of them a system has tells its C library.
const LOADERS = {
  x64: { musl: '/lib/ld-musl-x86_64.so.1', glibc: '/lib64/ld-linux-x86-64.so.2' },
  arm64: { musl: '/lib/ld-musl-aarch64.so.1', glibc: '/lib/ld-linux-aarch64.so.1' },
  arm: { musl: '/lib/ld-musl-armhf.so.1', glibc: '/lib/ld-linux-armhf.so.3' },
  ppc64: { musl: '/lib/ld-musl-powerpc64le.so.1', glibc: '/lib64/ld64.so.2' },
  s390x: { musl: '/lib/ld-musl-s390x.so.1', glibc: '/lib/ld64.so.1' },
  riscv64: { musl: '/lib/ld-musl-riscv64.so.1', glibc: '/lib/ld-linux-riscv64-lp64d.so.1' },
};

// Alpine's glibc compatibility layer: with it, a glibc runtime runs where
// musl's loader is, so the files alone do not tell.
const GCOMPAT = '/lib/libgcompat.so.0';

// The binaries of every build and every prebuilds/ folder, by file name:
// the addon, whose exports are the main entry's, and the hot-restart
// module's own binding (lib/hot-restart/binding.js), which the main entry
// must not export. `what` names each in the loader's error.
const BINARIES = [
  { file: 'inplace_exec.node', exports: ['execvp', 'doNotCloseOnExit'], what: 'native addon' },
  {
    file: 'inplace_hot_restart.node',
    exports: ['closeOnExec', 'reap', 'socketPair', 'sendDescriptors', 'receiveDescriptors'],
    what: 'hot-restart binding',
  },
];
const [{ file: BINARY }, { file: HOT_RESTART_BINARY }] = BINARIES;
// The folder of the prebuilt binary for an architecture and C library, below prebuilds/.
const prebuiltFolder = (arch, libc) => `linux-${arch}${libc === 'musl' ? '-musl' : ''}`;

const BUILD_COMMAND = 'npx inplace-exec-build';
const NEEDS =
  'CMake 3.20+ and g++ 12+ (Debian and Ubuntu: apt-get install cmake g++; Alpine: apk add build-base cmake)';

module.exports = {
  ARCHES,
  SHIPPED,
  SHIPPED_TEXT,
  LOADERS,
  GCOMPAT,
  BINARIES,
  BINARY,
  HOT_RESTART_BINARY,
  prebuiltFolder,
  BUILD_COMMAND,
  NEEDS,
};
