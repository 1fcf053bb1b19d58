#!/usr/bin/env node
'use strict';
// Copying this into a project: change the three lines marked CHANGE, ship
// your tool as bin/<platform>-<arch>/<TOOL> beside this file
// (bin/linux-x64/mytool, bin/darwin-arm64/mytool, bin/win32-x64/mytool.exe),
// and take inplace-exec as an optional dependency
// (npm install --save-optional inplace-exec): then your package installs
// everywhere, and where inplace-exec is not installed (macOS, Windows) this
// file spawns the tool instead.
//
// The `bin` entry of a package that ships one native program per platform:
// it finds the program built for this platform and becomes it.
//
//   node examples/platform-binary.js [argument]...
//
// runs <this folder>/bin/<platform>-<arch>/tool (or the file that
// PLATFORM_BINARY_PATH names) with the arguments as given. With inplace-exec
// it execs the program in this process: the pid, the signals and the exit
// status are the program's own, and no Node.js stays in memory beside it.
// Without it, it spawns the program, forwards the signals a terminal or a
// service manager sends, and ends as the program ended: with its exit code,
// or killed by the same signal. When the program cannot be run it exits as a
// shell does: 127 when it is missing, 126 when it cannot be executed.
//
// PLATFORM_BINARY_VERBOSE=1 writes one line to stderr saying which it did and
// why. Environment variables and not flags, since every argument belongs to
// the program.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { constants } = require('node:os');
const { getSystemErrorName } = require('node:util');

const TOOL = 'tool'; // CHANGE: your program's file name in bin/<platform>-<arch>/
const ENV = 'PLATFORM_BINARY'; // CHANGE: your CLI's name, for MYCLI_PATH and MYCLI_VERBOSE
const loadAddon = () => require('../'); // CHANGE: require('inplace-exec')

const name = path.basename(__filename, '.js');
const shipped = path.join(
  __dirname,
  'bin',
  `${process.platform}-${process.arch}`,
  process.platform === 'win32' ? `${TOOL}.exe` : TOOL,
);
let binary = process.env[`${ENV}_PATH`] || shipped;
const args = process.argv.slice(2);
const verbose = process.env[`${ENV}_VERBOSE`] === '1';

// A Ctrl-C on a terminal reaches the child by itself as well (one process
// group), so there it gets SIGINT twice: the price of a wrapper, which an exec
// does not pay.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];

function say(line, then) {
  if (!verbose) return then();
  // Exec only once the line is written: an exec drops what is still queued.
  process.stderr.write(`${name}: ${line}\n`, then);
}

// As a shell says it: 127 for a program that is not there, 126 for one that cannot be run.
function fail(message, missing) {
  process.stderr.write(`${name}: cannot run ${binary}: ${message}\n`);
  process.exit(missing ? 127 : 126);
}

function become(execvp) {
  say(`exec ${binary}`, () => {
    try {
      execvp(binary, [binary, ...args]);
    } catch (error) {
      fail(error.message, error.errno !== undefined && getSystemErrorName(error.errno) === 'ENOENT');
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
    child.on('error', (error) => fail(error.message, error.code === 'ENOENT'));
    child.on('exit', (code, signal) => {
      if (signal === null) process.exit(code);
      // Without our handler the signal has its default action on us too.
      for (const each of forwarded) process.off(each, forward);
      process.kill(process.pid, signal);
      // Still here: the runtime ignores this one (Node.js: SIGPIPE), or has
      // yet to act on it (Deno, under load), so say it as a shell does.
      setTimeout(() => process.exit(128 + constants.signals[signal]), 200);
    });
  });
}

// This repository's own examples folder ships no tool, so there, and only
// there (a clone of inplace-exec), `node examples/platform-binary.js
// --version` runs uname in its place, which every Linux has.
function repositoryDemo() {
  try {
    const own = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8')).name === 'inplace-exec';
    return own && fs.existsSync(path.join(__dirname, '..', '.git')) ? 'uname' : null;
  } catch {
    return null;
  }
}

if (!process.env[`${ENV}_PATH`] && !fs.existsSync(shipped)) {
  const standIn = repositoryDemo();
  if (standIn === null) {
    process.stderr.write(
      `${name}: ${shipped} is missing: this package has no ${TOOL} for ${process.platform}-${process.arch}\n`,
    );
    process.exit(127);
  }
  process.stderr.write(
    `${name}: no bin/${process.platform}-${process.arch}/${TOOL} in this clone; standing in with ${standIn}\n`,
  );
  binary = standIn;
}

let execvp;
try {
  ({ execvp } = loadAddon());
} catch (error) {
  spawnAndForward(`inplace-exec not loaded: ${error.message.split('\n')[0]}`);
}
if (execvp !== undefined) become(execvp);
