'use strict';
// Loads the native addon and exports its own exports object, unchanged.
const path = require('node:path');
const fs = require('node:fs');

const candidates = [
  path.join(__dirname, 'build', 'inplace_exec.node'),
  path.join(__dirname, 'prebuilds', 'linux-x64', 'inplace_exec.node'),
];
const binary = candidates.find((file) => fs.existsSync(file));
if (binary === undefined) {
  throw new Error(
    'inplace-exec: the native addon is not built (looked for build/inplace_exec.node and ' +
      'prebuilds/linux-x64/inplace_exec.node). Build it with `npm install` (or `node scripts/build.js`) ' +
      'in ' + __dirname + '; it needs CMake and g++ 12 or newer.',
  );
}
module.exports = require(binary);
