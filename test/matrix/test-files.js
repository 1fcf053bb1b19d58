'use strict';
// Which test files a cell runs: test/js/*.test.js, less those that need the
// source tree (an installed package has none) or cannot run under
// emulation; and copying them beside an installed package.
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./cache.js');

// Test files that need the source tree, CMake or the pack step, which an
// installed package does not have.
const NEEDS_SOURCE_TREE = {
  'pack.test.js': 'runs npm pack, whose prepack builds with CMake',
  'build.test.js': 'builds a copy of the source tree with CMake',
  'floor.test.js': 'checks the binaries of build/ and compiles fixtures with gcc',
  'musl-floor.test.js': 'compiles fixtures with the pinned Zig, which scripts/ fetches',
  'bench-merge.test.js': 'tests bench/merge-results.js, which the package does not ship',
  'bench-figures.test.js': 'tests the tables bench/ makes of its records, which the package does not ship',
};

// Test files that install packages from the npm registry with the
// machine's npm, which a Debian root of the portable matrix has neither of.
const NEEDS_NPM = {
  'frameworks.test.js':
    'installs Express, Fastify, Koa and ws with npm from the npm registry, which the cell has neither of',
};

// qemu-user reports a resident set of 0 in /proc/self/stat, which is where
// Node.js reads it: the fuzzer's memory bound cannot fail there, so its leak
// mutant goes unnoticed (and 140,000 translated calls take a while).
// The example server, the reload command and the overlap's processes (the
// interim process, its settle and step-down) are JavaScript over the
// hot-restart module, which hot-restart-module.test.js runs on every
// architecture; their cases time reloads and signals to the millisecond,
// while a runtime under qemu-user takes seconds to start. The first two were
// half of an emulated cell's time, and the overlap's cases then another 45 %
// of what was left, with its only flaky case.
const RELOAD_TIMING =
  'times reloads and signals to the millisecond, where a runtime under qemu-user takes seconds to start; hot-restart-module.test.js runs the module here';
const NOT_UNDER_EMULATION = {
  'hot-restart-overlap.test.js': RELOAD_TIMING,
  'fuzz.test.js': 'qemu-user reports a resident set of 0, so the fuzzer cannot see a leak',
  'frameworks.test.js':
    "starts Express, Fastify and Koa, whose start-ups under qemu-user take seconds, near the pre-flight's bound, after npm installed 135 packages; hot-restart-module.test.js runs the module here",
  'hot-restart.test.js': RELOAD_TIMING,
  'reload-command.test.js': RELOAD_TIMING,
};

function copyTests(pkg) {
  for (const sub of ['test', 'examples']) fs.cpSync(path.join(root, sub), path.join(pkg, sub), { recursive: true });
}

// test/js/*.test.js, as paths from the package, less those left out.
function testFiles(leftOut = {}) {
  return fs
    .readdirSync(path.join(root, 'test', 'js'))
    .filter((name) => /\.test\.m?js$/.test(name) && !(name in leftOut))
    .sort()
    .map((name) => `test/js/${name}`);
}

module.exports = { NEEDS_SOURCE_TREE, NEEDS_NPM, NOT_UNDER_EMULATION, copyTests, testFiles };
