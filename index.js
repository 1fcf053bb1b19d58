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

// The runtime's C library in at most three stats: musl only where musl's
// loader is; glibc where it is not, or where glibc's loader is too and the
// runtime is a Node.js (for musl it cannot start there) without gcompat;
// elsewhere the runtime says, by glibc's own RTLD_DEEPBIND.
function quickLibc() {
  const arm = process.arch === 'arm64';
  if (!exists(arm ? '/lib/ld-musl-aarch64.so.1' : '/lib/ld-musl-x86_64.so.1')) return 'glibc';
  if (!exists(arm ? '/lib/ld-linux-aarch64.so.1' : '/lib64/ld-linux-x86-64.so.2')) return 'musl';
  const { bun, deno } = process.versions;
  if (bun === undefined && deno === undefined && !exists('/lib/libgcompat.so.0')) return 'glibc';
  return 'RTLD_DEEPBIND' in (require('node:os').constants.dlopen ?? {}) ? 'glibc' : 'musl';
}

let addon = null;
if (!exists(`${__dirname}/build/inplace_exec.node`)) {
  try {
    const musl = quickLibc() === 'musl' ? '-musl' : '';
    addon = require(`${__dirname}/prebuilds/${process.platform}-${process.arch}${musl}/inplace_exec.node`);
  } catch {
    // The careful way says why.
  }
}
module.exports = addon ?? require('./load-binary.js').loadBinary();

// Names the exports for Node.js's static analysis of CommonJS, so that ESM
// can import them by name; never runs.
0 && (module.exports = { execvp, doNotCloseOnExit });
