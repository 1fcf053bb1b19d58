#!/usr/bin/env node
'use strict';
// Copying this into a project: change require('../') at the end to
// require('inplace-exec'), and ship your tool in bin/<platform>-<arch>/.
//
// The `bin` entry of a package that ships one native program per platform:
// it finds the program built for this platform and becomes it.
//
//   node examples/platform-binary.js [argument]...
//
// runs <this folder>/bin/<platform>-<arch>/tool (or PLATFORM_BINARY_PATH, if
// set) with the arguments as given. This folder ships no tool, so until one is
// put there it stands in with uname, which every Linux has, and says so:
// `node examples/platform-binary.js --version` runs `uname --version`. With inplace-exec it execs the program in
// this process: the pid, the signals and the exit status are the program's
// own, and no Node.js stays in memory beside it. Where the addon cannot be
// loaded (macOS, Windows: it is an optional dependency, so it is simply not
// installed there) it spawns the program instead, forwards the signals a
// terminal or a service manager sends, and ends as the program ended: with
// its exit code, or killed by the same signal.
//
// PLATFORM_BINARY_VERBOSE=1 writes one line to stderr saying which it did and
// why. An environment variable and not a flag, since every argument belongs
// to the program.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { constants } = require('node:os');

const fs = require('node:fs');

const name = path.basename(__filename, '.js');
const tool = process.platform === 'win32' ? 'tool.exe' : 'tool';
const shipped = path.join(__dirname, 'bin', `${process.platform}-${process.arch}`, tool);
const STAND_IN = 'uname';
let binary = process.env.PLATFORM_BINARY_PATH || shipped;
if (!process.env.PLATFORM_BINARY_PATH && !fs.existsSync(shipped)) {
  process.stderr.write(`${name}: no ${path.relative(process.cwd(), shipped)} here; standing in with ${STAND_IN}\n`);
  binary = STAND_IN;
}
const args = process.argv.slice(2);
const verbose = process.env.PLATFORM_BINARY_VERBOSE === '1';

// A Ctrl-C on a terminal reaches the child by itself as well (one process
// group), so there it gets SIGINT twice: the price of a wrapper, which an exec
// does not pay.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];

function say(line, then) {
  if (!verbose) return then();
  // Exec only once the line is written: an exec drops what is still queued.
  process.stderr.write(`${name}: ${line}\n`, then);
}

function fail(message) {
  process.stderr.write(`${name}: cannot run ${binary}: ${message}\n`);
  process.exit(1);
}

function become(execvp) {
  say(`exec ${binary}`, () => {
    try {
      execvp(binary, [binary, ...args]);
    } catch (error) {
      fail(error.message);
    }
  });
}

function spawnAndForward(why) {
  say(`spawn ${binary} (${why})`, () => {
    // The handlers first: the tool may be up and signalled before spawn()
    // returns, and a signal reaches a handler only after this tick.
    // process.kill, not child.kill: Deno then reports the child as killed by
    // the signal even when the child caught it and exited by itself.
    const forward = (signal) => process.kill(child.pid, signal);
    for (const signal of forwarded) process.on(signal, forward);
    const child = spawn(binary, args, { stdio: 'inherit' });
    child.on('error', (error) => fail(error.message));
    child.on('exit', (code, signal) => {
      if (signal === null) process.exit(code);
      // Without our handler the signal has its default action on us too.
      for (const each of forwarded) process.off(each, forward);
      process.kill(process.pid, signal);
      // Still here: Node.js ignores this one (SIGPIPE), so say it as a shell does.
      process.exit(128 + constants.signals[signal]);
    });
  });
}

let execvp;
try {
  ({ execvp } = require('../'));
} catch (error) {
  spawnAndForward(`inplace-exec not loaded: ${error.message.split('\n')[0]}`);
}
if (execvp !== undefined) become(execvp);
