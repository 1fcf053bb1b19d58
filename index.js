'use strict';
// Loads the native addon made for this machine and exports the addon's own
// exports object, unchanged. The quick way, taken on every load of an
// installed package: no build/, and the prebuilt binary for this
// architecture and C library loads. Anything else goes the careful way.
const fs = require('node:fs');
const { constants } = require('node:os');
const path = require('node:path');

// Deno without --allow-read throws where Node.js would answer: a file it may
// not look at counts as absent, so --allow-ffi alone loads the addon there.
const exists = (file) => {
  try {
    return fs.existsSync(file);
  } catch {
    return false;
  }
};
// The C library of this runtime, never of the system: a runtime built for
// glibc has glibc's own RTLD_DEEPBIND, which musl lacks. A musl runtime
// needs musl's loader, so where none is installed the runtime is glibc's.
// (A runtime built for glibc on Alpine's gcompat gets the glibc binary, as it
// is one itself.) Costs no file access on glibc.
const muslLoader = { x64: '/lib/ld-musl-x86_64.so.1', arm64: '/lib/ld-musl-aarch64.so.1' }[process.arch];
const libc = 'RTLD_DEEPBIND' in (constants.dlopen ?? {}) || muslLoader === undefined || !exists(muslLoader) ? 'glibc' : 'musl';
const built = path.join(__dirname, 'build', 'inplace_exec.node');
let addon = null;
if (!exists(built)) {
  const dir = `${process.platform}-${process.arch}${libc === 'musl' ? '-musl' : ''}`;
  try {
    addon = require(path.join(__dirname, 'prebuilds', dir, 'inplace_exec.node'));
  } catch {
    // The careful way says why.
  }
}
module.exports = addon ?? require('./load-binary.js').loadBinary({ libc });

// Names the exports for Node.js's static analysis of CommonJS, so that ESM
// can import them by name; never runs.
0 && (module.exports = { execvp, doNotCloseOnExit });
