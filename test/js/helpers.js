'use strict';
// Runs a script in a child Node.js process that has the addon loaded as
// `addon`, so an exec (or a crash) never takes the test runner with it.
const { spawnSync, spawn } = require('node:child_process');
const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');

const root = path.resolve(__dirname, '..', '..');
// Set by the matrices for a run under qemu-user, where a child does in a
// minute what takes it a second here.
const emulated = process.env.INPLACE_EMULATED === '1';
// A bound on real time, stretched where qemu-user translates every instruction
// and a cell shares its few cores with the test files beside it.
const bound = (ms) => (emulated ? ms * 6 : ms);
const CHILD_TIMEOUT_MS = bound(20_000);

// Waits for `test()` to hold, checking every 20 ms: a generous bound, never a measure.
async function until(what, test, ms = bound(10_000)) {
  for (const deadline = Date.now() + ms; !test(); await sleep(20)) {
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
  }
}

const prelude = `const addon = require(${JSON.stringify(root)});
const fs = require('node:fs');
const fdFlags = (fd) => parseInt(/flags:\\s+([0-7]+)/.exec(fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8'))[1], 8);
const report = (fn) => { try { fn(); return 'returned'; } catch (e) { return e.message + '|' + e.code; } };
`;

function runChild(source, options = {}) {
  return spawnSync(process.execPath, ['-e', prelude + source], {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
    ...options,
  });
}

function spawnChild(source, options = {}) {
  return spawn(process.execPath, ['-e', prelude + source], options);
}

// The flags of an open file description as /proc shows them.
const O_NONBLOCK = 0o4000;
const O_CLOEXEC = 0o2000000;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'inplace-exec-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Whether a command runs here.
const has = (command) => spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;

// A test's `skip` for a part that needs an optional tool: false when the
// tool is there; otherwise the reason, saying what would run the part.
// Under CI=true nothing is skipped: the part runs, and fails without it.
function unlessTool(command, install) {
  if (process.env.CI === 'true' || has(command)) return false;
  return `${command} is not installed (${install} runs this)`;
}

// The same for a part that needs a file a package installs.
function unlessFile(file, install) {
  if (process.env.CI === 'true' || fs.existsSync(file)) return false;
  return `${file} is missing (${install} installs it)`;
}

// The runtime running the tests: the suite runs on Bun and Deno too.
const runtime = process.versions.bun ? 'bun' : process.versions.deno ? 'deno' : 'node';

// The command that runs a script with this runtime, for a caller other than
// child_process (which makes the same of a plain one on Deno).
const runScript = (script) =>
  runtime === 'deno' ? [process.execPath, 'run', '-A', script] : [process.execPath, script];

// node:test's test, left out on the runtimes that `reasons` names (and under
// emulation, for `emulated`, or `<runtime>-emulated` for one runtime there): skipped there, never counted as passed, and
// named on standard error, where the runtime report collects it.
function testExcept(reasons, name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  const why = reasons[runtime] ?? (emulated && (reasons[`${runtime}-emulated`] ?? reasons.emulated)) ?? false;
  if (why) process.stderr.write(`left out on ${runtime}: ${name}: ${why}\n`);
  return test(name, { ...options, skip: why }, fn);
}

module.exports = {
  bound,
  until,
  CHILD_TIMEOUT_MS,
  emulated,
  runChild,
  spawnChild,
  tempDir,
  root,
  has,
  unlessTool,
  unlessFile,
  runtime,
  runScript,
  testExcept,
  O_NONBLOCK,
  O_CLOEXEC,
};
