#!/usr/bin/env node
// npm pack's prepack step: builds a release binary for each architecture and
// C library the package ships, each in its own build folder (so build/, which
// may be configured for tests or sanitizers, is never what ships), strips it,
// checks it against its floor and copies it to prebuilds/linux-<arch>/ (glibc)
// or prebuilds/linux-<arch>-musl/, where the loader finds it. glibc arm64 is
// cross-built with Debian's g++-aarch64-linux-gnu; both musl binaries with
// the pinned Zig toolchain (scripts/zig.js), and held to a real musl libc.so
// (Debian's musl and musl:arm64).
//
// A release ships all four. INPLACE_EXEC_PREBUILD_ARCHS=x64,x64-musl packs
// only the binaries named, for a test on a machine without some of the tools.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cmakeBuild, loadProblem, root } = require('./build.js');
const { checkFloor, formatSummary } = require('./check-floor.js');
const { zigEnv } = require('./zig.js');

const toolchain = (name) => `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${name}.cmake`)}`;
// Zig strips as it links: binutils' strip would be one more tool per architecture.
const muslTarget = (arch, triple) => ({
  name: `${arch}-musl`,
  arch,
  libc: 'musl',
  configure: [toolchain(triple), '-DCMAKE_MODULE_LINKER_FLAGS=-s'],
  env: zigEnv,
});
const TARGETS = [
  { name: 'x64', arch: 'x64', libc: 'glibc', configure: [], strip: 'strip' },
  {
    name: 'arm64',
    arch: 'arm64',
    libc: 'glibc',
    configure: [toolchain('aarch64-linux-gnu')],
    strip: 'aarch64-linux-gnu-strip',
    needs: "Debian's g++-aarch64-linux-gnu",
  },
  muslTarget('x64', 'x86_64-linux-musl'),
  muslTarget('arm64', 'aarch64-linux-musl'),
];
const folder = (target) => path.join(root, 'prebuilds', `linux-${target.name}`);

function strip(tool, file) {
  // Symbols only the linker needed: the package is smaller without them.
  const result = spawnSync(tool, ['--strip-unneeded', file], { stdio: ['ignore', 2, 2] });
  if (result.error) throw new Error(`prebuild: ${tool} cannot be run (${result.error.code ?? result.error.message})`);
  if (result.status !== 0) throw new Error(`prebuild: ${tool} failed on ${file}`);
}

function prebuild(target) {
  const { name, arch, libc, configure, strip: stripTool, needs } = target;
  const dir = folder(target);
  const destination = path.join(dir, 'inplace_exec.node');
  // Named *.node so that require() loads it as an addon.
  const staging = path.join(dir, `inplace_exec.tmp-${process.pid}.node`);
  try {
    let built;
    try {
      const env = target.env ? { ...process.env, ...target.env() } : process.env;
      built = cmakeBuild(path.join(root, `build-prebuild-${name}`), ['-DINPLACE_TESTS=OFF', '-DINPLACE_SANITIZE=OFF', ...configure], { env });
    } catch (e) {
      throw new Error(`${e.message}${needs ? ` (the ${name} build needs ${needs})` : ''}`);
    }
    // Whatever else is in the folder would ship too.
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(built, staging);
    if (stripTool) strip(stripTool, staging);
    const floor = checkFloor(staging);
    if (floor.summary.libc !== libc) throw new Error(`prebuild: the ${name} binary is for ${floor.summary.libc}, not ${libc}`);
    if (floor.problems.length > 0) {
      throw new Error(`prebuild: the ${name} binary is past the floor:\n${floor.problems.map((p) => `  ${p}`).join('\n')}`);
    }
    // This Node.js can load only what is for its own architecture and C library (test:musl loads the others).
    if (arch === process.arch && libc === 'glibc') {
      const problem = loadProblem(staging);
      if (problem) throw new Error(`prebuild: the ${name} binary does not load: ${problem}`);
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
const names = TARGETS.map((t) => t.name);
const wanted = (process.env.INPLACE_EXEC_PREBUILD_ARCHS || names.join(',')).split(',');
const unknown = wanted.filter((name) => !names.includes(name));
if (unknown.length > 0) {
  console.error(`prebuild: no target ${unknown.join(', ')} (INPLACE_EXEC_PREBUILD_ARCHS takes ${names.join(', ')})`);
  process.exit(2);
}
try {
  for (const target of TARGETS) {
    if (wanted.includes(target.name)) {
      prebuild(target);
    } else {
      // A binary left from an earlier pack would ship too.
      fs.rmSync(folder(target), { recursive: true, force: true });
      console.error(`prebuild: ${target.name} left out (INPLACE_EXEC_PREBUILD_ARCHS=${wanted.join(',')})`);
    }
  }
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
