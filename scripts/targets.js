'use strict';
// Every binary a release ships, all built on linux-x64: its name (its
// folder below prebuilds/ is linux-<name>), Node.js's name of its
// architecture, its C library, and what builds it: Debian's cross compiler
// for the glibc ones but x64's (`triple`), the pinned Zig for musl (`zig`).
// prebuild.js builds them; the tests ask what this machine can build.
const { SHIPPED, prebuiltFolder } = require('../binaries.js');
const { MUSL_FLOOR } = require('./check-floor.js');

const TRIPLES = {
  arm64: 'aarch64-linux-gnu',
  arm: 'arm-linux-gnueabihf',
  ppc64: 'powerpc64le-linux-gnu',
  s390x: 's390x-linux-gnu',
  riscv64: 'riscv64-linux-gnu',
};
const ZIG = { x64: 'x86_64-linux-musl', arm64: 'aarch64-linux-musl' };

const target = (arch, libc, how) => ({ name: prebuiltFolder(arch, libc).replace(/^linux-/, ''), arch, libc, ...how });
const TARGETS = [
  ...SHIPPED.glibc.map((arch) => target(arch, 'glibc', TRIPLES[arch] ? { triple: TRIPLES[arch] } : {})),
  ...SHIPPED.musl.map((arch) => target(arch, 'musl', { zig: ZIG[arch] })),
];

// What a target needs beyond what npm fetches: its cross compiler, or the
// real musl libc.so a musl binary is held to; null for the native build.
function needsOf({ arch, triple, libc }) {
  if (triple) return { command: `${triple}-g++-12`, install: `Debian's g++-${triple}` };
  if (libc === 'musl') return { file: MUSL_FLOOR.libc[arch], install: `Debian's ${MUSL_FLOOR.packages[arch]}` };
  return null;
}

module.exports = { TARGETS, TRIPLES, ZIG, needsOf };
