'use strict';
// The measuring children: a runtime running bench/workload.js in one mode,
// in a small fixed environment, and the commands the bench builds with.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const workload = path.join(__dirname, 'workload.js');
// The argument vectors measured: one string, a thousand, fifty thousand.
const SIZES = [1, 1000, 50000];

function run(cmd, args, { cwd = root, env = process.env } = {}) {
  const result = spawnSync(cmd, args, { cwd, env, encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    process.stderr.write(result.stdout ?? '');
    process.stderr.write(result.stderr ?? '');
    throw new Error(`bench: ${cmd} ${args.join(' ')} failed${result.error ? `: ${result.error.message}` : ''}`);
  }
  return result.stdout;
}

// A small fixed environment: every child, and every program it execs, gets
// the same one, so the kernel copies the same environment whoever calls exec.
const childEnv = { PATH: process.env.PATH ?? '/usr/bin:/bin' };

function child(bin, mode, params) {
  const result = spawnSync(bin, [workload, mode, JSON.stringify(params)], {
    env: childEnv,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  if (result.error || result.status !== 0) {
    throw new Error(
      `bench: ${path.basename(bin)} workload ${mode} ${JSON.stringify(params)} failed ` +
        `(status ${result.status}, signal ${result.signal}): ${result.error?.message ?? result.stderr}`,
    );
  }
  return result.stdout;
}

function childJson(bin, mode, params) {
  return JSON.parse(child(bin, mode, params).trim().split('\n').pop());
}

// The stamp's line: "<stamp ns> <argc> <caller's time in hex>".
function latencyUs(output, size) {
  const [stamp, argc, start] = output.trim().split(' ');
  if (Number(argc) !== size) throw new Error(`bench: the stamp received ${argc} arguments, not ${size}`);
  return Number(BigInt(stamp) - BigInt(`0x${start}`)) / 1000;
}

module.exports = { root, run, childEnv, child, childJson, latencyUs, SIZES };
