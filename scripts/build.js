#!/usr/bin/env node
// Builds build/inplace_exec.node with CMake (Release).
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');
const extra = process.argv.slice(2);

function run(cmd, args) {
  execFileSync(cmd, args, { cwd: root, stdio: 'inherit' });
}

run('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', ...extra]);
run('cmake', ['--build', build, '--parallel', '--target', 'inplace_exec']);
