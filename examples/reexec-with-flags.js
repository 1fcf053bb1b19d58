#!/usr/bin/env node
'use strict';
// Copying this into a project: change require('../') below to
// require('inplace-exec'), and `flags` to the flags your script needs.
//
// A script that needs Node.js flags (a bigger heap, source maps) and gets
// them itself, so that `node script.js` or a `bin` entry is enough:
//
//   node examples/reexec-with-flags.js [argument]...
//
// If a flag is missing, it re-executes itself once, in place (same pid, the
// same arguments byte for byte), as
//   node <missing flags> <the user's own flags> <this script> <arguments>
// A flag the user gave already, on the command line or in NODE_OPTIONS, as
// `--flag=value`, `--flag_name` or `--no-flag`, is left as the user gave it.
// REEXEC_WITH_FLAGS holds the pid that re-executed itself: the new program
// has that pid, sees it and does not try again, whatever its flags show, while
// a child process that inherits the variable has another pid and still checks.
//
// Then it does its work: it prints its pid, heap limit, flags and arguments
// as one line of JSON.
const v8 = require('node:v8');
const { execvp } = require('../');

const flags = ['--max-old-space-size=6144', '--enable-source-maps'];
const marker = 'REEXEC_WITH_FLAGS';

// `--max_old_space_size=512` and `--no-enable-source-maps` name the same
// flags as ours.
const flagName = (flag) =>
  flag
    .split('=')[0]
    .replace(/^--no-/, '--')
    .replaceAll('_', '-');

function missingFlags() {
  const given = [...process.execArgv, ...(process.env.NODE_OPTIONS ?? '').split(/\s+/)].map(flagName);
  return flags.filter((flag) => !given.includes(flagName(flag)));
}

const missing = missingFlags();
if (missing.length > 0 && process.env[marker] !== String(process.pid)) {
  process.env[marker] = String(process.pid);
  try {
    // Ours first: where one of the user's flags slips past the check, the
    // user's, coming later, still wins.
    execvp(process.execPath, [process.argv0, ...missing, ...process.execArgv, ...process.argv.slice(1)]);
  } catch (error) {
    process.stderr.write(`reexec-with-flags: going on without ${missing.join(' ')}: ${error.message}\n`);
  }
}

console.log(
  JSON.stringify({
    pid: process.pid,
    heapLimitMiB: Math.round(v8.getHeapStatistics().heap_size_limit / 2 ** 20),
    execArgv: process.execArgv,
    argv: process.argv.slice(2),
  }),
);
