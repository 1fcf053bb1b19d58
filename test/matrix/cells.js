'use strict';
// A matrix's cells: how many run side by side and on which CPUs, one line
// per cell for the reader of the log and a record of it for the table that
// ends CI (summary.js), the cells chosen by name on the command line, and
// the exit status.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { results } = require('./cache.js');
const { interruptedBy } = require('./commands.js');
const { glibcVersion } = require('./host.js');

// How many cells of a matrix run side by side: one per `coresEach` cores,
// so that two cores run one at a time and fifteen run several; `atLeast`
// for cells under qemu-user, which keep little more than one core busy.
const sideBySide = (coresEach, atLeast = 1) => Math.max(atLeast, Math.floor(os.availableParallelism() / coresEach));

// The CPUs this process may run on, as /proc/self/status lists them (`0-1`,
// `2-14`, `0,2,4-7`).
function allowedCpus() {
  const list = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  return list
    .split(',')
    .filter(Boolean)
    .flatMap((range) => {
      const [from, to = from] = range.split('-').map(Number);
      return Array.from({ length: to - from + 1 }, (_, i) => from + i);
    });
}

// Those CPUs in `count` slices as taskset takes them, one per cell that runs
// side by side: each cell's runtime sees only its own and runs as many test
// files at once as they allow, so cells side by side never crowd each other.
// Where there are too few CPUs for a slice of two each, every cell gets them
// all: one CPU would hold a busy cell back while another stands idle.
function cpuSlices(count) {
  const cpus = allowedCpus();
  return Array.from({ length: count }, (_, i) => {
    const own = cpus.filter((_, j) => j % count === i);
    return (own.length >= 2 ? own : cpus).join(',');
  });
}

// node --test's option for how many test files run at once on `count` CPUs:
// its own default (one less than the CPUs) where there are many, and three
// where there are few, since a test file mostly waits on the programs it
// starts and on its timers. Node.js before 20.10 has no such option.
function testConcurrency(count, version) {
  const [major, minor] = String(version).replace(/^v/, '').split('.').map(Number);
  if (major < 20 || (major === 20 && minor < 10)) return [];
  return [`--test-concurrency=${Math.max(count - 1, 3)}`];
}

// fn(item, worker) for every item, at most `limit` at a time, `worker` the
// number of the one running it (0 to limit - 1); the results in order.
async function pool(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async (id) => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i], id);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, (_, id) => worker(id)));
  return results;
}

// A command held to a slice of the CPUs.
const onCpus = (cpus, command, args) => ['taskset', ['-c', cpus, command, ...args]];

// One line per cell, for the reader of the log, and a record of it for the
// table. A cell is { name, runtime, version, arch, libc, ok, why, passed,
// failed, leftOut (a count or the names), seconds, log, failing }.
function report(cell) {
  const leftOut = Array.isArray(cell.leftOut) ? cell.leftOut.length : (cell.leftOut ?? 0);
  const counts =
    cell.passed === undefined
      ? ''
      : `: ${cell.passed ?? '?'} passed, ${cell.failed ?? '?'} failed, ${leftOut} left out`;
  const where = `${cell.arch ?? 'x64'}, ${cell.libc ?? `glibc ${glibcVersion()}`}`;
  console.log(
    `${cell.name} (${cell.runtime} ${cell.version ?? '?'}, ${where}): ${cell.ok ? 'ok' : 'FAILED'}${counts} in ${cell.seconds} s${cell.ok || !cell.log ? '' : `; log: ${cell.log}`}`,
  );
  if (!cell.ok && cell.why) console.log(`  why: ${cell.why}`);
  for (const line of Array.isArray(cell.leftOut) ? cell.leftOut : []) console.log(`  left out: ${line}`);
  for (const line of cell.failing ?? []) console.log(`  failed: ${line}`);
  return { ...cell, arch: cell.arch ?? 'x64', libc: cell.libc ?? `glibc ${glibcVersion()}`, leftOut };
}

// Times fn and reports what it returns as a cell; a throw is a failed cell.
async function cell(base, fn) {
  const started = Date.now();
  let outcome;
  try {
    outcome = await fn();
  } catch (e) {
    if (interruptedBy()) throw e;
    outcome = { ok: false, why: e.message.split('\n')[0] };
  }
  return report({ ...base, ...outcome, seconds: Number(((Date.now() - started) / 1000).toFixed(1)) });
}

// Keeps the matrix's cells for the table, prints its closing line and gives
// its exit status.
function finish(matrix, cells) {
  fs.mkdirSync(results, { recursive: true });
  fs.writeFileSync(path.join(results, `${matrix}.json`), `${JSON.stringify({ matrix, cells }, null, 2)}\n`);
  const failed = cells.filter((c) => !c.ok).length;
  console.log(`${matrix}: ${cells.length - failed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

// A matrix whose tools cannot be fetched: skipped with one line, except
// under CI=true, where nothing may be skipped.
function unavailable(matrix, why) {
  if (process.env.CI === 'true') {
    console.error(`${matrix}: ${why}, and under CI=true nothing may be skipped`);
    return 1;
  }
  console.log(`${matrix}: skipped: ${why}; run it where the npm registry answers`);
  return 0;
}

// A cell's name as the command line takes it: "armv7l node 18" is armv7l-node18.
const cellKey = (name) =>
  String(name)
    .replace(/ (?=\d)/g, '')
    .replace(/ /g, '-');

// The cells named on the command line, each by its name, its key or the
// start of its key up to a dash (armv7l: both armv7l cells), or all of
// them; null (after a usage line) when an argument names no cell.
function chosen(matrix, all) {
  const args = process.argv.slice(2);
  if (args.length === 0) return all;
  const names = (arg) =>
    all.filter((name) => [name, cellKey(name)].includes(arg) || cellKey(name).startsWith(`${arg}-`));
  const unknown = args.filter((arg) => names(arg).length === 0);
  if (unknown.length > 0) {
    console.error(`usage: ${matrix}.js [${all.map(cellKey).join(' ')}] (no cell ${unknown.join(', ')})`);
    return null;
  }
  return all.filter((name) => args.some((arg) => names(arg).includes(name)));
}

// Runs an async main and exits with its status.
function runMatrix(matrix, fn) {
  fn().then(
    (status) => process.exit(status),
    (e) => {
      console.error(`${matrix}: ${e.message}`);
      process.exit(interruptedBy() ? 128 + os.constants.signals[interruptedBy()] : 1);
    },
  );
}

module.exports = {
  sideBySide,
  cpuSlices,
  testConcurrency,
  pool,
  onCpus,
  report,
  cell,
  finish,
  unavailable,
  chosen,
  runMatrix,
};
