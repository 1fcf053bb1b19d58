#!/usr/bin/env node
// npm pack's prepack step: builds the release binaries (the addon and the
// hot-restart module's binding) for each architecture and C library the
// package ships, each target in its own build folder (so build/, which may be
// configured for tests or sanitizers, is never what ships), strips them,
// checks each against its floor and copies them to prebuilds/linux-<arch>/
// (glibc) or prebuilds/linux-<arch>-musl/, where the loader finds them. The glibc
// binaries but x64's are cross-built with Debian's g++-<triple> (GCC 12);
// both musl binaries with the pinned Zig toolchain (scripts/zig.js), and
// held to a real musl libc.so (Debian's musl and musl:arm64).
//
// The builds run side by side, as many jobs in all as there are cores; each
// one's output goes to its build folder's build.log, shown if it fails.
//
// A release ships all eight. INPLACE_EXEC_PREBUILD_ARCHS=x64,x64-musl packs
// only the binaries named, for a test on a machine without some of the tools.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { cmakeBuildAsync, loadProblem, root } = require('./build.js');
const { checkFloor, formatSummary } = require('./check-floor.js');
const { TARGETS } = require('./targets.js');
const { BINARIES } = require('../binaries.js');
const { zigEnv } = require('./zig.js');

const toolchain = (name) => `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${name}.cmake`)}`;

// How each kind of target is configured, stripped and what it needs.
function recipe({ triple, zig }) {
  if (zig) {
    // Zig strips as it links: binutils' strip would be one more tool per architecture.
    return { configure: [toolchain(zig), '-DCMAKE_MODULE_LINKER_FLAGS=-s'], env: zigEnv };
  }
  if (triple) {
    return {
      configure: [toolchain('linux-gnu-cross'), `-DINPLACE_CROSS_TRIPLE=${triple}`],
      strip: `${triple}-strip`,
      needs: `Debian's g++-${triple}`,
    };
  }
  return { configure: [], strip: 'strip' };
}

const folder = (target) => path.join(root, 'prebuilds', `linux-${target.name}`);

function strip(tool, file) {
  // Symbols only the linker needed: the package is smaller without them.
  const result = spawnSync(tool, ['--strip-unneeded', file], { stdio: ['ignore', 2, 2] });
  if (result.error) throw new Error(`prebuild: ${tool} cannot be run (${result.error.code ?? result.error.message})`);
  if (result.status !== 0) throw new Error(`prebuild: ${tool} failed on ${file}`);
}

async function build(target, jobs) {
  const { configure, env, needs } = recipe(target);
  const dir = path.join(root, `build-prebuild-${target.name}`);
  fs.mkdirSync(dir, { recursive: true });
  const log = path.join(dir, 'build.log');
  fs.writeFileSync(log, '');
  const args = ['-DINPLACE_TESTS=OFF', '-DINPLACE_SANITIZE=OFF', ...configure];
  try {
    return await cmakeBuildAsync(dir, args, { env: env ? { ...process.env, ...env() } : process.env, jobs, log });
  } catch (e) {
    const tail = fs
      .readFileSync(log, 'utf8')
      .trimEnd()
      .split('\n')
      .slice(-30)
      .map((l) => `  ${l}`)
      .join('\n');
    throw new Error(`${tail}\n${e.message}${needs ? ` (the ${target.name} build needs ${needs})` : ''}`);
  }
}

// Stripped, checked and moved into the target's folder, which holds nothing
// else; `built` lists the files in the order of BINARIES.
function ship(target, built) {
  const dir = folder(target);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const [i, file] of built.entries()) shipOne(target, file, BINARIES[i]);
}

function shipOne(target, built, { file, exports: exported }) {
  const dir = folder(target);
  const destination = path.join(dir, file);
  // Named *.node so that require() loads it as an addon.
  const staging = path.join(dir, `${path.basename(file, '.node')}.tmp-${process.pid}.node`);
  const name = `${target.name} ${file}`;
  try {
    fs.copyFileSync(built, staging);
    const { strip: stripTool } = recipe(target);
    if (stripTool) strip(stripTool, staging);
    const floor = checkFloor(staging);
    if (floor.summary.libc !== target.libc)
      throw new Error(`prebuild: the ${name} binary is for ${floor.summary.libc}, not ${target.libc}`);
    if (floor.summary.machine !== target.arch)
      throw new Error(`prebuild: the ${name} binary is for ${floor.summary.machine}, not ${target.arch}`);
    if (floor.problems.length > 0) {
      throw new Error(
        `prebuild: the ${name} binary is past the floor:\n${floor.problems.map((p) => `  ${p}`).join('\n')}`,
      );
    }
    // This Node.js can load only what is for its own architecture and C library (the matrices load the others).
    if (target.arch === process.arch && target.libc === 'glibc') {
      const problem = loadProblem(staging, exported);
      if (problem) throw new Error(`prebuild: the ${name} binary does not load: ${problem}`);
    }
    fs.renameSync(staging, destination);
    console.error(
      `prebuild: ${fs.statSync(destination).size} bytes: ${formatSummary({ ...floor.summary, file: path.relative(root, destination) })}`,
    );
  } catch (e) {
    fs.rmSync(staging, { force: true });
    throw e;
  }
}

async function main() {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    console.error(
      `prebuild: the binaries are made on linux-x64 (the others are cross-built there), not ${process.platform}-${process.arch}`,
    );
    return 1;
  }
  const names = TARGETS.map((t) => t.name);
  const wanted = (process.env.INPLACE_EXEC_PREBUILD_ARCHS || names.join(',')).split(',');
  const unknown = wanted.filter((name) => !names.includes(name));
  if (unknown.length > 0) {
    console.error(`prebuild: no target ${unknown.join(', ')} (INPLACE_EXEC_PREBUILD_ARCHS takes ${names.join(', ')})`);
    return 2;
  }
  const chosen = TARGETS.filter((t) => wanted.includes(t.name));
  for (const target of TARGETS.filter((t) => !wanted.includes(t.name))) {
    // A binary left from an earlier pack would ship too.
    fs.rmSync(folder(target), { recursive: true, force: true });
    console.error(`prebuild: ${target.name} left out (INPLACE_EXEC_PREBUILD_ARCHS=${wanted.join(',')})`);
  }
  const started = Date.now();
  const jobs = Math.max(1, Math.ceil(os.availableParallelism() / chosen.length));
  const builds = await Promise.allSettled(chosen.map((target) => build(target, jobs)));
  const failed = builds.filter((b) => b.status === 'rejected').map((b) => b.reason.message);
  if (failed.length > 0) throw new Error(failed.join('\n'));
  for (const [i, target] of chosen.entries()) ship(target, builds[i].value);
  console.error(
    `prebuild: ${chosen.length * BINARIES.length} binaries in ${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
  return 0;
}

main().then(
  (status) => process.exit(status),
  (e) => {
    console.error(e.message);
    process.exit(1);
  },
);
