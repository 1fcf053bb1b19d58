#!/usr/bin/env node
// Builds build/inplace_exec.node with CMake (Release); extra arguments go to
// the CMake configure step.
//
// Also the package's install step. An installed package that ships a
// prebuilt binary which loads here uses it and needs no compiler; it is built
// from source when there is no such binary, in a git checkout, when CMake
// arguments are given, or when INPLACE_EXEC_BUILD_FROM_SOURCE=1 (or npm's
// --build-from-source) asks for it, and on musl, for which no binary is made.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'inplace_exec.node');
const HOW_TO_GET = 'Debian and Ubuntu: apt-get install cmake g++; Alpine: apk add build-base cmake';

// 'glibc' or 'musl' (Node.js reports no glibc version there) for the C
// library this Node.js runs on; the prebuilt binaries are made for glibc.
function cLibrary() {
  return process.report?.getReport?.().header?.glibcVersionRuntime ? 'glibc' : 'musl';
}

function cmakeBuild(buildDir, configureArgs) {
  const run = (args) => {
    try {
      // Build output is progress, not a result: it goes to standard error,
      // which keeps standard output clean for tools such as `npm pack --json`.
      execFileSync('cmake', args, { cwd: root, stdio: ['ignore', 2, 2] });
    } catch (e) {
      if (e.code === 'ENOENT') {
        throw new Error(`inplace-exec: cmake was not found on PATH; building from source needs CMake 3.20+ and g++ 12+ (${HOW_TO_GET})`);
      }
      throw new Error(`inplace-exec: cmake ${args.join(' ')} failed; building from source needs CMake 3.20+ and g++ 12+ (${HOW_TO_GET})`);
    }
  };
  run(['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', ...configureArgs]);
  run(['--build', buildDir, '--parallel', '--target', 'inplace_exec']);
  return path.join(buildDir, 'inplace_exec.node');
}

// Why a binary cannot be used by this Node.js, or null when it can. Loaded in
// a child, so a binary built for another C library fails there, not here.
function loadProblem(binary) {
  const check =
    'const a = require(process.argv[1]);' +
    'if (typeof a.execvp !== "function" || typeof a.doNotCloseOnExit !== "function") throw new Error("exports are missing");';
  const result = spawnSync(process.execPath, ['-e', check, binary], { encoding: 'utf8', timeout: 60_000 });
  if (result.error) return result.error.message;
  if (result.status === 0) return null;
  const lines = `${result.stderr}`.split('\n').filter((line) => /Error/.test(line));
  return lines[0] || `exit status ${result.status ?? result.signal}`;
}

function wanted(value) {
  return value !== undefined && value !== '' && value !== '0' && value !== 'false';
}

// Whether to build, and why.
function decide(configureArgs, env = process.env, libc = cLibrary()) {
  if (configureArgs.length > 0) return { build: true, reason: 'CMake arguments were given' };
  if (wanted(env.INPLACE_EXEC_BUILD_FROM_SOURCE) || wanted(env.npm_config_build_from_source)) {
    return { build: true, reason: 'a build from source was asked for' };
  }
  if (fs.existsSync(path.join(root, '.git'))) return { build: true, reason: 'this is a git checkout' };
  if (libc !== 'glibc') return { build: true, reason: `this Node.js runs on ${libc}, and the prebuilt binaries are made for glibc` };
  if (!fs.existsSync(prebuilt)) return { build: true, reason: `there is no ${path.relative(root, prebuilt)}` };
  const problem = loadProblem(prebuilt);
  if (problem) return { build: true, reason: `the prebuilt binary does not load here (${problem})` };
  return { build: false, reason: `using the prebuilt ${path.relative(root, prebuilt)}` };
}

module.exports = { cmakeBuild, loadProblem, decide, cLibrary, root };

if (require.main === module) {
  const configureArgs = process.argv.slice(2);
  const choice = decide(configureArgs);
  try {
    if (choice.build) {
      console.log(`inplace-exec: building from source: ${choice.reason}`);
      cmakeBuild(path.join(root, 'build'), configureArgs);
    } else {
      console.log(`inplace-exec: ${choice.reason}`);
    }
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
