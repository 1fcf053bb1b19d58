'use strict';
// Loads the native addon made for this machine and exports the addon's own
// exports object, unchanged. The quick way, taken on every load of an
// installed package on glibc: no build/, no musl loader, and the prebuilt
// binary for this architecture loads. Anything else goes the careful way.
const fs = require('node:fs');
const path = require('node:path');

const built = path.join(__dirname, 'build', 'inplace_exec.node');
const muslLoader = { x64: '/lib/ld-musl-x86_64.so.1', arm64: '/lib/ld-musl-aarch64.so.1' }[process.arch];
// Deno without --allow-read throws where Node.js would answer: a file it may
// not look at counts as absent, so --allow-ffi alone loads the addon there.
const exists = (file) => {
  try {
    return fs.existsSync(file);
  } catch {
    return false;
  }
};
let addon = null;
if (!exists(built) && !(muslLoader !== undefined && exists(muslLoader))) {
  try {
    addon = require(path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'inplace_exec.node'));
  } catch {
    // The careful way says why.
  }
}
module.exports = addon ?? require('./load-binary.js').loadBinary();

// Names the exports for Node.js's static analysis of CommonJS, so that ESM
// can import them by name; never runs.
0 && (module.exports = { execvp, doNotCloseOnExit });
