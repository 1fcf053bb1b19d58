'use strict';
// scripts/build.js in a folder copied with its build directory, as an
// image's `COPY . .` does without an ignore file: the CMake cache there
// names the clone it came from, which CMake refuses to configure again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { bound, root, tempDir, unlessTool, unlessFile } = require('./helpers.js');

const builtCache = path.join(root, 'build', 'CMakeCache.txt');
// What a build and a require of it read; the tests and docs stay behind.
const SOURCES = [
  'CMakeLists.txt',
  'cmake',
  'src',
  'scripts/build.js',
  'scripts/fetch-package.js',
  'package.json',
  'index.js',
  'load-binary.js',
  'binaries.js',
  'elf-header.js',
  'node_modules/node-api-headers',
];

test('a copy of a built clone, build/ included, builds afresh in its own place and leaves the clone as it was', {
  skip: unlessTool('cmake', 'apt-get install cmake g++') || unlessFile(builtCache, 'npm install'),
}, (t) => {
  const copy = path.join(tempDir(t), 'app');
  for (const part of [...SOURCES, 'build'])
    fs.cpSync(path.join(root, part), path.join(copy, part), { recursive: true, verbatimSymlinks: true });
  const before = fs.readFileSync(builtCache, 'utf8');
  const build = () =>
    spawnSync(process.execPath, [path.join(copy, 'scripts', 'build.js')], {
      cwd: copy,
      encoding: 'utf8',
      timeout: bound(240_000),
    });

  const first = build();
  assert.equal(first.status, 0, first.stderr);
  assert.match(first.stderr, new RegExp(`build was configured for ${root} in ${root}/build; building it afresh`));
  assert.doesNotMatch(first.stderr, /building from source needs/);
  const cache = fs.readFileSync(path.join(copy, 'build', 'CMakeCache.txt'), 'utf8');
  assert.match(cache, new RegExp(`^CMAKE_HOME_DIRECTORY:INTERNAL=${fs.realpathSync(copy)}$`, 'm'));
  const loaded = spawnSync(
    process.execPath,
    ['-e', 'console.log(Object.keys(require(process.argv[1])).join())', copy],
    { encoding: 'utf8' },
  );
  assert.equal(loaded.stdout.trim(), 'execvp,doNotCloseOnExit', loaded.stderr);

  // Its own cache is kept from then on: only a foreign one is dropped.
  const again = build();
  assert.equal(again.status, 0, again.stderr);
  assert.doesNotMatch(again.stderr, /afresh/);
  assert.equal(fs.readFileSync(builtCache, 'utf8'), before);
});
