#!/usr/bin/env node
// npm test: builds the addon and the native tests, runs ctest, then the
// JavaScript tests with the real Node.js host. Fails if either fails. Both
// runs are kept as cells for the table that ends CI (test/matrix/summary.js).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const m = require('./matrix/common.js');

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

step('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DINPLACE_TESTS=ON']);
step('cmake', ['--build', build, '--parallel']);

fs.mkdirSync(m.logs, { recursive: true });
const junit = path.join(m.logs, 'ctest.xml');
fs.rmSync(junit, { force: true });
const native = run('ctest', ['--test-dir', build, '--output-on-failure', '--output-junit', junit]);
const xml = fs.existsSync(junit) ? fs.readFileSync(junit, 'utf8') : '';
const [tests, failures, skipped] = ['tests', 'failures', 'skipped'].map((name) => attribute(xml, name));

const jsFiles = m.testFiles();
const tap = path.join(m.logs, 'npm-test.tap');
// The spec reporter for the reader, TAP for the counts.
const js = run(process.execPath, [
  '--test', '--test-reporter=spec', '--test-reporter-destination=stdout',
  '--test-reporter=tap', `--test-reporter-destination=${tap}`, ...jsFiles,
]);
const counts = m.readRun('tap', { ok: js.ok, output: fs.existsSync(tap) ? fs.readFileSync(tap, 'utf8') : '' });

m.finish('npm-test', [
  { name: 'native', runtime: 'ctest', version: /\d+\.\d+\.\d+/.exec(m.runSync('ctest', ['--version']).stdout)?.[0], ok: native.ok, passed: tests - failures - skipped, failed: failures, leftOut: skipped, seconds: native.seconds },
  { name: 'javascript', runtime: 'node', version: process.version.slice(1), ...counts, ok: js.ok && counts.ok, seconds: js.seconds },
].map((cell) => ({ ...cell, arch: process.arch, libc: `glibc ${m.glibcVersion()}` })));

if (!native.ok || !js.ok) {
  console.error(`npm test: ${native.ok ? '' : 'native tests failed '}${js.ok ? '' : 'JavaScript tests failed'}`);
  process.exit(1);
}
