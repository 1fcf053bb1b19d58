'use strict';
// wrk, the load of figures 12, 14 and 16: run against a port of this
// machine, its report read into figures.
const { spawn } = require('node:child_process');

const UNIT_MS = { us: 1e-3, ms: 1, s: 1000, m: 60_000 };

// What wrk printed, as figures; a missing one throws, with the text.
function parseWrk(text) {
  const find = (pattern, what) => {
    const found = pattern.exec(text);
    if (found === null) throw new Error(`bench: no ${what} in what wrk said:\n${text}`);
    return found;
  };
  const latency = (p) => {
    const [, value, unit] = find(new RegExp(`^\\s*${p}%\\s+([\\d.]+)(us|ms|s|m)$`, 'm'), `${p}%`);
    return Number(value) * UNIT_MS[unit];
  };
  const [connect, read, write, timeout] = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/
    .exec(text)
    ?.slice(1)
    .map(Number) ?? [0, 0, 0, 0];
  const non2xx = Number(/Non-2xx or 3xx responses: (\d+)/.exec(text)?.[1] ?? 0);
  return {
    p50: latency(50),
    p99: latency(99),
    requests: Number(find(/(\d+) requests in /, 'count of requests')[1]),
    perSecond: Number(find(/Requests\/sec:\s+([\d.]+)/, 'requests per second')[1]),
    non2xx,
    socketErrors: { connect, read, write, timeout },
    // Socket errors and answers other than 2xx or 3xx.
    failed: non2xx + connect + read + write + timeout,
  };
}

// wrk with `args` and --latency against http://127.0.0.1:`port`/, on
// `cpus` when given: resolves with its report, parsed.
function runWrk({ port, args, cpus = null }) {
  const argv = ['wrk', ...args, '--latency', `http://127.0.0.1:${port}/`];
  const [file, ...rest] = cpus === null ? argv : ['taskset', '-c', cpus, ...argv];
  return new Promise((resolve, reject) => {
    const run = spawn(file, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    run.stdout.on('data', (chunk) => (text += chunk));
    run.stderr.on('data', (chunk) => (text += chunk));
    run.on('error', reject);
    run.on('close', (status) => {
      try {
        resolve(parseWrk(text));
      } catch (error) {
        reject(status === 0 ? error : new Error(`bench: wrk failed (${status}): ${text}`));
      }
    });
  });
}

module.exports = { parseWrk, runWrk };
