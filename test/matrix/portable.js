#!/usr/bin/env node
// The packed package on systems unlike the one that built it: `npm pack`
// here, then an install of the tarball with no compiler in reach and the
// JavaScript tests against the installed copy,
//   - on Debian 11 (glibc 2.31), in a debootstrap root, with Node.js 18 and 20;
//   - on arm64, under qemu-user on this machine, with Node.js 20 and 24.
// Installs what it lacks (Debian packages, the qemu-aarch64 binfmt entry) and
// keeps every download, the Debian root and the logs in a cache folder:
// the matrix cache (common.js). Needs root (debootstrap, chroot, mount).
// Prints a line per run and fails if any run fails.
//   node test/matrix/portable.js
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const m = require('./common.js');
const { nodeTool, NODE } = require('./tools.js');

const MATRIX = 'portable';
const root = m.root;
const SUITE = 'bullseye';
const GLIBC = '2.31';
const HOST_PACKAGES = ['debootstrap', 'debian-archive-keyring', 'qemu-user-static', 'libc6:arm64', 'libstdc++6:arm64'];
const DEVICES = [['null', 1, 3], ['zero', 1, 5], ['full', 1, 7], ['random', 1, 8], ['urandom', 1, 9]];
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
const TEST_TIMEOUT_MS = 30 * 60 * 1000;

const TARGETS = [
  { label: 'debian11', id: 'debian11-x64', arch: 'x64', majors: ['18', '20'], chroot: true, leftOut: {}, libc: () => `glibc ${GLIBC}` },
  // Debian's arm64 libraries on this machine, of its own glibc.
  { label: 'arm64', id: 'arm64', arch: 'arm64', majors: ['20', '24'], chroot: false, leftOut: m.NOT_UNDER_EMULATION, libc: () => `glibc ${m.glibcVersion()} (qemu-user)` },
];

// Real path, as /proc/self/mountinfo names mounts by it.
const cache = (() => {
  const dir = path.join(m.cache, 'portable');
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
})();
const logs = m.logs;
const debianRoot = path.join(cache, SUITE);
const mounted = new Set(); // what this run mounted and has yet to unmount
const { once, mustRun } = m;
const say = (line) => m.say(MATRIX, line);

// debootstrap, chroot and mount live in sbin, which a user's PATH may lack.
process.env.PATH = [process.env.PATH, '/usr/local/sbin', '/usr/sbin', '/sbin'].filter(Boolean).join(':');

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

const hostPackages = once(() => m.debianPackages(MATRIX, HOST_PACKAGES));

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
  m.binfmtAarch64();
});

// --- One run --------------------------------------------------------------

// Everything of a run sits in one folder, made anew: `inside` is its path
// as the run sees it (in the Debian root, or on the host), `base + inside`
// the host's path of it.
async function prepare(target, major, base) {
  const id = `${target.id}-node${major}`;
  const inside = target.chroot ? `/work/${id}` : path.join(cache, 'work', id);
  const here = base + inside;
  const node = m.fetchTool(nodeTool(major, target.arch));
  const npm = path.dirname(path.dirname(m.fetchTool('npm10')));
  const packed = m.pack();
  removeTree(here);
  fs.mkdirSync(path.join(here, 'home'), { recursive: true });
  m.emptyProject(path.join(here, 'project'), 'portable-check');
  fs.cpSync(node, path.join(here, 'node', 'bin', 'node'));
  fs.cpSync(npm, path.join(here, 'npm'), { recursive: true });
  fs.copyFileSync(packed, path.join(here, path.basename(packed)));
  return { inside, tarballs: [`${inside}/${path.basename(packed)}`] };
}

// Runs a command as the run sees the world: in the Debian root with nothing
// of the host's environment, or on the host with as little.
function runner(target, base, inside, log) {
  const env = { PATH: `${inside}/node/bin:/usr/local/bin:/usr/bin:/bin`, HOME: `${inside}/home` };
  // The tests leave out what qemu-user itself cannot run.
  if (!target.chroot) env.INPLACE_EMULATED = '1';
  if (!target.chroot) return (cwd, args, options) => m.run(args[0], args.slice(1), { cwd, env, log, ...options });
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  return (cwd, args, options) =>
    m.run('chroot', [base, '/usr/bin/env', '-i', '-C', cwd, ...assignments, ...args], { env: { PATH: process.env.PATH }, log, ...options });
}

async function installAndTest(target, inRun, { inside, tarballs: local }, base, log) {
  const node = `${inside}/node/bin/node`;
  fs.appendFileSync(log, `\n### npm install ${local.join(' ')}\n`);
  const npm = [node, `${inside}/npm/bin/npm-cli.js`];
  const flags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier', '--foreground-scripts'];
  const install = await inRun(`${inside}/project`, [...npm, 'install', ...flags, ...local], { timeout: INSTALL_TIMEOUT_MS });
  if (!install.ok) return { ok: false, why: `npm install failed (${install.why})` };
  // Nothing runs at install: the prebuilt binary is simply there.
  if (/script/i.test(install.output)) return { ok: false, why: `the install spoke of scripts: ${install.output.trim()}` };
  if (!fs.existsSync(path.join(base + inside, 'project', 'node_modules', 'inplace-exec', 'prebuilds', `linux-${target.arch}`, 'inplace_exec.node'))) {
    const why = m.packable().missing[target.arch];
    return { ok: false, why: `the installed package has no prebuilds/linux-${target.arch}/inplace_exec.node${why ? `: ${why}` : ''}` };
  }
  const pkg = `${inside}/project/node_modules/inplace-exec`;
  m.copyTests(base + pkg);
  fs.appendFileSync(log, '\n### node --test\n');
  const files = m.testFiles({ ...m.NEEDS_SOURCE_TREE, ...target.leftOut });
  const tests = await inRun(pkg, [node, '--test', '--test-reporter=tap', ...files], { timeout: TEST_TIMEOUT_MS });
  return m.readRun('tap', tests);
}

async function runOne(target, major, log) {
  fs.writeFileSync(log, '');
  const base = target.chroot ? await debian() : (await arm64(), '');
  const made = await prepare(target, major, base);
  const go = () => installAndTest(target, runner(target, base, made.inside, log), made, base, log);
  return target.chroot ? withProc(base, go) : go();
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
  const unmountAll = () => {
    for (const point of mounted) {
      try {
        unmountBelow(point);
      } catch (e) {
        console.error(`${MATRIX}: ${e.message}`);
      }
    }
  };
  process.on('exit', unmountAll);
  m.onInterrupt(unmountAll);
  say(`cache ${cache}`);
  for (const target of TARGETS) {
    for (const [file, why] of Object.entries({ ...m.NEEDS_SOURCE_TREE, ...target.leftOut })) say(`${target.label}: left out ${file}: ${why}`);
  }
  const cells = [];
  for (const target of TARGETS) {
    for (const major of target.majors) {
      const log = path.join(logs, `portable-${target.id}-node${major}.log`);
      const base = { name: `${target.label} node ${major}`, runtime: 'node', version: NODE[major], arch: target.arch, libc: target.libc(), log };
      cells.push(await m.cell(base, () => runOne(target, major, log)));
    }
  }
  return m.finish(MATRIX, cells);
}

m.main(MATRIX, main);
