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
const m = require('./common.js');

const MATRIX = 'runtimes';
const TIMEOUT_MS = 20 * 60 * 1000;

// How each runtime runs the test files.
const RUNTIMES = {
  bun: (files) => ['test', '--timeout', String(TIMEOUT_MS), ...files],
  deno: (files) => ['test', '-A', ...files],
};

async function main() {
  const names = m.chosen(MATRIX, Object.keys(RUNTIMES));
  if (!names) return 2;
  const binaries = {};
  for (const name of names) {
    try {
      binaries[name] = m.fetchTool(name);
    } catch (e) {
      return m.unavailable(MATRIX, `${name} could not be fetched (${e.message.split('\n')[0]})`);
    }
  }
  return m.withInstalled(MATRIX, async (pkg) => {
    const sideBySide = m.sideBySide(4);
    const slices = m.cpuSlices(sideBySide);
    const cells = await m.pool(names, sideBySide, (name, worker) => {
      const log = m.newLog(`runtime-${name}`);
      // The cache of this run, not the installed package's, so that the
      // frameworks the tests install are installed once.
      const env = m.cleanEnv({ NO_COLOR: '1', DENO_NO_UPDATE_CHECK: '1', DENO_DIR: path.join(m.cache, 'deno-dir'), INPLACE_MATRIX_CACHE: m.cache });
      return m.cell({ name, runtime: name, version: m.versionOf(binaries[name]), log }, async () => {
        const run = m.onCpus(slices[worker], binaries[name], RUNTIMES[name](m.testFiles(m.NEEDS_SOURCE_TREE)));
        const result = await m.run(...run, { cwd: pkg, env, log, timeout: TIMEOUT_MS });
        return m.readRun(name, result, name);
      });
    });
    return m.finish(MATRIX, cells);
  });
}

m.main(MATRIX, main);
