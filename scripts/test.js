#!/usr/bin/env node
// npm test: builds the addon and the native tests, runs ctest, then the
// JavaScript tests with the real Node.js host. Fails if either fails.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');

function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  return result.status === 0;
}

function step(cmd, args, options) {
  if (!run(cmd, args, options)) {
    console.error(`npm test: ${cmd} ${args.join(' ')} failed`);
    process.exit(1);
  }
}

step('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DINPLACE_TESTS=ON']);
step('cmake', ['--build', build, '--parallel']);

const nativeOk = run('ctest', ['--test-dir', build, '--output-on-failure']);

const jsDir = path.join(root, 'test', 'js');
const jsFiles = fs
  .readdirSync(jsDir)
  .filter((name) => name.endsWith('.test.js') || name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.join('test', 'js', name));
const jsOk = run(process.execPath, ['--test', ...jsFiles]);

if (!nativeOk || !jsOk) {
  console.error(`npm test: ${nativeOk ? '' : 'native tests failed '}${jsOk ? '' : 'JavaScript tests failed'}`);
  process.exit(1);
}
