#!/usr/bin/env node
// The JavaScript tests on Bun and Deno, the other runtimes that load Node-API
// addons, as a user runs them: the packed package installed into an empty
// project, the tests copied into it, and each runtime's own runner over them
// (`bun test`, `deno test -A`; both take node:test). A case a runtime cannot
// express is left out by the test itself, with its reason (testExcept in
// test/js/helpers.js), and listed here; it never counts as passed.
//
// Without the npm registry the run is skipped with one line, except under
// CI=true, where that is a failure.
//   node test/matrix/runtimes.js [bun|deno ...]
'use strict';
const path = require('node:path');
const { cache, fetchTool, newLog, versionOf } = require('./cache.js');
const { cell, chosen, cpuSlices, finish, runMatrix, onCpus, pool, sideBySide, unavailable } = require('./cells.js');
const { cleanEnv, run } = require('./commands.js');
const { readRun } = require('./runners.js');
const { withInstalled } = require('./tarball.js');
const { NEEDS_SOURCE_TREE, testFiles } = require('./test-files.js');

const MATRIX = 'runtimes';
const TIMEOUT_MS = 20 * 60 * 1000;

// How each runtime runs the test files.
const RUNTIMES = {
  bun: (files) => ['test', '--timeout', String(TIMEOUT_MS), ...files],
  deno: (files) => ['test', '-A', ...files],
};

async function main() {
  const names = chosen(MATRIX, Object.keys(RUNTIMES));
  if (!names) return 2;
  const binaries = {};
  for (const name of names) {
    try {
      binaries[name] = fetchTool(name);
    } catch (e) {
      return unavailable(MATRIX, `${name} could not be fetched (${e.message.split('\n')[0]})`);
    }
  }
  return withInstalled(MATRIX, async (pkg) => {
    // Both at once: each runner takes its files one after another, and
    // mostly waits on the programs its tests start.
    const atOnce = sideBySide(4, 2);
    const slices = cpuSlices(atOnce);
    const cells = await pool(names, atOnce, (name, worker) => {
      const log = newLog(`runtime-${name}`);
      // The cache of this run, not the installed package's, so that the
      // frameworks the tests install are installed once.
      const env = cleanEnv({
        NO_COLOR: '1',
        DENO_NO_UPDATE_CHECK: '1',
        DENO_DIR: path.join(cache, 'deno-dir'),
        INPLACE_MATRIX_CACHE: cache,
      });
      return cell({ name, runtime: name, version: versionOf(binaries[name]), log }, async () => {
        const command = onCpus(slices[worker], binaries[name], RUNTIMES[name](testFiles(NEEDS_SOURCE_TREE)));
        const result = await run(...command, { cwd: pkg, env, log, timeout: TIMEOUT_MS });
        return readRun(name, result, name);
      });
    });
    return finish(MATRIX, cells);
  });
}

runMatrix(MATRIX, main);
