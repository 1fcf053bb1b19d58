#!/usr/bin/env node
// The JavaScript tests (node --test over test/js) on each supported Node.js
// major, all against the one binary built here: the addon binds Node-API at
// run time, so the same binary must serve them all. The Node.js binaries are
// pinned in tools.js.
//   node test/matrix/node-versions.js [major ...]
'use strict';
const path = require('node:path');
const { fetchTool, newLog, root, versionOf } = require('./cache.js');
const { cell, chosen, cpuSlices, finish, runMatrix, onCpus, pool, sideBySide, testConcurrency } = require('./cells.js');
const { mustRunSync, run } = require('./commands.js');
const { readRun } = require('./runners.js');
const { packed } = require('./tarball.js');
const { testFiles } = require('./test-files.js');
const { NODE } = require('./tools.js');

const MATRIX = 'node-versions';
const TIMEOUT_MS = 20 * 60 * 1000;

async function main() {
  const majors = chosen(MATRIX, Object.keys(NODE));
  if (!majors) return 2;
  mustRunSync('the build', process.execPath, [path.join(root, 'scripts', 'build.js')], { cwd: root });
  // One tarball for every cell: each one's pack test would otherwise pack
  // this tree, side by side with the others.
  const env = { ...process.env, INPLACE_PACKED: packed().record };
  // Side by side, each on a slice of the cores where there are many: two at
  // least, since a run mostly waits on the programs its tests start.
  const atOnce = sideBySide(4, 2);
  const slices = cpuSlices(atOnce);
  const cells = await pool(majors, atOnce, (major, worker) => {
    const log = newLog(`node-${major}`);
    return cell({ name: `node ${major}`, runtime: 'node', version: NODE[major], log }, async () => {
      const node = fetchTool(major);
      // TAP on every version, so the summary reads the same.
      const tests = [
        '--test',
        '--test-reporter=tap',
        ...testConcurrency(slices[worker].split(',').length, NODE[major]),
        ...testFiles(),
      ];
      const result = await run(...onCpus(slices[worker], node, tests), { cwd: root, env, log, timeout: TIMEOUT_MS });
      return { version: versionOf(node), ...readRun('tap', result, 'node') };
    });
  });
  return finish(MATRIX, cells);
}

runMatrix(MATRIX, main);
