#!/usr/bin/env node
// npm test: builds the addon and the native tests, runs ctest, then the
// JavaScript tests with the real Node.js host. Fails if either fails. Both
// runs are kept as cells for the table that ends CI (test/matrix/summary.js).
//
//   npm test                                   everything
//   npm test -- test/js/execvp.test.js ...     just those JavaScript files
//   npm test -- 'reload|PATH'                  the tests whose names match, native and JavaScript
//
// A run of some tests keeps no cell: the table is of whole runs.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { logs } = require('./matrix/cache.js');
const { finish, testConcurrency } = require('./matrix/cells.js');
const { runSync } = require('./matrix/commands.js');
const { glibcVersion } = require('./matrix/host.js');
const { readRun } = require('./matrix/runners.js');
const { testFiles } = require('./matrix/test-files.js');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');

function run(cmd, args, options = {}) {
  const started = Date.now();
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  return { ok: result.status === 0, seconds: Number(((Date.now() - started) / 1000).toFixed(1)) };
}

function step(cmd, args, options) {
  if (!run(cmd, args, options).ok) {
    console.error(`npm test: ${cmd} ${args.join(' ')} failed`);
    process.exit(1);
  }
}

const attribute = (text, name) => Number(new RegExp(`<testsuite [^>]*\\b${name}="(\\d+)"`).exec(text)?.[1] ?? NaN);

// Arguments that are files are the JavaScript files to run; any other is a
// pattern of test names (ctest -R and node --test-name-pattern).
const args = process.argv.slice(2);
const files = args.filter((arg) => fs.existsSync(path.resolve(arg)) && fs.statSync(path.resolve(arg)).isFile());
const patterns = args.filter((arg) => !files.includes(arg));
const some = args.length > 0;

step('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DINPLACE_TESTS=ON']);
step('cmake', ['--build', build, '--parallel']);

fs.mkdirSync(logs, { recursive: true });
const junit = path.join(logs, 'ctest.xml');
fs.rmSync(junit, { force: true });
const notRun = { ok: true, seconds: 0 };
const nativeFilter = patterns.length > 0 ? ['-R', patterns.join('|')] : [];
const native =
  some && patterns.length === 0
    ? notRun
    : run('ctest', ['--test-dir', build, '--output-on-failure', '--output-junit', junit, ...nativeFilter]);
const xml = fs.existsSync(junit) ? fs.readFileSync(junit, 'utf8') : '';
const [tests, failures, skipped] = ['tests', 'failures', 'skipped'].map((name) => attribute(xml, name));
// No native test skips anywhere (GoogleTest's GTEST_SKIP): under CI=true one
// that does fails the run, as a JavaScript one does.
if (process.env.CI === 'true' && skipped > 0) {
  console.error(`npm test: ${skipped} native tests skipped, and under CI=true nothing skips`);
  native.ok = false;
}

const jsFiles = files.length > 0 ? files.map((file) => path.resolve(file)) : testFiles();
const nameFilter = patterns.length > 0 ? [`--test-name-pattern=${patterns.join('|')}`] : [];
const tap = path.join(logs, 'npm-test.tap');
// The spec reporter for the reader, TAP for the counts.
const js = run(process.execPath, [
  '--test',
  '--test-reporter=spec',
  '--test-reporter-destination=stdout',
  '--test-reporter=tap',
  `--test-reporter-destination=${tap}`,
  ...testConcurrency(os.availableParallelism(), process.version),
  ...nameFilter,
  ...jsFiles,
]);
const counts = readRun('tap', { ok: js.ok, output: fs.existsSync(tap) ? fs.readFileSync(tap, 'utf8') : '' }, 'node');
// A run of some tests skips the rest (node --test's name pattern): only a
// whole run is held to what it left out.
const held = !some && !counts.ok && js.ok;
if (!some) {
  for (const line of counts.leftOut) console.log(`npm test: left out: ${line}`);
  if (held) console.error(`npm test: ${counts.why ?? 'no JavaScript test passed'}`);
}

if (!some)
  finish(
    'npm-test',
    [
      {
        name: 'native',
        runtime: 'ctest',
        version: /\d+\.\d+\.\d+/.exec(runSync('ctest', ['--version']).stdout)?.[0],
        ok: native.ok,
        passed: tests - failures - skipped,
        failed: failures,
        leftOut: skipped,
        seconds: native.seconds,
      },
      {
        name: 'javascript',
        runtime: 'node',
        version: process.version.slice(1),
        ...counts,
        leftOut: counts.leftOut.length,
        ok: js.ok && counts.ok,
        seconds: js.seconds,
      },
    ].map((cell) => ({ ...cell, arch: process.arch, libc: `glibc ${glibcVersion()}` })),
  );

if (!native.ok || !js.ok) {
  console.error(`npm test: ${native.ok ? '' : 'native tests failed '}${js.ok ? '' : 'JavaScript tests failed'}`);
  process.exit(1);
}
if (held) process.exit(1);
