#!/usr/bin/env node
// Runs the JavaScript tests (node --test over test/js) on each supported
// Node.js major version, all against the one binary built here; the Node.js
// binaries come from scripts/fetch-node.js. Prints a line per version and
// fails if any version fails. Each run's full output is kept in
// .node-versions/test-<major>.log.
//   node scripts/test-node-versions.js [major ...]
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { nodeBinary } = require('./fetch-node.js');

const root = path.resolve(__dirname, '..');
const DEFAULT_MAJORS = ['18', '20', '22', '24', '26'];
const TIMEOUT_MS = 20 * 60 * 1000;

const majors = process.argv.length > 2 ? process.argv.slice(2) : DEFAULT_MAJORS;
for (const major of majors) {
  if (!/^\d+$/.test(major)) {
    console.error(`usage: test-node-versions.js [major ...] (got ${major})`);
    process.exit(2);
  }
}

// One build for every version: the addon binds Node-API at run time, so the
// same binary must serve them all.
const build = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { cwd: root, stdio: ['ignore', 2, 2] });
if (build.status !== 0) {
  console.error('test-node-versions: the build failed');
  process.exit(1);
}

const jsDir = path.join(root, 'test', 'js');
const files = fs
  .readdirSync(jsDir)
  .filter((name) => name.endsWith('.test.js') || name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.join('test', 'js', name));

function count(output, label) {
  const match = output.match(new RegExp(`^# ${label} (\\d+)$`, 'm'));
  return match ? Number(match[1]) : null;
}

let failed = 0;
for (const major of majors) {
  let node;
  try {
    node = nodeBinary(major);
  } catch (e) {
    console.log(`node ${major}: FAILED: no Node.js ${major} (${e.message})`);
    failed++;
    continue;
  }
  const version = spawnSync(node, ['--version'], { encoding: 'utf8' }).stdout.trim();
  const log = path.join(root, '.node-versions', `test-${major}.log`);
  const started = Date.now();
  // TAP on every version, so the summary reads the same.
  const result = spawnSync(node, ['--test', '--test-reporter=tap', ...files], {
    cwd: root,
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
    timeout: TIMEOUT_MS,
  });
  const output = `${result.stdout ?? ''}${result.stderr ?? ''}`;
  fs.writeFileSync(log, output);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const [tests, pass, fail, skipped, todo] = ['tests', 'pass', 'fail', 'skipped', 'todo'].map((label) => count(output, label));
  const passed = result.status === 0 && result.signal === null && fail === 0 && tests > 0 && pass > 0;
  const summary = `${pass ?? '?'} passed, ${fail ?? '?'} failed, ${skipped ?? '?'} skipped, ${todo ?? '?'} todo`;
  if (passed) {
    console.log(`node ${major} (${version}): ok: ${summary} in ${seconds} s`);
  } else {
    failed++;
    const why = result.error ? result.error.message : result.signal ? `killed by ${result.signal}` : `exit status ${result.status}`;
    console.log(`node ${major} (${version}): FAILED (${why}): ${summary} in ${seconds} s; output in ${path.relative(root, log)}`);
    for (const line of output.split('\n').filter((l) => /^not ok /.test(l.trim()))) console.log(`  ${line.trim()}`);
  }
}

console.log(`test-node-versions: ${majors.length - failed} of ${majors.length} versions passed`);
process.exit(failed === 0 ? 0 : 1);
