#!/usr/bin/env node
// Builds build/inplace_exec.node and build/inplace_hot_restart.node (the
// hot-restart module's binding) from source with CMake (Release); extra
// arguments go to the CMake configure step.
//
// Run in the working tree by its `dependencies` script, which npm runs for the
// root project only, after an install that changed node_modules (a fresh
// clone's `npm install`, `npm ci`), never for a package installed as a
// dependency; and by users as `npx inplace-exec-build` where no prebuilt
// binary serves (musl, another architecture, or a wish to build). The package
// has no install script: nothing is built or run behind a user's back.
'use strict';
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BINARIES, NEEDS } = require('../binaries.js');
const { fetchPackage } = require('./fetch-package.js');

const root = path.resolve(__dirname, '..');

// The Node-API headers, found here and handed to CMake: a CMake that ran
// node itself would not see a resolver such as Yarn's Plug'n'Play. They are
// not a dependency of the package, which only this command needs; in order:
// the node-api-headers package where it is installed (the working tree),
// Node.js's own include/node, or the package fetched with npm and checked
// against the integrity pinned here.
const HEADERS = {
  spec: 'node-api-headers@1.9.0',
  integrity: 'sha512-2oNILP4jXwRB4ywnYKjVk1YyJ96n2D4EOVJO6S3oYZ5PtbJrw3Yt9TpAuX3nBLMuzn74rnfGQrv13pS9vC+YiA==',
};

function nodeApiHeaders(buildDir) {
  try {
    return path.join(path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] })), 'include');
  } catch {}
  const own = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');
  if (fs.existsSync(path.join(own, 'node_api.h'))) return own;
  return fetchHeaders(path.join(buildDir, 'node-api-headers'));
}

function fetchHeaders(dir) {
  try {
    return path.join(fetchPackage(HEADERS.spec, dir, HEADERS).dir, 'include');
  } catch (e) {
    throw new Error(
      `inplace-exec: the Node-API headers are needed: ${e.message.split('\n')[0]}; or use a Node.js that ships include/node`,
    );
  }
}

// A build directory copied or moved from another path (a `COPY . .` of a
// built clone, say) holds a CMake cache that names the old paths, which
// CMake refuses to configure again. Its cache and CMakeFiles/ go, so that
// the build starts afresh; the binary and the fetched headers stay.
function forgetForeignCache(buildDir) {
  let cache;
  try {
    cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  } catch {
    return;
  }
  const entry = (name) => new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache)?.[1];
  const same = (recorded, here) => {
    try {
      return recorded !== undefined && fs.realpathSync(recorded) === fs.realpathSync(here);
    } catch {
      return false;
    }
  };
  const source = entry('CMAKE_HOME_DIRECTORY');
  const binary = entry('CMAKE_CACHEFILE_DIR');
  if (same(source, root) && same(binary, buildDir)) return;
  console.error(
    `inplace-exec: ${buildDir} was configured for ${source ?? 'another source'} in ${binary ?? 'another place'}; building it afresh`,
  );
  for (const stale of ['CMakeCache.txt', 'CMakeFiles'])
    fs.rmSync(path.join(buildDir, stale), { recursive: true, force: true });
}

// The configure and build steps of a Release build of the binaries in
// buildDir; `jobs` caps the build's parallel jobs (default: the build tool's).
// Each binary's CMake target is its file name without .node.
const targetArgs = BINARIES.flatMap(({ file }) => ['--target', path.basename(file, '.node')]);
const builtFiles = (buildDir) => BINARIES.map(({ file }) => path.join(buildDir, file));

function cmakeSteps(buildDir, configureArgs, jobs) {
  forgetForeignCache(buildDir);
  const headers = nodeApiHeaders(buildDir);
  return [
    ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_API_HEADERS_DIR=${headers}`, ...configureArgs],
    ['--build', buildDir, '--parallel', ...(jobs ? [String(jobs)] : []), ...targetArgs],
  ];
}

function cmakeFailure(error, args) {
  if (error?.code === 'ENOENT')
    return new Error(`inplace-exec: cmake was not found on PATH; building from source needs ${NEEDS}`);
  return new Error(`inplace-exec: cmake ${args.join(' ')} failed; building from source needs ${NEEDS}`);
}

function cmakeBuild(buildDir, configureArgs, { env = process.env } = {}) {
  for (const args of cmakeSteps(buildDir, configureArgs)) {
    try {
      // Build output is progress, not a result: it goes to standard error,
      // which keeps standard output clean for tools such as `npm pack --json`.
      execFileSync('cmake', args, { cwd: root, env, stdio: ['ignore', 2, 2] });
    } catch (e) {
      throw cmakeFailure(e, args);
    }
  }
  return builtFiles(buildDir);
}

// The same, without waiting, its output appended to the file `log`, for
// builds that run side by side.
async function cmakeBuildAsync(buildDir, configureArgs, { env = process.env, jobs, log }) {
  for (const args of cmakeSteps(buildDir, configureArgs, jobs)) {
    const out = fs.openSync(log, 'a');
    const outcome = await new Promise((resolve) => {
      const child = spawn('cmake', args, { cwd: root, env, stdio: ['ignore', out, out] });
      child.on('error', (error) => resolve({ error }));
      child.on('close', (status) => resolve({ status }));
    });
    fs.closeSync(out);
    if (outcome.error || outcome.status !== 0) throw cmakeFailure(outcome.error, args);
  }
  return builtFiles(buildDir);
}

// Why a binary cannot be used by this Node.js, or null when it can: it must
// load and export exactly the functions named. Loaded in a child, so a
// binary built for another C library fails there, not here.
function loadProblem(binary, exported) {
  const check =
    'const a = require(process.argv[1]);' +
    'const keys = Object.keys(a).filter((k) => typeof a[k] === "function").join();' +
    'if (keys !== process.argv[2]) throw new Error(`it exports ${keys || "nothing"}, not ${process.argv[2]}`);';
  const result = spawnSync(process.execPath, ['-e', check, binary, exported.join()], {
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (result.error) return result.error.message;
  if (result.status === 0) return null;
  const lines = `${result.stderr}`.split('\n').filter((line) => /Error/.test(line));
  return lines[0] || `exit status ${result.status ?? result.signal}`;
}

module.exports = { cmakeBuild, cmakeBuildAsync, loadProblem, root };

if (require.main === module) {
  try {
    console.error(`inplace-exec: building from source in ${root}`);
    const configureArgs = process.argv.slice(2);
    const built = cmakeBuild(path.join(root, 'build'), configureArgs);
    // A build configured otherwise (sanitizers, say) may not load on its own.
    for (const [i, file] of built.entries()) {
      const problem = configureArgs.length === 0 ? loadProblem(file, BINARIES[i].exports) : null;
      if (problem) throw new Error(`inplace-exec: the build of ${path.basename(file)} does not load: ${problem}`);
    }
    console.error(
      `inplace-exec: built ${built.join(' and ')}; require('inplace-exec') and its hot-restart module load them from now on`,
    );
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
