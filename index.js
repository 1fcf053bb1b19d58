'use strict';
// Loads the addon for this machine and exports its own exports object. The
// quick way: no build/, and the prebuilt binary for this architecture and C
// library loads; anything else goes the careful way (load-binary.js), which
// also says why the quick way tells the C library as it does.
const fs = require('node:fs');

// A file Deno may not look at (no --allow-read) counts as absent.
const exists = (file) => {
  try {
    return fs.existsSync(file);
  } catch {
    return false;
  }
};

// musl's loader and glibc's on each architecture a binary ships for: a copy
// of binaries.js's LOADERS, in line, since a require of that file would add
// about a seventh to this one's (test/js/loader-agreement.test.js holds the
// two to one answer).
const LOADERS = {
  x64: ['/lib/ld-musl-x86_64.so.1', '/lib64/ld-linux-x86-64.so.2'],
  arm64: ['/lib/ld-musl-aarch64.so.1', '/lib/ld-linux-aarch64.so.1'],
  arm: ['/lib/ld-musl-armhf.so.1', '/lib/ld-linux-armhf.so.3'],
  ppc64: ['/lib/ld-musl-powerpc64le.so.1', '/lib64/ld64.so.2'],
  s390x: ['/lib/ld-musl-s390x.so.1', '/lib/ld64.so.1'],
  riscv64: ['/lib/ld-musl-riscv64.so.1', '/lib/ld-linux-riscv64-lp64d.so.1'],
};

let addon = null;
const loaders = LOADERS[process.arch];
// An ARMv6 Node.js reports arm too: the careful way says why it gets no binary.
const armv6 = process.arch === 'arm' && Number(process.config?.variables?.arm_version) < 7;
if (loaders !== undefined && !armv6 && !exists(`${__dirname}/build/inplace_exec.node`)) {
  // The runtime's C library in at most three stats: musl only where musl's
  // loader is; glibc where it is not, or where glibc's loader is too and the
  // runtime is a Node.js (for musl it cannot start there) without gcompat;
  // elsewhere the runtime says, by glibc's own RTLD_DEEPBIND. In line, with
  // no function of its own: the first call of one costs its compilation, as
  // much as the stats.
  let musl = '';
  if (exists(loaders[0])) {
    if (!exists(loaders[1])) musl = '-musl';
    else if (
      process.versions.bun !== undefined ||
      process.versions.deno !== undefined ||
      exists('/lib/libgcompat.so.0')
    ) {
      musl = 'RTLD_DEEPBIND' in (require('node:os').constants.dlopen ?? {}) ? '' : '-musl';
    }
  }
  try {
    addon = require(`${__dirname}/prebuilds/${process.platform}-${process.arch}${musl}/inplace_exec.node`);
  } catch {
    // The careful way says why.
  }
}
module.exports = addon ?? require('./load-binary.js').loadBinary();

// Names the exports for Node.js's static analysis of CommonJS, so that ESM
// can import them by name; never runs.
0 && (module.exports = { execvp, doNotCloseOnExit });
