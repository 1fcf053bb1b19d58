#!/usr/bin/env node
// npm pack's prepack step: builds a release binary for each architecture the
// package ships, each in its own build folder (so build/, which may be
// configured for tests or sanitizers, is never what ships), strips it, checks
// it against the glibc floor and copies it to prebuilds/linux-<arch>/, where
// the loader finds it. arm64 is cross-built with Debian's
// g++-aarch64-linux-gnu.
//
// A release ships both. INPLACE_EXEC_PREBUILD_ARCHS=x64 packs only the
// binaries named, for a test on a machine without the cross compiler.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cmakeBuild, loadProblem, root } = require('./build.js');
const { checkFloor, formatSummary } = require('./check-floor.js');

const TARGETS = [
  { arch: 'x64', configure: [], strip: 'strip' },
  {
    arch: 'arm64',
    configure: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`],
    strip: 'aarch64-linux-gnu-strip',
    needs: 'g++-aarch64-linux-gnu',
  },
];

function strip(tool, file) {
  // Symbols only the linker needed: the package is smaller without them.
  const result = spawnSync(tool, ['--strip-unneeded', file], { stdio: ['ignore', 2, 2] });
  if (result.error) throw new Error(`prebuild: ${tool} cannot be run (${result.error.code ?? result.error.message})`);
  if (result.status !== 0) throw new Error(`prebuild: ${tool} failed on ${file}`);
}

function prebuild({ arch, configure, strip: stripTool, needs }) {
  const dir = path.join(root, 'prebuilds', `linux-${arch}`);
  const destination = path.join(dir, 'inplace_exec.node');
  // Named *.node so that require() loads it as an addon.
  const staging = path.join(dir, `inplace_exec.tmp-${process.pid}.node`);
  try {
    let built;
    try {
      built = cmakeBuild(path.join(root, `build-prebuild-${arch}`), ['-DINPLACE_TESTS=OFF', '-DINPLACE_SANITIZE=OFF', ...configure]);
    } catch (e) {
      throw new Error(`${e.message}${needs ? ` (the ${arch} build needs Debian's ${needs})` : ''}`);
    }
    // Whatever else is in the folder would ship too.
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(built, staging);
    strip(stripTool, staging);
    const floor = checkFloor(staging);
    if (floor.problems.length > 0) {
      throw new Error(`prebuild: the ${arch} binary is past the floor:\n${floor.problems.map((p) => `  ${p}`).join('\n')}`);
    }
    if (arch === process.arch) {
      const problem = loadProblem(staging);
      if (problem) throw new Error(`prebuild: the ${arch} binary does not load: ${problem}`);
    }
    fs.renameSync(staging, destination);
    console.error(`prebuild: ${fs.statSync(destination).size} bytes: ${formatSummary({ ...floor.summary, file: path.relative(root, destination) })}`);
  } catch (e) {
    fs.rmSync(staging, { force: true });
    throw e;
  }
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  console.error(`prebuild: the binaries are made on linux-x64 (arm64 is cross-built there), not ${process.platform}-${process.arch}`);
  process.exit(1);
}
const wanted = (process.env.INPLACE_EXEC_PREBUILD_ARCHS || TARGETS.map((t) => t.arch).join(',')).split(',');
const unknown = wanted.filter((arch) => !TARGETS.some((t) => t.arch === arch));
if (unknown.length > 0) {
  console.error(`prebuild: no target ${unknown.join(', ')} (INPLACE_EXEC_PREBUILD_ARCHS takes ${TARGETS.map((t) => t.arch).join(', ')})`);
  process.exit(2);
}
try {
  for (const target of TARGETS) {
    if (wanted.includes(target.arch)) prebuild(target);
    else console.error(`prebuild: ${target.arch} left out (INPLACE_EXEC_PREBUILD_ARCHS=${wanted.join(',')})`);
  }
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
