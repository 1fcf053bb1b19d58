#!/usr/bin/env node
// The JavaScript tests (node --test over test/js) on each supported Node.js
// major, all against the one binary built here: the addon binds Node-API at
// run time, so the same binary must serve them all. The Node.js binaries are
// pinned in tools.js.
//   node test/matrix/node-versions.js [major ...]
'use strict';
const path = require('node:path');
const m = require('./common.js');
const { NODE } = require('./tools.js');

const MATRIX = 'node-versions';
const TIMEOUT_MS = 20 * 60 * 1000;

async function main() {
  const majors = m.chosen(MATRIX, Object.keys(NODE));
  if (!majors) return 2;
  m.mustRunSync('the build', process.execPath, [path.join(m.root, 'scripts', 'build.js')], { cwd: m.root });
  // Side by side where there are cores, each on a slice of them.
  const sideBySide = m.sideBySide(4);
  const slices = m.cpuSlices(sideBySide);
  const cells = await m.pool(majors, sideBySide, (major, worker) => {
    const log = m.newLog(`node-${major}`);
    return m.cell({ name: `node ${major}`, runtime: 'node', version: NODE[major], log }, async () => {
      const node = m.fetchTool(major);
      // TAP on every version, so the summary reads the same.
      const tests = ['--test', '--test-reporter=tap', ...m.testFiles()];
      const result = await m.run(...m.onCpus(slices[worker], node, tests), { cwd: m.root, log, timeout: TIMEOUT_MS });
      return { version: m.versionOf(node), ...m.readRun('tap', result) };
    });
  });
  return m.finish(MATRIX, cells);
}

m.main(MATRIX, main);
