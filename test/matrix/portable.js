#!/usr/bin/env node
// The packed package on systems unlike the one that built it: `npm pack`
// here, then an install of the tarball with no compiler in reach and the
// JavaScript tests against the installed copy, in these cells:
//   - Debian 11 (glibc 2.31), in a debootstrap root, with Node.js 18 and 20;
//   - Debian 12's own Node.js 18, whose Node-API is in a shared libnode;
//   - under qemu-user, on this machine with Debian's multiarch libraries:
//     arm64 with Node.js 20 and 24, armv7l with 18 and 20, ppc64le with 20;
//   - under qemu-user, in a root: s390x on Debian 12 (whose multiarch
//     libraries lag behind this machine's), riscv64 on Debian 13 with its
//     own Node.js.
// Installs what it lacks (Debian packages, the qemu-user binfmt entries)
// and keeps every download, the Debian roots and the logs in a cache folder:
// the matrix cache (common.js). Needs root (debootstrap, chroot, mount).
// Prints a line per cell and fails if any fails.
//   node test/matrix/portable.js [label ...]
//   node test/matrix/portable.js --prepare   # only the host's packages and the roots, for CI to start early
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const m = require('./common.js');
const { nodeTool, nodeBuild, NODE, NODE_ELSEWHERE } = require('./tools.js');

const MATRIX = 'portable';
const HOST_PACKAGES = ['debootstrap', 'debian-archive-keyring', 'qemu-user-static'];
const DEVICES = [['null', 1, 3], ['zero', 1, 5], ['full', 1, 7], ['random', 1, 8], ['urandom', 1, 9]];
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
// Targets side by side, each on its own slice of the CPUs: one per three
// cores, and two at least, since a target's tests under qemu-user keep
// little more than one core busy.
const SIDE_BY_SIDE = m.sideBySide(3, 2);
const TEST_TIMEOUT_MS = 30 * 60 * 1000;

// Debian's own Node.js starts with a warning on stderr without the CA
// bundle it is built to read.
const DEBIAN_NODE = ['nodejs', 'ca-certificates'];

// Each target: Node.js's name of its architecture; a Debian root to run in
// (suite, Debian's name of the architecture, packages installed in it), or
// none to run on this machine, with the Debian packages it needs here;
// qemu-user's name of the architecture where it is emulated; and its
// Node.js: official builds from the registry (`node-linux-<arch>`, by major
// or exact version), or the root's own (`debian`).
const TARGETS = [
  { label: 'debian11', arch: 'x64', root: { suite: 'bullseye', arch: 'amd64' }, node: { majors: ['18', '20'] } },
  { label: 'debian12', arch: 'x64', root: { suite: 'bookworm', arch: 'amd64', packages: DEBIAN_NODE }, node: 'debian' },
  { label: 'arm64', arch: 'arm64', qemu: 'aarch64', host: ['libc6:arm64', 'libstdc++6:arm64'], node: { majors: ['20', '24'] } },
  {
    label: 'armv7l',
    arch: 'arm',
    qemu: 'arm',
    host: ['libc6:armhf', 'libstdc++6:armhf', 'libatomic1:armhf'],
    node: { official: 'armv7l', versions: NODE_ELSEWHERE.armv7l },
  },
  { label: 'ppc64le', arch: 'ppc64', qemu: 'ppc64le', host: ['libc6:ppc64el', 'libstdc++6:ppc64el'], node: { official: 'ppc64le', versions: NODE_ELSEWHERE.ppc64le } },
  { label: 's390x', arch: 's390x', qemu: 's390x', root: { suite: 'bookworm', arch: 's390x' }, node: { official: 's390x', versions: NODE_ELSEWHERE.s390x } },
  { label: 'riscv64 debian13', arch: 'riscv64', qemu: 'riscv64', root: { suite: 'trixie', arch: 'riscv64', packages: DEBIAN_NODE }, node: 'debian' },
];

// The cells of a target: one per Node.js.
function cellsOf(target) {
  const { node } = target;
  if (node === 'debian') return [{ target, id: 'nodejs', name: 'nodejs', tool: null }];
  if (node.majors) return node.majors.map((major) => ({ target, id: `node${major}`, name: `node ${major}`, tool: nodeTool(major, target.arch), version: NODE[major] }));
  return node.versions.map((version) => ({ target, id: `node${version}`, name: `node ${version.split('.')[0]}`, tool: nodeBuild(node.official, version), version }));
}

// Real path, as /proc/self/mountinfo names mounts by it.
const cache = (() => {
  const dir = path.join(m.cache, 'portable');
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
})();
const logs = m.logs;
const mounted = new Set(); // what this run mounted and has yet to unmount
const { once, mustRun } = m;
const say = (line) => m.say(MATRIX, line);
const rootDir = ({ suite, arch }) => path.join(cache, `${suite}-${arch}`);
const chrootEnv = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', DEBIAN_FRONTEND: 'noninteractive' };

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

// The URI of the machine's own Debian mirror, from its deb822 sources.
function debianMirror() {
  const file = '/etc/apt/sources.list.d/debian.sources';
  for (const stanza of fs.readFileSync(file, 'utf8').split(/\n\s*\n/)) {
    const field = (name) => new RegExp(`^${name}:\\s*(.+)$`, 'mi').exec(stanza)?.[1].trim().split(/\s+/) ?? [];
    if (field('Types').includes('deb') && field('Suites').some((suite) => !suite.endsWith('-security'))) return field('URIs')[0];
  }
  throw new Error(`no Debian mirror in ${file}`);
}

const hostPackages = once(() => m.debianPackages(MATRIX, [...HOST_PACKAGES, ...TARGETS.flatMap((t) => t.host ?? [])]));

// --- What the cells need, each made once ------------------------------------

// A Debian root: debootstrap (of another architecture too, whose programs
// qemu-user runs), then the packages it names; made aside and renamed, so
// that a root left half-made is never used.
const roots = new Map();
function debianRoot(root) {
  const key = `${root.suite}-${root.arch}`;
  if (!roots.has(key)) roots.set(key, makeRoot(root));
  return roots.get(key);
}

async function makeRoot(root) {
  await hostPackages();
  const dir = rootDir(root);
  if (!fs.existsSync(dir)) {
    const partial = `${dir}.partial`;
    const log = path.join(logs, `debootstrap-${root.suite}-${root.arch}.log`);
    fs.writeFileSync(log, '');
    removeTree(partial);
    say(`debootstrap ${root.suite} ${root.arch} from ${debianMirror()} (first run only; log: ${log})`);
    try {
      await mustRun('debootstrap', 'debootstrap', ['--variant=minbase', `--arch=${root.arch}`, root.suite, partial, debianMirror()], { log });
      if (root.packages) {
        await withProc(partial, () =>
          mustRun(`apt-get install ${root.packages.join(' ')}`, 'chroot', [partial, '/usr/bin/env', '-i', ...Object.entries(chrootEnv).map(([k, v]) => `${k}=${v}`),
            'sh', '-c', `apt-get update -qq && apt-get install -y -qq --no-install-recommends ${root.packages.join(' ')}`], { log }));
      }
    } finally {
      unmountBelow(partial);
    }
    fs.renameSync(partial, dir);
  }
  // A few device nodes in place of a mount of the host's /dev.
  for (const [name, major, minor] of DEVICES) {
    const node = path.join(dir, 'dev', name);
    if (fs.existsSync(node) && fs.statSync(node).isCharacterDevice()) continue;
    fs.rmSync(node, { force: true });
    const made = spawnSync('mknod', ['-m', '666', node, 'c', String(major), String(minor)], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`mknod ${node} failed: ${made.stderr.trim()}`);
  }
  const glibc = `${spawnSync('chroot', [dir, '/usr/bin/getconf', 'GNU_LIBC_VERSION'], { encoding: 'utf8' }).stdout}`.trim();
  if (!glibc.startsWith('glibc ')) throw new Error(`the ${root.suite} ${root.arch} root has no glibc that getconf knows`);
  return { dir, glibc: glibc.slice(6) };
}

// Where a target runs: its root, or this machine; an emulated one with its binfmt entry.
async function place(target) {
  await hostPackages();
  if (target.qemu) m.binfmt(target.qemu);
  if (!target.root) return { base: '', glibc: m.glibcVersion() };
  const { dir, glibc } = await debianRoot(target.root);
  return { base: dir, glibc };
}

// --- One cell -----------------------------------------------------------------

// Everything of a cell sits in one folder, made anew: `inside` is its path
// as the cell sees it (in the Debian root, or on the host), `base + inside`
// the host's path of it. Its Node.js is at `node`, as the cell sees it.
async function prepare({ target, id, tool }, base) {
  const inside = target.root ? `/work/${target.label.replace(/ /g, '-')}-${id}` : path.join(cache, 'work', `${target.label}-${id}`);
  const here = base + inside;
  const npm = path.dirname(path.dirname(m.fetchTool('npm10')));
  const packed = m.pack();
  removeTree(here);
  fs.mkdirSync(path.join(here, 'home'), { recursive: true });
  m.emptyProject(path.join(here, 'project'), 'portable-check');
  let node = '/usr/bin/node';
  if (tool) {
    fs.cpSync(m.fetchTool(tool), path.join(here, 'node', 'bin', 'node'));
    node = `${inside}/node/bin/node`;
  }
  fs.cpSync(npm, path.join(here, 'npm'), { recursive: true });
  fs.copyFileSync(packed, path.join(here, path.basename(packed)));
  return { inside, node, tarball: `${inside}/${path.basename(packed)}` };
}

// Runs a command as the cell sees the world: in the Debian root with
// nothing of the host's environment, or on the host with as little.
function runner(target, base, { inside, node }, log) {
  const env = { PATH: `${path.dirname(node)}:/usr/local/bin:/usr/bin:/bin`, HOME: `${inside}/home` };
  // The tests leave out what qemu-user itself cannot run.
  if (target.qemu) env.INPLACE_EMULATED = '1';
  if (!target.root) return (cwd, args, options) => m.run(args[0], args.slice(1), { cwd, env, log, ...options });
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  return (cwd, args, options) =>
    m.run('chroot', [base, '/usr/bin/env', '-i', '-C', cwd, ...assignments, ...args], { env: { PATH: process.env.PATH }, log, ...options });
}

// The test files a target's cells leave out, with why.
const leftOut = (target) => ({ ...m.NEEDS_SOURCE_TREE, ...m.NEEDS_NPM, ...(target.qemu ? m.NOT_UNDER_EMULATION : {}) });

async function installAndTest(target, inRun, { inside, node, tarball }, base, log) {
  fs.appendFileSync(log, `\n### npm install ${tarball}\n`);
  const npm = [node, `${inside}/npm/bin/npm-cli.js`];
  const flags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier', '--foreground-scripts'];
  const install = await inRun(`${inside}/project`, [...npm, 'install', ...flags, tarball], { timeout: INSTALL_TIMEOUT_MS });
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
  const files = m.testFiles(leftOut(target));
  const tests = await inRun(pkg, [node, '--test', '--test-reporter=tap', ...files], { timeout: TEST_TIMEOUT_MS });
  const version = (await inRun(pkg, [node, '--version'], { timeout: 60_000 })).stdout.trim().replace(/^v/, '');
  return { version, ...m.readRun('tap', tests) };
}

async function runOne(cell, log, cpus) {
  fs.writeFileSync(log, '');
  const { target } = cell;
  const { base, glibc } = await place(target);
  const made = await prepare(cell, base);
  const go = () => installAndTest(target, runner(target, base, made, log, cpus), made, base, log);
  const outcome = await (target.root ? withProc(base, go) : go());
  return { libc: `glibc ${glibc}${target.qemu ? ' (qemu-user)' : ''}`, ...outcome };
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
  if (process.argv[2] === '--prepare') {
    await hostPackages();
    const roots = TARGETS.filter((t) => t.root);
    await Promise.all(roots.map((t) => place(t)));
    say(`prepared ${roots.map((t) => `${t.root.suite} ${t.root.arch}`).join(', ')}`);
    return 0;
  }
  const labels = m.chosen(MATRIX, TARGETS.map((t) => t.label));
  if (!labels) return 2;
  const targets = TARGETS.filter((t) => labels.includes(t.label));
  for (const target of targets) {
    for (const [file, why] of Object.entries(leftOut(target))) say(`${target.label}: left out ${file}: ${why}`);
  }
  // The targets side by side where there are cores; a target's own cells,
  // which share its folders and its root, one after another.
  const slices = m.cpuSlices(SIDE_BY_SIDE);
  const perTarget = await m.pool(targets, SIDE_BY_SIDE, async (target, worker) => {
    const cells = [];
    for (const cell of cellsOf(target)) {
      const name = `${target.label} ${cell.name}`;
      const log = path.join(logs, `portable-${name.replace(/ /g, '-')}.log`);
      const base = { name, runtime: 'node', version: cell.version, arch: target.arch, log };
      cells.push(await m.cell(base, () => runOne(cell, log, slices[worker])));
    }
    return cells;
  });
  return m.finish(MATRIX, perTarget.flat());
}

m.main(MATRIX, main);
