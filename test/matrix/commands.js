'use strict';
// Commands for the matrices: each in a process group of its own, so that a
// timeout or an interruption ends it with whatever it started, in an
// environment that npm's own variables do not steer, its output kept in a
// log; and what an interruption ends and cleans up.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

function say(matrix, line) {
  console.error(`${matrix}: ${line}`);
}

// npm run from npm sets npm_* variables (prefixes among them) that would
// steer a nested npm elsewhere; only the cache and the registry pass.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(key) && !/^npm_config_(cache|userconfig|registry)$/i.test(key)) continue;
    env[key] = value;
  }
  return { ...env, ...extra };
}

const children = new Set();
let interrupted = null;
const cleanups = [];

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {}
}

// On an interruption every command still running ends with all its
// children, and each cleanup runs, last registered first.
function onInterrupt(cleanup) {
  if (cleanups.length === 0) {
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.on(signal, () => {
        interrupted ??= signal;
        for (const child of children) killGroup(child, 'SIGKILL');
        for (const fn of cleanups.reverse()) {
          try {
            fn();
          } catch (e) {
            console.error(e.message);
          }
        }
        process.exit(128 + os.constants.signals[signal]);
      });
    }
  }
  cleanups.push(cleanup);
}

function failure({ error, timedOut, timeout, signal, status }) {
  if (error) return error.message;
  if (timedOut) return `timed out after ${timeout / 1000} s`;
  if (signal) return `killed by ${signal}`;
  return status === 0 ? null : `exit status ${status}`;
}

// A command in a process group of its own, so that a timeout or an
// interruption ends it with whatever it started; its output goes to the log
// as it comes and is returned too.
function run(command, args, { log, timeout = 0, ...options } = {}) {
  return new Promise((resolve) => {
    if (log) fs.appendFileSync(log, `$ ${[command, ...args].join(' ')}\n`);
    const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...options });
    children.add(child);
    let stdout = '';
    let output = '';
    let timedOut = false;
    const timer =
      timeout > 0
        ? setTimeout(() => {
            timedOut = true;
            killGroup(child, 'SIGKILL');
          }, timeout)
        : null;
    const collect = (isStdout) => (chunk) => {
      if (isStdout) stdout += chunk;
      output += chunk;
      if (log) fs.appendFileSync(log, chunk);
    };
    child.stdout.setEncoding('utf8').on('data', collect(true));
    child.stderr.setEncoding('utf8').on('data', collect(false));
    let error = null;
    child.on('error', (e) => {
      error = e;
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      children.delete(child);
      killGroup(child, 'SIGKILL'); // whatever it left running
      const why = failure({ error, timedOut, timeout, signal, status });
      resolve({ ok: why === null, why, status, signal, stdout, output });
    });
  });
}

// A short command, waited for: fetches, packs, version queries.
function runSync(command, args, { log, ...options } = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 256 << 20, ...options });
  const output = `${result.stdout ?? ''}${result.stderr ?? ''}`;
  if (log) fs.appendFileSync(log, `$ ${[command, ...args].join(' ')}\n${output}\n`);
  const why = failure({ ...result, timedOut: result.error?.code === 'ETIMEDOUT', timeout: options.timeout });
  return { ok: why === null, why, status: result.status, stdout: result.stdout ?? '', output };
}

function must(what, result, log) {
  if (!result.ok) throw new Error(`${what} failed (${result.why})${log ? `; see ${log}` : `:\n${result.output}`}`);
  return result;
}

const mustRun = async (what, command, args, options) => must(what, await run(command, args, options), options?.log);
const mustRunSync = (what, command, args, options) => must(what, runSync(command, args, options), options?.log);

const once = (fn) => {
  let value;
  let done = false;
  return () => {
    if (!done) {
      value = fn();
      done = true;
    }
    return value;
  };
};

// The signal that interrupted the run, or null.
const interruptedBy = () => interrupted;

module.exports = { say, cleanEnv, onInterrupt, interruptedBy, run, runSync, must, mustRun, mustRunSync, once };
