'use strict';
// What the test matrices share, a small function a step: a clean
// environment, commands run in a process group of their own, a pinned tool
// fetched into the cache, the tarball packed once, an empty project with it
// installed, the tests beside it, a runner's counts read, and one result
// line per cell, kept for the table that ends CI (summary.js).
//
// Everything fetched or made is kept in .matrix/ (or $INPLACE_MATRIX_CACHE),
// which git ignores.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { tool } = require('./tools.js');
const { fetchPackage: fetchInto } = require('../../scripts/fetch-package.js');

const root = path.resolve(__dirname, '..', '..');
const cache = path.resolve(process.env.INPLACE_MATRIX_CACHE || path.join(root, '.matrix'));
const logs = path.join(cache, 'logs');
const results = path.join(cache, 'results');

// Test files that need the source tree, CMake or the pack step, which an
// installed package does not have.
const NEEDS_SOURCE_TREE = {
  'pack.test.js': 'runs npm pack, whose prepack builds with CMake',
  'floor.test.js': 'checks build/inplace_exec.node and compiles fixtures with gcc',
  'musl-floor.test.js': 'compiles fixtures with the pinned Zig, which scripts/ fetches',
};

// Test files that install packages from the npm registry with the
// machine's npm, which a Debian root of the portable matrix has neither of.
const NEEDS_NPM = {
  'frameworks.test.js': 'installs Express, Fastify and Koa with npm from the npm registry, which the cell has neither of',
};

// qemu-user reports a resident set of 0 in /proc/self/stat, which is where
// Node.js reads it: the fuzzer's memory bound cannot fail there, so its leak
// mutant goes unnoticed (and 140,000 translated calls take a while).
// The example server and the reload command are JavaScript over the
// hot-restart module, which hot-restart-module.test.js runs on every
// architecture; their cases time reloads and signals to the millisecond,
// while a runtime under qemu-user takes seconds to start. They were half of
// an emulated cell's time, and its only flaky cases.
const RELOAD_TIMING = 'times reloads and signals to the millisecond, where a runtime under qemu-user takes seconds to start; hot-restart-module.test.js runs the module here';
const NOT_UNDER_EMULATION = {
  'fuzz.test.js': 'qemu-user reports a resident set of 0, so the fuzzer cannot see a leak',
  'frameworks.test.js': 'starts Express, Fastify and Koa, whose start-ups under qemu-user take seconds, near the pre-flight\'s bound, after npm installed 135 packages; hot-restart-module.test.js runs the module here',
  'hot-restart.test.js': RELOAD_TIMING,
  'reload-command.test.js': RELOAD_TIMING,
};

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

// --- Commands ---------------------------------------------------------------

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
    const timer = timeout > 0 ? setTimeout(() => { timedOut = true; killGroup(child, 'SIGKILL'); }, timeout) : null;
    const collect = (isStdout) => (chunk) => {
      if (isStdout) stdout += chunk;
      output += chunk;
      if (log) fs.appendFileSync(log, chunk);
    };
    child.stdout.setEncoding('utf8').on('data', collect(true));
    child.stderr.setEncoding('utf8').on('data', collect(false));
    let error = null;
    child.on('error', (e) => { error = e; });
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

// --- Fetching ---------------------------------------------------------------

// Replaces dir with what make() builds in a sibling folder, so that a folder
// left half-made by an interruption is never used.
function makeAtomically(dir, make) {
  const partial = `${dir}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  fs.mkdirSync(partial, { recursive: true });
  make(partial);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.renameSync(partial, dir);
}

// A package from the npm registry, as its tarball and unpacked (any
// architecture: nothing of it runs at fetch time).
function fetchPackage(spec, integrity) {
  return fetchInto(spec, path.join(cache, 'packages', spec.replace(/[^\w.@-]/g, '_')), { integrity, env: cleanEnv() });
}

// A package installed with its dependencies, for a tool that has some.
function installPackage(spec) {
  const dir = path.join(cache, 'tools', spec.replace(/[^\w.@-]/g, '_'));
  const name = spec.slice(0, spec.lastIndexOf('@'));
  if (!fs.existsSync(path.join(dir, 'node_modules', name, 'package.json'))) {
    makeAtomically(dir, (partial) => {
      fs.writeFileSync(path.join(partial, 'package.json'), '{"private":true}\n');
      const args = ['install', '--no-save', '--no-package-lock', '--ignore-scripts', '--no-audit', '--no-fund', spec];
      const installed = runSync('npm', args, { cwd: partial, env: cleanEnv() });
      if (!installed.ok) throw new Error(`npm install ${spec} failed: ${installed.output.split('\n').find((l) => /npm error/.test(l)) ?? installed.why}`);
    });
  }
  return path.join(dir, 'node_modules', name);
}

// The path of a pinned runtime or tool, by its name in tools.js or as an
// entry of it (nodeTool(24, 'arm64')), fetched when missing.
function fetchTool(which) {
  const { spec, bin, dependencies, integrity } = typeof which === 'object' ? which : tool(String(which));
  const binary = path.join(dependencies ? installPackage(spec) : fetchPackage(spec, integrity).dir, bin);
  if (!fs.existsSync(binary)) throw new Error(`${spec} has no ${bin}`);
  return binary;
}

// "1.5.0" of "1.5.0", "v24.1.0" or "deno 2.9.6 (stable, release, ...)".
function versionOf(binary) {
  const first = runSync(binary, ['--version'], { timeout: 60_000 }).stdout.split('\n')[0].trim();
  return first.replace(/^(deno|v)\s*/, '').replace(/ \(.*\)$/, '');
}

// --- The host ---------------------------------------------------------------

const BINFMT = '/proc/sys/fs/binfmt_misc';
// Installed, not merely known: a removed package keeps its configuration.
const dpkgHas = (pkg) => spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' }).stdout === 'install ok installed';

// Installs the Debian packages of the list that are missing (:arm64,
// :armhf, ... ones from Debian's multiarch); needs root.
async function debianPackages(matrix, packages) {
  const missing = packages.filter((pkg) => !dpkgHas(pkg));
  if (missing.length === 0) return;
  fs.mkdirSync(logs, { recursive: true });
  const log = path.join(logs, 'apt.log');
  say(matrix, `installing ${missing.join(' ')} (log: ${log})`);
  const foreign = spawnSync('dpkg', ['--print-foreign-architectures'], { encoding: 'utf8' }).stdout.split('\n');
  const wanted = [...new Set(missing.filter((pkg) => pkg.includes(':')).map((pkg) => pkg.split(':')[1]))];
  for (const arch of wanted.filter((a) => a !== 'amd64' && !foreign.includes(a))) {
    await mustRun(`dpkg --add-architecture ${arch}`, 'dpkg', ['--add-architecture', arch], { log });
  }
  await mustRun('apt-get update', 'apt-get', ['update', '-qq'], { log });
  await mustRun('apt-get install', 'apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...missing], {
    log,
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
}

// Debian's own qemu-user entry for an architecture (qemu's name: aarch64,
// arm, ppc64le, s390x, riscv64), so that its programs run here, in a root
// too. Its P flag hands the program the argv[0] it was given instead of its
// path, which the argument-vector tests check; its F flag opens qemu once,
// so that it serves inside a chroot.
function binfmt(qemu) {
  if (!fs.existsSync(path.join(BINFMT, 'register'))) {
    const result = spawnSync('mount', ['-t', 'binfmt_misc', 'binfmt_misc', BINFMT], { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`mount of ${BINFMT} failed: ${result.stderr.trim()}`);
  }
  const entry = path.join(BINFMT, `qemu-${qemu}`);
  const conf = `/usr/lib/binfmt.d/qemu-${qemu}.conf`;
  if (!fs.existsSync(entry)) {
    const rule = fs.readFileSync(conf, 'utf8').split('\n').find((line) => line.startsWith(':'));
    if (!rule) throw new Error(`${conf} holds no binfmt rule`);
    fs.writeFileSync(path.join(BINFMT, 'register'), rule);
  }
  const text = fs.readFileSync(entry, 'utf8');
  if (!/^enabled$/m.test(text)) throw new Error(`${entry} is disabled`);
  const flags = /^flags: *(\S*)$/m.exec(text)?.[1] ?? '';
  const lacking = ['P', 'F'].filter((flag) => !flags.includes(flag));
  if (lacking.length > 0) {
    throw new Error(`${entry} lacks the ${lacking.join(' and ')} flag (flags: ${flags}); remove it (echo -1 > ${entry}) and run again`);
  }
}

// --- The package ------------------------------------------------------------

// What each prebuilt binary needs beyond what npm fetches: Debian's cross
// compiler (glibc but x64), and a real musl libc.so to hold a musl binary to.
const cross = (triple) => ({ command: `${triple}-g++-12`, install: `Debian's g++-${triple}` });
const PREBUILD_NEEDS = {
  x64: null,
  arm64: cross('aarch64-linux-gnu'),
  arm: cross('arm-linux-gnueabihf'),
  ppc64: cross('powerpc64le-linux-gnu'),
  s390x: cross('s390x-linux-gnu'),
  riscv64: cross('riscv64-linux-gnu'),
  'x64-musl': { file: '/lib/x86_64-linux-musl/libc.so', install: "Debian's musl" },
  'arm64-musl': { file: '/lib/aarch64-linux-musl/libc.so', install: "Debian's musl:arm64" },
};

// The binaries this machine can pack, and why each other one cannot; under
// CI=true every one, so that a missing tool fails the pack.
function packable() {
  const can = (need) =>
    need === null || (need.file ? fs.existsSync(need.file) : spawnSync(need.command, ['--version'], { stdio: 'ignore' }).status === 0);
  const targets = Object.keys(PREBUILD_NEEDS).filter((name) => process.env.CI === 'true' || can(PREBUILD_NEEDS[name]));
  const missing = Object.fromEntries(
    Object.entries(PREBUILD_NEEDS)
      .filter(([name]) => !targets.includes(name))
      .map(([name, need]) => [name, `${need.file ?? need.command} is missing (${need.install} packs it)`]),
  );
  return { targets, missing };
}

function packEnv() {
  return cleanEnv({ INPLACE_EXEC_PREBUILD_ARCHS: packable().targets.join(',') });
}

// The tarball a user would get, and npm pack's record of it ({ filename,
// files, size, ... }): the one packed for the whole run, whose record
// $INPLACE_PACKED names (.ci/run packs before any test, so that no test's
// time goes to the builds), or else packed once per process into a folder
// that goes when the process ends.
const packed = once(() => {
  const record = process.env.INPLACE_PACKED;
  if (record) {
    const [entry] = JSON.parse(fs.readFileSync(record, 'utf8'));
    return { ...entry, tarball: path.join(path.dirname(record), entry.filename) };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inplace-matrix-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(logs, { recursive: true });
  const log = path.join(logs, `pack-${process.pid}.log`);
  fs.writeFileSync(log, '');
  const result = mustRunSync('npm pack', 'npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, env: packEnv(), log });
  const [entry] = JSON.parse(result.stdout);
  return { ...entry, tarball: path.join(dir, entry.filename) };
});
const pack = () => packed().tarball;

function emptyProject(dir, name = 'matrix-check') {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), `{ "name": "${name}", "version": "1.0.0", "private": true }\n`);
  return dir;
}

// The tarball installed into a new empty project in dir with the machine's
// npm; the package's folder, with the tests and examples beside it as they
// expect (two folders below it).
function installedWithTests(dir, tarball = pack()) {
  const project = emptyProject(path.join(dir, 'project'));
  const install = (mode) => runSync('npm', ['install', mode, '--no-audit', '--no-fund', tarball], { cwd: project, env: cleanEnv() });
  let result = install('--offline');
  if (!result.ok && /ENOTCACHED/.test(result.output)) result = install('--prefer-offline');
  must('npm install of the tarball', result);
  const pkg = path.join(project, 'node_modules', 'inplace-exec');
  copyTests(pkg);
  return pkg;
}

// Runs fn with the folder of the package installed, with the tests, into a
// project that goes when fn ends.
async function withInstalled(matrix, fn) {
  for (const [file, why] of Object.entries(NEEDS_SOURCE_TREE)) console.log(`left out ${file} everywhere: ${why}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `inplace-${matrix}-`));
  onInterrupt(() => fs.rmSync(dir, { recursive: true, force: true }));
  try {
    return await fn(installedWithTests(dir));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The log of a cell, made anew.
function newLog(name) {
  fs.mkdirSync(logs, { recursive: true });
  const log = path.join(logs, `${name}.log`);
  fs.writeFileSync(log, '');
  return log;
}

function copyTests(pkg) {
  for (const sub of ['test', 'examples']) fs.cpSync(path.join(root, sub), path.join(pkg, sub), { recursive: true });
}

// test/js/*.test.js, as paths from the package, less those left out.
function testFiles(leftOut = {}) {
  return fs
    .readdirSync(path.join(root, 'test', 'js'))
    .filter((name) => /\.test\.m?js$/.test(name) && !(name in leftOut))
    .sort()
    .map((name) => `test/js/${name}`);
}

// --- Runners ----------------------------------------------------------------

const number = (output, pattern) => {
  const match = pattern.exec(output);
  return match ? Number(match[1]) : undefined;
};

// How each runner's summary reads, and which cases it names as failed.
const RUNNERS = {
  // node --test --test-reporter=tap
  tap: {
    counts: (output) => ({
      passed: number(output, /^# pass (\d+)$/m),
      failed: number(output, /^# fail (\d+)$/m),
      skipped: (number(output, /^# skipped (\d+)$/m) ?? 0) + (number(output, /^# todo (\d+)$/m) ?? 0),
    }),
    failing: (output) => output.split('\n').filter((l) => /^\s*not ok /.test(l) && !/# (TODO|SKIP)/.test(l)).map((l) => l.trim()),
  },
  bun: {
    counts: (output) => ({
      passed: number(output, /^ *(\d+) pass$/m),
      failed: number(output, /^ *(\d+) fail$/m),
      skipped: number(output, /^ *(\d+) skip$/m) ?? 0,
    }),
    failing: (output) => output.split('\n').filter((l) => l.startsWith('(fail) ')).map((l) => l.slice(7)),
  },
  deno: {
    counts: (output) => {
      const summary = /^(?:ok|FAILED) \| (\d+) passed(?: \([^)]*\))? \| (\d+) failed(?: \| (\d+) ignored)?/m.exec(output);
      return summary ? { passed: Number(summary[1]), failed: Number(summary[2]), skipped: Number(summary[3] ?? 0) } : {};
    },
    failing: (output) => [...output.matchAll(/^(.+) \.\.\. FAILED/gm)].map((m) => m[1]),
  },
};

// A test run's outcome: the runner's counts, the cases left out (by name
// where leftOutOn names the runtime: test/js/helpers.js writes "left out on
// <runtime>: ..."; else the skipped count), and whether it passed: no
// failure, something passed, and nothing skipped without a reason.
function readRun(runner, result, leftOutOn) {
  const { passed, failed, skipped } = RUNNERS[runner].counts(result.output);
  const named = leftOutOn
    ? [...result.output.matchAll(new RegExp(`^left out on ${leftOutOn}: (.*)$`, 'gm'))].map((m) => m[1])
    : [];
  const unexplained = leftOutOn ? (skipped ?? 0) - named.length : 0;
  const ok = result.ok && failed === 0 && passed > 0 && unexplained === 0;
  const why = !result.ok ? result.why : unexplained !== 0 ? `${skipped} skipped, ${named.length} of them left out with a reason` : null;
  const leftOut = leftOutOn ? named : skipped ?? 0;
  return { ok, why, passed, failed, skipped, leftOut, failing: ok ? [] : RUNNERS[runner].failing(result.output) };
}

// --- Cells ------------------------------------------------------------------

// How many cells of a matrix run side by side: one per `coresEach` cores,
// so that two cores run one at a time and fifteen run several; `atLeast`
// for cells under qemu-user, which keep little more than one core busy.
const sideBySide = (coresEach, atLeast = 1) => Math.max(atLeast, Math.floor(os.availableParallelism() / coresEach));

// The CPUs this process may run on, as /proc/self/status lists them (`0-1`,
// `2-14`, `0,2,4-7`).
function allowedCpus() {
  const list = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  return list.split(',').filter(Boolean).flatMap((range) => {
    const [from, to = from] = range.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
}

// Those CPUs in `count` slices as taskset takes them, one per cell that runs
// side by side: each cell's runtime sees only its own and runs as many test
// files at once as they allow, so cells side by side never crowd each other.
function cpuSlices(count) {
  const cpus = allowedCpus();
  return Array.from({ length: count }, (_, i) => {
    const own = cpus.filter((_, j) => j % count === i);
    return (own.length > 0 ? own : cpus).join(',');
  });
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

const glibcVersion = once(() => runSync('getconf', ['GNU_LIBC_VERSION']).stdout.trim().replace(/^glibc /, '') || '?');

// One line per cell, for the reader of the log, and a record of it for the
// table. A cell is { name, runtime, version, arch, libc, ok, why, passed,
// failed, leftOut (a count or the names), seconds, log, failing }.
function report(cell) {
  const leftOut = Array.isArray(cell.leftOut) ? cell.leftOut.length : cell.leftOut ?? 0;
  const counts = cell.passed === undefined ? '' : `: ${cell.passed ?? '?'} passed, ${cell.failed ?? '?'} failed, ${leftOut} left out`;
  const where = `${cell.arch ?? 'x64'}, ${cell.libc ?? `glibc ${glibcVersion()}`}`;
  console.log(`${cell.name} (${cell.runtime} ${cell.version ?? '?'}, ${where}): ${cell.ok ? 'ok' : 'FAILED'}${counts} in ${cell.seconds} s${cell.ok || !cell.log ? '' : `; log: ${cell.log}`}`);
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
    if (interrupted) throw e;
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

// The cells named on the command line, or all of them; null (after a usage
// line) when one has no such cell.
function chosen(matrix, all) {
  const names = process.argv.length > 2 ? process.argv.slice(2) : all;
  const unknown = names.filter((name) => !all.includes(name));
  if (unknown.length === 0) return names;
  console.error(`usage: ${matrix}.js [${all.join(' ')}] (no ${unknown.join(', ')})`);
  return null;
}

// Runs an async main and exits with its status.
function main(matrix, fn) {
  fn().then(
    (status) => process.exit(status),
    (e) => {
      console.error(`${matrix}: ${e.message}`);
      process.exit(interrupted ? 128 + os.constants.signals[interrupted] : 1);
    },
  );
}

module.exports = {
  root,
  cache,
  logs,
  results,
  NEEDS_SOURCE_TREE,
  NEEDS_NPM,
  NOT_UNDER_EMULATION,
  say,
  cleanEnv,
  onInterrupt,
  run,
  runSync,
  mustRun,
  mustRunSync,
  once,
  makeAtomically,
  fetchPackage,
  fetchTool,
  versionOf,
  debianPackages,
  binfmt,
  packable,
  packEnv,
  packed,
  pack,
  emptyProject,
  installedWithTests,
  withInstalled,
  newLog,
  copyTests,
  testFiles,
  readRun,
  glibcVersion,
  cell,
  sideBySide,
  cpuSlices,
  pool,
  onCpus,
  finish,
  unavailable,
  chosen,
  main,
};
