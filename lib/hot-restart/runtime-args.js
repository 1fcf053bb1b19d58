'use strict';
// The argument vector of this process started again: the command line it
// was started with, as /proc shows it, so that the same relative script
// path stays in /proc/PID/cmdline however many reloads come (`pgrep -f`,
// `pkill -f`). Where that cannot be read, or is no longer what started
// this process (process.title wrote over it), or the working directory has
// changed since (a relative path would name another file): the runtime,
// its flags and the script's absolute path, rebuilt from process.argv.
const fs = require('node:fs');
const path = require('node:path');

// What comes between the runtime and the script in that rebuilt vector:
// Node.js's and Bun's flags, or for Deno `run` and the permissions this
// process has, which nothing else would pass on. (On Deno only -A may read
// /proc/net/tcp, which descriptor.js needs.)
const DENO_PERMISSIONS = ['read', 'write', 'net', 'env', 'run', 'ffi', 'sys'];

function runtimeArgs() {
  if (!process.versions.deno) return process.execArgv;
  const granted = DENO_PERMISSIONS.filter(
    (name) => globalThis.Deno.permissions.querySync({ name }).state === 'granted',
  );
  return ['run', ...(granted.length === DENO_PERMISSIONS.length ? ['-A'] : granted.map((name) => `--allow-${name}`))];
}

// The command line in `text` (/proc/self/cmdline), if it started the
// script `argv[1]` in `cwd` with the arguments argv[2...]: null otherwise.
function commandLine(text, argv, cwd) {
  const words = text.split('\0');
  if (words.at(-1) === '') words.pop();
  const args = argv.slice(2);
  const script = words.length - args.length - 1;
  if (script < 1 || args.some((arg, i) => words[script + 1 + i] !== arg)) return null;
  return path.resolve(cwd, words[script]) === argv[1] ? words : null;
}

function startedWith() {
  try {
    return {
      cwd: process.cwd(),
      words: commandLine(fs.readFileSync('/proc/self/cmdline', 'utf8'), process.argv, process.cwd()),
    };
  } catch {
    return { cwd: null, words: null };
  }
}
// Read as the module loads, before the application may change either.
const started = startedWith();

function sameArgv() {
  const cwd = (() => {
    try {
      return process.cwd();
    } catch {
      return null;
    }
  })();
  if (started.words && cwd === started.cwd) return started.words;
  return [process.argv0, ...runtimeArgs(), ...process.argv.slice(1)];
}

module.exports = { sameArgv, commandLine };
