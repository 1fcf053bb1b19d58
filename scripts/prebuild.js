#!/usr/bin/env node
// npm pack's prepack step: builds a release binary in its own build folder
// (so build/, which may be configured for tests or sanitizers, is never
// what ships) and copies it to prebuilds/<platform>-<arch>/, where the
// loader and the install step find it.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cmakeBuild, loadProblem, root } = require('./build.js');

const target = `${process.platform}-${process.arch}`;
if (target !== 'linux-x64') {
  console.error(`prebuild: only linux-x64 binaries are shipped, not ${target}`);
  process.exit(1);
}

const dir = path.join(root, 'prebuilds', target);
const destination = path.join(dir, 'inplace_exec.node');
// Named *.node so that require() loads it as an addon.
const staging = path.join(dir, `inplace_exec.tmp-${process.pid}.node`);
try {
  const built = cmakeBuild(path.join(root, 'build-prebuild'), ['-DINPLACE_TESTS=OFF', '-DINPLACE_SANITIZE=OFF']);
  // Whatever else is in the folder would ship too.
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(built, staging);
  // Symbols only the linker needed: the package is smaller without them.
  const strip = spawnSync('strip', ['--strip-unneeded', staging], { stdio: ['ignore', 2, 2] });
  if (strip.error && strip.error.code !== 'ENOENT') throw strip.error;
  if (strip.status !== null && strip.status !== 0) throw new Error(`strip failed on ${staging}`);
  const problem = loadProblem(staging);
  if (problem) throw new Error(`prebuild: the binary does not load: ${problem}`);
  fs.renameSync(staging, destination);
  console.error(`prebuild: ${path.relative(root, destination)} (${fs.statSync(destination).size} bytes)`);
} catch (e) {
  fs.rmSync(staging, { force: true });
  console.error(e.message);
  process.exit(1);
}
