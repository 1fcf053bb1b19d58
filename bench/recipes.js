'use strict';
// The recipes of examples/ as figures 16 and 17 run them: the frameworks at
// the versions the recipe tests pin (test/js/fixtures/frameworks), installed
// once into the matrix cache folder frameworks.test.js uses; each recipe run
// from examples/ with them on NODE_PATH, pinned to its cores with taskset
// (what it starts, the interim process, inherits them, and an exec keeps
// them), with a raised limit of descriptors; reloaded with the reload
// command, which waits until the new code serves.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { progress } = require('./build.js');

const root = path.resolve(__dirname, '..');
const command = path.join(root, 'lib', 'hot-restart', 'reload-command.js');
const pinned = path.join(root, 'test', 'js', 'fixtures', 'frameworks');
const lock = fs.readFileSync(path.join(pinned, 'package-lock.json'));
const cache = path.resolve(process.env.INPLACE_MATRIX_CACHE || path.join(root, '.matrix'));
const frameworksDir = path.join(
  cache,
  'frameworks',
  crypto.createHash('sha256').update(lock).digest('hex').slice(0, 16),
);
const PINNED = JSON.parse(fs.readFileSync(path.join(pinned, 'package.json'), 'utf8')).dependencies;

// node_modules of the pinned frameworks, installed when missing; null, with a
// line, where npm cannot install them.
function frameworks() {
  if (fs.existsSync(path.join(frameworksDir, 'node_modules', '.package-lock.json')))
    return path.join(frameworksDir, 'node_modules');
  progress(`installing ${Object.keys(PINNED).join(', ')} into ${frameworksDir}`);
  const making = `${frameworksDir}.${process.pid}`;
  fs.rmSync(making, { recursive: true, force: true });
  fs.mkdirSync(making, { recursive: true });
  for (const file of ['package.json', 'package-lock.json'])
    fs.copyFileSync(path.join(pinned, file), path.join(making, file));
  const npm = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts', '--prefer-offline'], {
    cwd: making,
    encoding: 'utf8',
  });
  if (npm.status !== 0) {
    fs.rmSync(making, { recursive: true, force: true });
    progress(`npm ci of the pinned frameworks failed: ${`${npm.stderr}`.trim().split('\n')[0]}`);
    return null;
  }
  try {
    fs.renameSync(making, frameworksDir);
  } catch {
    // Another run was first: its folder is as good.
    fs.rmSync(making, { recursive: true, force: true });
  }
  return path.join(frameworksDir, 'node_modules');
}

// The cores this process may run on (taskset and the bench's own pinning).
function allowedCores() {
  const list = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '0';
  return list.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
}

// Two cores for the server and one for its load, the last three this
// process may use (the first ones take most of a shared machine's other
// work); with fewer, the load shares the server's.
function cores() {
  const allowed = allowedCores();
  if (allowed.length < 3) return { server: allowed.join(','), load: allowed.join(','), shared: true };
  const [a, b, c] = allowed.slice(-3);
  return { server: `${a},${b}`, load: String(c), shared: false };
}

// The limit of open descriptors a child gets: enough for `wanted`, as far
// as the hard limit lets (root raises both).
function nofile(wanted) {
  const said = spawnSync('sh', ['-c', 'ulimit -Sn; ulimit -Hn'], { encoding: 'utf8' }).stdout.trim().split('\n');
  const [soft, hard] = said.map((v) => (v === 'unlimited' ? Number.POSITIVE_INFINITY : Number(v)));
  if (process.getuid?.() === 0) return Math.max(soft, wanted);
  return Math.max(soft, Math.min(hard, wanted));
}

// `argv` in a child pinned to `cpus`, with at least `files` descriptors.
function spawnPinned(cpus, files, argv, options) {
  const limit = nofile(files);
  return spawn('prlimit', [`--nofile=${limit}:${limit}`, 'taskset', '-c', cpus, ...argv], options);
}

// A recipe (a file of examples/, or a wrapper of one) serving on a port of
// its own; `ready` resolves with the port once it serves. Its log lines
// are followed: `waitFor(test)` resolves with the first (from `from` on)
// that passes.
function startRecipe({ file, args = [], env = {}, cpus, files = 1024, node = process.execPath }) {
  const modules = frameworks();
  const child = spawnPinned(cpus, files, [node, file, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, NODE_PATH: modules ?? '', HOST: '127.0.0.1', PORT: '0', ...env },
  });
  const lines = [];
  const waiters = new Set();
  let ended = false;
  // The module logs to standard error unless told otherwise; examples/hot-restart.js, to standard output.
  for (const input of [child.stdout, child.stderr])
    readline.createInterface({ input }).on('line', (line) => {
      lines.push(line);
      for (const waiter of waiters) waiter();
    });
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      ended = true;
      for (const waiter of waiters) waiter();
      resolve({ code, signal });
    }),
  );
  const waitFor = (test, from = 0) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const found = lines.slice(from).find(test);
        if (found !== undefined) {
          waiters.delete(look);
          resolve(found);
        } else if (ended) {
          waiters.delete(look);
          reject(new Error(`bench: ${path.basename(file)} ended; it said:\n${lines.slice(-20).join('\n')}`));
        }
      };
      waiters.add(look);
      look();
    });
  // The first generation's ready line names each listener's port.
  const ready = waitFor((line) => /^hot-restart: ready /.test(line)).then((line) =>
    Number(/ (?:http|app)=(\d+)/.exec(line)[1]),
  );
  const stop = () => {
    if (!ended) child.kill('SIGTERM');
    return exited;
  };
  return { pid: child.pid, lines, waitFor, ready, stop, exited };
}

// The reload command on `pid`: resolves when the new code serves, rejects
// with what it said when the reload was refused.
function reload(pid, node = process.execPath) {
  return new Promise((resolve, reject) => {
    const run = spawn(node, [command, String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    run.stderr.on('data', (chunk) => (stderr += chunk));
    run.on('close', (status) =>
      status === 0 ? resolve() : reject(new Error(`bench: the reload of ${pid} failed (${status}): ${stderr}`)),
    );
  });
}

// Whether `tool` runs here; where it does not and this is root, Debian's
// `pkg` is installed first. False, with `line` said, where it cannot be.
function haveTool(tool, pkg, line) {
  const runs = () => spawnSync(tool, ['--version'], { stdio: 'ignore' }).error === undefined;
  if (runs()) return true;
  if (process.getuid?.() === 0 && spawnSync('apt-get', ['--version'], { stdio: 'ignore' }).error === undefined) {
    progress(`installing Debian's ${pkg}`);
    const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
    spawnSync('apt-get', ['update', '-qq'], { stdio: 'ignore', env });
    spawnSync('apt-get', ['install', '-y', '-qq', '--no-install-recommends', pkg], { stdio: 'ignore', env });
    if (runs()) return true;
  }
  progress(line);
  return false;
}

module.exports = {
  root,
  frameworks,
  PINNED,
  cores,
  nofile,
  spawnPinned,
  startRecipe,
  reload,
  haveTool,
};
