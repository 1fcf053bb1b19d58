#!/usr/bin/env node
'use strict';
// Copying this into a project: change require('../') below to
// require('inplace-exec'); nothing else.
//
// A shim that becomes the program it wraps, the way a shell's `exec` does:
//
//   node examples/launcher.js ls -l
//
// runs `ls -l` (found along PATH) in this very process, so no Node.js is left
// behind: the pid, the signals and the exit status are the program's own.
// When the program cannot be run, it exits as a shell would: 127 when it is
// not found, 126 when it cannot be executed, 125 for its own usage errors.
//
//   --keep-fd N   keep descriptor N open for the program. Node.js marks the
//                 low descriptors it inherits (0 to 16) close-on-exec when it
//                 starts, so without this `3<file` would not reach it.
// Under socket activation (LISTEN_PID is this pid) the LISTEN_FDS descriptors
// from 3 up are kept as well: the pid stays the same, so they are still the
// program's.
const path = require('node:path');
const { errno } = require('node:os').constants;
const { execvp, doNotCloseOnExit } = require('../');

const name = path.basename(__filename, '.js');
const usage = `usage: node ${path.relative(process.cwd(), __filename)} [--keep-fd N]... [--] program [argument]...`;

function fail(status, message) {
  process.stderr.write(`${name}: ${message}\n`);
  process.exit(status);
}

const args = process.argv.slice(2);
const keep = [];
while (args.length > 0 && args[0].startsWith('-')) {
  const option = args.shift();
  if (option === '--') break;
  if (option === '--help' || option === '-h') {
    process.stdout.write(`${usage}\n`);
    process.exit(0);
  }
  if (option !== '--keep-fd') fail(125, `unknown option ${option}\n${usage}`);
  const value = args.shift();
  if (value === undefined) fail(125, `--keep-fd needs a descriptor number\n${usage}`);
  if (!/^\d+$/.test(value) || Number(value) > 2 ** 31 - 1) fail(125, `--keep-fd ${value}: not a descriptor number`);
  keep.push(Number(value));
}
if (args.length === 0) fail(125, `no program given\n${usage}`);

if (process.env.LISTEN_PID === String(process.pid)) {
  const count = Number(process.env.LISTEN_FDS);
  for (let fd = 3; Number.isInteger(count) && fd < 3 + count; fd += 1) keep.push(fd);
}

for (const fd of keep) {
  try {
    doNotCloseOnExit(fd);
  } catch (error) {
    fail(125, `--keep-fd ${fd}: ${error.message}`);
  }
}

const [program] = args;
try {
  execvp(program, args);
} catch (error) {
  // errno is negated, as in Node.js's own system errors.
  if (error.errno === -errno.ENOENT) fail(127, `${program}: command not found`);
  if (error.errno === -errno.EACCES) fail(126, `${program}: permission denied`);
  fail(126, `${program}: ${error.message}`);
}
