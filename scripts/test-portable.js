#!/usr/bin/env node
// The packed package on systems unlike the one that built it: `npm pack`
// here, then an install of the tarball with no compiler in reach and the
// JavaScript tests against the installed copy,
//   - on Debian 11 (glibc 2.31), in a debootstrap root, with Node.js 18 and 20;
//   - on arm64, under qemu-user on this machine, with Node.js 20 and 24.
// Installs what it lacks (Debian packages, the qemu-aarch64 binfmt entry) and
// keeps every download, the Debian root and the logs in a cache folder:
// .portable/ here, or $INPLACE_PORTABLE_CACHE. Needs root (debootstrap,
// chroot, mount). Prints a line per run and fails if any run fails.
//   node scripts/test-portable.js
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const SUITE = 'bullseye';
const GLIBC = '2.31';
const NPM_SPEC = 'npm@10'; // the last npm that runs on Node.js 18
const BINFMT = '/proc/sys/fs/binfmt_misc';
const BINFMT_CONF = '/usr/lib/binfmt.d/qemu-aarch64.conf';
const HOST_PACKAGES = ['debootstrap', 'debian-archive-keyring', 'qemu-user-static', 'libc6:arm64', 'libstdc++6:arm64'];
const DEVICES = [['null', 1, 3], ['zero', 1, 5], ['full', 1, 7], ['random', 1, 8], ['urandom', 1, 9]];
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
const TEST_TIMEOUT_MS = 30 * 60 * 1000;

// Test files that need the source tree, CMake or the pack step, which an
// installed package does not have.
const NEEDS_SOURCE_TREE = {
  'pack.test.js': 'runs npm pack, whose prepack builds with CMake',
  'floor.test.js': 'checks build/inplace_exec.node and compiles fixtures with gcc',
};

// qemu-user reports a resident set of 0 in /proc/self/stat, which is where
// Node.js reads it: the fuzzer's memory bound cannot fail there, so its leak
// mutant goes unnoticed (and 140,000 translated calls take a while).
const NOT_UNDER_EMULATION = {
  'fuzz.test.js': 'qemu-user reports a resident set of 0, so the fuzzer cannot see a leak',
};

const TARGETS = [
  { label: 'debian11 x64', id: 'debian11-x64', arch: 'x64', majors: ['18', '20'], chroot: true, leftOut: {} },
  { label: 'arm64', id: 'arm64', arch: 'arm64', majors: ['20', '24'], chroot: false, leftOut: NOT_UNDER_EMULATION },
];

// Real path, as /proc/self/mountinfo names mounts by it.
const cache = (() => {
  const dir = path.resolve(process.env.INPLACE_PORTABLE_CACHE || path.join(root, '.portable'));
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
})();
const logs = path.join(cache, 'logs');
const debianRoot = path.join(cache, SUITE);
const children = new Set();
const mounted = new Set(); // what this run mounted and has yet to unmount
let interrupted = null;

// debootstrap, chroot and mount live in sbin, which a user's PATH may lack.
process.env.PATH = [process.env.PATH, '/usr/local/sbin', '/usr/sbin', '/sbin'].filter(Boolean).join(':');

// npm run from npm sets npm_* variables (prefixes among them) that would send
// a nested npm elsewhere; only where the cache and the registry are passes.
function cleanEnv() {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(key) && !/^npm_config_(cache|userconfig|registry)$/i.test(key)) continue;
    env[key] = value;
  }
  return env;
}

function say(line) {
  console.error(`test-portable: ${line}`);
}

// Runs a command in its own process group, so that an interruption can end
// it with all its children; output goes to the log and is returned too.
function run(command, args, { log, timeout = 0, ...options } = {}) {
  return new Promise((resolve, reject) => {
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
    let spawnError = null;
    child.on('error', (e) => { spawnError = e; });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      children.delete(child);
      killGroup(child, 'SIGKILL'); // whatever it left running
      if (interrupted) return reject(new Error(`interrupted by ${interrupted}`));
      const why = failure({ spawnError, timedOut, timeout, signal, status });
      resolve({ ok: why === null, why, status, stdout, output });
    });
  });
}

function failure({ spawnError, timedOut, timeout, signal, status }) {
  if (spawnError) return spawnError.message;
  if (timedOut) return `timed out after ${timeout / 1000} s`;
  if (signal) return `killed by ${signal}`;
  return status === 0 ? null : `exit status ${status}`;
}

async function mustRun(what, command, args, options) {
  const result = await run(command, args, options);
  if (!result.ok) throw new Error(`${what} failed (${result.why})${options?.log ? `; see ${options.log}` : `:\n${result.output}`}`);
  return result;
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {}
}

// --- Mounts ---------------------------------------------------------------
// A mount left below the cache would turn an rm -rf of it into the deletion
// of what is mounted: nothing is deleted while anything is mounted below.

function mountsBelow(dir) {
  const unescape = (field) => field.replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));
  return fs
    .readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => unescape(line.split(' ')[4]))
    .filter((point) => point === dir || point.startsWith(`${dir}/`))
    .sort((a, b) => b.length - a.length);
}

// Unmounts, deepest first; a mount kept busy (a process that outlived its
// test) is detached lazily, which takes it out of the tree all the same.
function unmountBelow(dir) {
  for (const point of mountsBelow(dir)) {
    if (spawnSync('umount', [point]).status !== 0) spawnSync('umount', ['-l', point]);
  }
  const left = mountsBelow(dir);
  if (left.length > 0) throw new Error(`still mounted, unmount by hand: ${left.join(', ')}`);
}

function removeTree(dir) {
  const left = mountsBelow(dir);
  if (left.length > 0) throw new Error(`refusing to delete ${dir}: ${left.join(', ')} mounted below it`);
  fs.rmSync(dir, { recursive: true, force: true });
}

async function withProc(chrootDir, fn) {
  const proc = path.join(chrootDir, 'proc');
  const result = spawnSync('mount', ['-t', 'proc', 'proc', proc], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`mount of /proc in ${chrootDir} failed: ${result.stderr.trim()}`);
  mounted.add(proc);
  try {
    return await fn();
  } finally {
    unmountBelow(proc);
    mounted.delete(proc);
  }
}

// --- The host -------------------------------------------------------------

function once(fn) {
  let promise;
  return () => (promise ??= fn());
}

const installed = (pkg) => spawnSync('dpkg', ['-s', pkg], { stdio: 'ignore' }).status === 0;

const hostPackages = once(async () => {
  const missing = HOST_PACKAGES.filter((pkg) => !installed(pkg));
  if (missing.length === 0) return;
  const log = path.join(logs, 'apt.log');
  say(`installing ${missing.join(' ')} (log: ${log})`);
  const foreign = spawnSync('dpkg', ['--print-foreign-architectures'], { encoding: 'utf8' }).stdout.split('\n');
  if (missing.some((pkg) => pkg.endsWith(':arm64')) && !foreign.includes('arm64')) {
    await mustRun('dpkg --add-architecture arm64', 'dpkg', ['--add-architecture', 'arm64'], { log });
  }
  await mustRun('apt-get update', 'apt-get', ['update', '-qq'], { log });
  await mustRun('apt-get install', 'apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...missing], {
    log,
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
});

// Debian's own qemu-aarch64 entry; its P flag hands the program the argv[0]
// it was given instead of its path, which the argument-vector tests check.
function binfmt() {
  if (!fs.existsSync(path.join(BINFMT, 'register'))) {
    const result = spawnSync('mount', ['-t', 'binfmt_misc', 'binfmt_misc', BINFMT], { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`mount of ${BINFMT} failed: ${result.stderr.trim()}`);
  }
  const entry = path.join(BINFMT, 'qemu-aarch64');
  if (!fs.existsSync(entry)) {
    const rule = fs.readFileSync(BINFMT_CONF, 'utf8').split('\n').find((line) => line.startsWith(':'));
    if (!rule) throw new Error(`${BINFMT_CONF} holds no binfmt rule`);
    fs.writeFileSync(path.join(BINFMT, 'register'), rule);
  }
  const text = fs.readFileSync(entry, 'utf8');
  if (!/^enabled$/m.test(text)) throw new Error(`${entry} is disabled`);
  const flags = /^flags: *(\S*)$/m.exec(text)?.[1] ?? '';
  if (!flags.includes('P')) {
    throw new Error(`${entry} lacks the P flag (flags: ${flags}), so argv[0] is lost; remove it (echo -1 > ${entry}) and run again`);
  }
}

// The URI of the machine's own Debian mirror, from its deb822 sources.
function debianMirror() {
  const file = '/etc/apt/sources.list.d/debian.sources';
  for (const stanza of fs.readFileSync(file, 'utf8').split(/\n\s*\n/)) {
    const field = (name) => new RegExp(`^${name}:\\s*(.+)$`, 'mi').exec(stanza)?.[1].trim().split(/\s+/) ?? [];
    if (field('Types').includes('deb') && field('Suites').some((suite) => !suite.endsWith('-security'))) return field('URIs')[0];
  }
  throw new Error(`no Debian mirror in ${file}`);
}

// --- What the runs need, each made once -----------------------------------

const debian = once(async () => {
  await hostPackages();
  if (!fs.existsSync(debianRoot)) {
    // Made aside and renamed, so that a root left half-made is never used.
    const partial = `${debianRoot}.partial`;
    const log = path.join(logs, 'debootstrap.log');
    removeTree(partial);
    say(`debootstrap ${SUITE} from ${debianMirror()} (first run only; log: ${log})`);
    try {
      await mustRun('debootstrap', 'debootstrap', ['--variant=minbase', SUITE, partial, debianMirror()], { log });
    } finally {
      unmountBelow(partial);
    }
    fs.renameSync(partial, debianRoot);
  }
  // A few device nodes in place of a mount of the host's /dev.
  for (const [name, major, minor] of DEVICES) {
    const node = path.join(debianRoot, 'dev', name);
    if (fs.existsSync(node) && fs.statSync(node).isCharacterDevice()) continue;
    fs.rmSync(node, { force: true });
    const made = spawnSync('mknod', ['-m', '666', node, 'c', String(major), String(minor)], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`mknod ${node} failed: ${made.stderr.trim()}`);
  }
  const glibc = spawnSync('chroot', [debianRoot, '/usr/bin/getconf', 'GNU_LIBC_VERSION'], { encoding: 'utf8' });
  const version = `${glibc.stdout}`.trim();
  if (version !== `glibc ${GLIBC}`) throw new Error(`the ${SUITE} root has ${version || 'no glibc'}, not glibc ${GLIBC}`);
  return debianRoot;
});

const arm64 = once(async () => {
  await hostPackages();
  binfmt();
});

// A package from the npm registry, as its tarball and unpacked, kept in the
// cache under its spec (a major version stays at the release first fetched).
const packages = new Map();
function fetchPackage(spec) {
  if (!packages.has(spec)) packages.set(spec, fetchPackageOnce(spec));
  return packages.get(spec);
}

async function fetchPackageOnce(spec) {
  const key = spec.replace(/[^\w.@-]/g, '_');
  const dir = path.join(cache, 'packages', key);
  const unpacked = path.join(dir, 'package');
  if (!fs.existsSync(unpacked)) {
    const partial = `${dir}.partial`;
    removeTree(partial);
    fs.mkdirSync(partial, { recursive: true });
    const log = path.join(logs, `fetch-${key}.log`);
    const { stdout } = await mustRun(`npm pack ${spec}`, 'npm', ['pack', '--json', '--pack-destination', partial, spec], {
      cwd: partial,
      env: cleanEnv(),
      log,
    });
    await mustRun(`unpacking ${spec}`, 'tar', ['-xzf', JSON.parse(stdout)[0].filename], { cwd: partial, log });
    removeTree(dir);
    fs.renameSync(partial, dir);
  }
  const tarball = path.join(dir, fs.readdirSync(dir).find((name) => name.endsWith('.tgz')));
  return { tarball, unpacked };
}

const nodePackage = (arch, major) => fetchPackage(`node-linux-${arch}@${major}`);

// The tarball a user would get, with the dependencies it names, so that the
// install needs no registry.
const tarballs = once(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inplace-portable-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(logs, 'pack.log');
  say(`npm pack (log: ${log})`);
  const { stdout } = await mustRun('npm pack', 'npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, env: cleanEnv(), log });
  const [packed] = JSON.parse(stdout);
  const { dependencies = {} } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const deps = await Promise.all(Object.entries(dependencies).map(([name, range]) => fetchPackage(`${name}@${range}`)));
  return [...deps.map((dep) => dep.tarball), path.join(dir, packed.filename)];
});

// --- One run --------------------------------------------------------------

function testFiles(target) {
  const leftOut = { ...NEEDS_SOURCE_TREE, ...target.leftOut };
  return fs
    .readdirSync(path.join(root, 'test', 'js'))
    .filter((name) => /\.test\.m?js$/.test(name) && !(name in leftOut))
    .sort()
    .map((name) => `test/js/${name}`);
}

function count(output, label) {
  const match = output.match(new RegExp(`^# ${label} (\\d+)$`, 'm'));
  return match ? Number(match[1]) : null;
}

// Everything of a run sits in one folder, made anew: `inside` is its path
// as the run sees it (in the Debian root, or on the host), `base + inside`
// the host's path of it.
async function prepare(target, major, base) {
  const id = `${target.id}-node${major}`;
  const inside = target.chroot ? `/work/${id}` : path.join(cache, 'work', id);
  const here = base + inside;
  const [{ unpacked: nodeDir }, { unpacked: npmDir }, packed] = await Promise.all([
    nodePackage(target.arch, major),
    fetchPackage(NPM_SPEC),
    tarballs(),
  ]);
  removeTree(here);
  for (const sub of ['home', 'project']) fs.mkdirSync(path.join(here, sub), { recursive: true });
  fs.cpSync(path.join(nodeDir, 'bin', 'node'), path.join(here, 'node', 'bin', 'node'));
  fs.cpSync(npmDir, path.join(here, 'npm'), { recursive: true });
  for (const file of packed) fs.copyFileSync(file, path.join(here, path.basename(file)));
  fs.writeFileSync(path.join(here, 'project', 'package.json'), '{ "name": "portable-check", "version": "1.0.0", "private": true }\n');
  return { inside, tarballs: packed.map((file) => `${inside}/${path.basename(file)}`) };
}

// Runs a command as the run sees the world: in the Debian root with nothing
// of the host's environment, or on the host with as little.
function runner(target, base, inside, log) {
  const env = { PATH: `${inside}/node/bin:/usr/local/bin:/usr/bin:/bin`, HOME: `${inside}/home` };
  // The tests leave out what qemu-user itself cannot run.
  if (!target.chroot) env.INPLACE_EMULATED = '1';
  if (!target.chroot) return (cwd, args, options) => run(args[0], args.slice(1), { cwd, env, log, ...options });
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  return (cwd, args, options) =>
    run('chroot', [base, '/usr/bin/env', '-i', '-C', cwd, ...assignments, ...args], { env: { PATH: process.env.PATH }, log, ...options });
}

async function installAndTest(target, major, inRun, { inside, tarballs: local }, base, log) {
  const node = `${inside}/node/bin/node`;
  const version = (await inRun('/', [node, '--version'])).stdout.trim().replace(/^v/, '');
  const label = `${target.label} node ${version || major}`;

  fs.appendFileSync(log, `\n### npm install ${local.join(' ')}\n`);
  const npm = [node, `${inside}/npm/bin/npm-cli.js`];
  const flags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier', '--foreground-scripts'];
  const install = await inRun(`${inside}/project`, [...npm, 'install', ...flags, ...local], { timeout: INSTALL_TIMEOUT_MS });
  if (!install.ok) return { label, ok: false, why: `npm install failed (${install.why})` };
  // Nothing runs at install: the prebuilt binary is simply there.
  if (/script/i.test(install.output)) return { label, ok: false, why: `the install spoke of scripts: ${install.output.trim()}` };
  if (!fs.existsSync(path.join(base + inside, 'project', 'node_modules', 'inplace-exec', 'prebuilds', `linux-${target.arch}`, 'inplace_exec.node'))) {
    return { label, ok: false, why: `the installed package has no prebuilds/linux-${target.arch}/inplace_exec.node` };
  }

  // The tests find the package two folders above their own.
  const pkg = `${inside}/project/node_modules/inplace-exec`;
  for (const sub of ['test', 'examples']) fs.cpSync(path.join(root, sub), path.join(base + pkg, sub), { recursive: true });
  fs.appendFileSync(log, '\n### node --test\n');
  const tests = await inRun(pkg, [node, '--test', '--test-reporter=tap', ...testFiles(target)], { timeout: TEST_TIMEOUT_MS });
  const [pass, fail, skipped, todo] = ['pass', 'fail', 'skipped', 'todo'].map((name) => count(tests.output, name));
  const failing = tests.output
    .split('\n')
    .filter((line) => /^\s*not ok /.test(line) && !/# (TODO|SKIP)/.test(line))
    .map((line) => line.trim());
  return { label, ok: tests.ok && fail === 0 && pass > 0, why: tests.why, pass, fail, skipped, todo, failing };
}

async function runOne(target, major, log) {
  fs.writeFileSync(log, '');
  // The Debian root is made while the tarball is packed.
  const [base] = await Promise.all([target.chroot ? debian() : arm64().then(() => ''), tarballs()]);
  const made = await prepare(target, major, base);
  const go = () => installAndTest(target, major, runner(target, base, made.inside, log), made, base, log);
  return target.chroot ? withProc(base, go) : go();
}

function report(result, log, seconds) {
  const counts = `${result.pass ?? '?'} passed, ${result.fail ?? '?'} failed, ${result.skipped ?? '?'} skipped, ${result.todo ?? '?'} todo`;
  if (result.ok) {
    console.log(`${result.label}: ok, ${counts} in ${seconds} s`);
    return;
  }
  const why = result.why ? ` (${result.why})` : '';
  console.log(`${result.label}: FAILED${why}${result.pass === undefined ? '' : `, ${counts}`} in ${seconds} s; log: ${log}`);
  for (const line of result.failing ?? []) console.log(`  ${line}`);
}

// --- Main -----------------------------------------------------------------

// One run at a time per cache: a second one would delete the first's folders.
function lock() {
  const file = path.join(cache, 'lock');
  for (;;) {
    try {
      fs.writeFileSync(file, `${process.pid}\n`, { flag: 'wx' });
      process.on('exit', () => fs.rmSync(file, { force: true }));
      return;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      const pid = Number(fs.readFileSync(file, 'utf8'));
      let alive = false;
      try {
        alive = pid > 0 && process.kill(pid, 0);
      } catch {}
      if (alive) throw new Error(`another run (pid ${pid}) is using ${cache}`);
      fs.rmSync(file, { force: true });
    }
  }
}

async function main() {
  if (process.getuid?.() !== 0) throw new Error('needs root: debootstrap, chroot, mount and binfmt_misc');
  fs.mkdirSync(logs, { recursive: true });
  lock();
  // Should a finally block have been skipped.
  process.on('exit', () => {
    for (const point of mounted) {
      try {
        unmountBelow(point);
      } catch (e) {
        console.error(`test-portable: ${e.message}`);
      }
    }
  });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      interrupted ??= signal;
      for (const child of children) killGroup(child, 'SIGTERM');
    });
  }
  say(`cache ${cache}`);
  for (const target of TARGETS) {
    for (const [file, why] of Object.entries({ ...NEEDS_SOURCE_TREE, ...target.leftOut })) say(`${target.label}: left out ${file}: ${why}`);
  }

  let passed = 0;
  let failed = 0;
  for (const target of TARGETS) {
    for (const major of target.majors) {
      const log = path.join(logs, `${target.id}-node${major}.log`);
      const started = Date.now();
      let result;
      try {
        result = await runOne(target, major, log);
      } catch (e) {
        if (interrupted) throw e;
        result = { label: `${target.label} node ${major}`, ok: false, why: e.message };
      }
      report(result, log, ((Date.now() - started) / 1000).toFixed(1));
      if (result.ok) passed++;
      else failed++;
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

const SIGNAL_STATUS = { SIGINT: 130, SIGTERM: 143, SIGHUP: 129 };
main().then(
  (status) => process.exit(status),
  (e) => {
    console.error(`test-portable: ${e.message}`);
    process.exit(interrupted ? SIGNAL_STATUS[interrupted] : 1);
  },
);
