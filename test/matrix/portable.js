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
// the matrix cache (cache.js). Needs root (debootstrap, chroot, mount).
// Prints a line per cell and fails if any fails.
//   node test/matrix/portable.js [label ...]
//   node test/matrix/portable.js --prepare   # only the host's packages and the roots, for CI to start early
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { fetchTool, logs } = require('./cache.js');
const { cell: timed, chosen, finish, runMatrix, pool, sideBySide } = require('./cells.js');
const { once, run, say: sayFor } = require('./commands.js');
const { cache, debianRoot, withProc, removeTree, unmountOnExit } = require('./debian-root.js');
const { binfmt, debianPackages, glibcVersion } = require('./host.js');
const { readRun } = require('./runners.js');
const { emptyProject, pack, packable } = require('./tarball.js');
const { NEEDS_SOURCE_TREE, NEEDS_NPM, NOT_UNDER_EMULATION, copyTests, testFiles } = require('./test-files.js');
const { nodeTool, nodeBuild, NODE, NODE_ELSEWHERE } = require('./tools.js');

const MATRIX = 'portable';
const HOST_PACKAGES = ['debootstrap', 'debian-archive-keyring', 'qemu-user-static'];
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
// Targets side by side: one per three cores, and two at least, since a
// target's tests under qemu-user keep little more than one core busy.
const SIDE_BY_SIDE = sideBySide(3, 2);
const TEST_TIMEOUT_MS = 30 * 60 * 1000;

// Debian's own Node.js starts with a warning on stderr without the CA
// bundle it is built to read.
const DEBIAN_NODE = ['nodejs', 'ca-certificates'];
// unshare --mount-proc makes every mount below / private first, which
// fails where / is no mount point, as in a chroot.
const NOT_IN_A_ROOT = {
  'pid-namespace.test.js': "unshare --mount-proc makes the mounts below / private, and a chroot's / is no mount point",
};
// The cases a root skips, by their reasons: those that need / to be a mount
// point, systemd's tools or nm (binutils), which no root holds; the host's
// npm test runs them. Any other skip fails the cell under CI=true, as everywhere.
const SKIPPED_IN_A_ROOT = [
  /: [^:]*a chroot's \/ is no mount point/,
  /: systemd-analyze is not installed /,
  /: systemd-socket-activate is not installed /,
  /: nm is not installed /,
];

// Each target: Node.js's name of its architecture; a Debian root to run in
// (suite, Debian's name of the architecture, packages installed in it), or
// none to run on this machine, with the Debian packages it needs here;
// qemu-user's name of the architecture where it is emulated; and its
// Node.js: official builds from the registry (`node-linux-<arch>`, by major
// or exact version), or the root's own (`debian`).
const TARGETS = [
  { label: 'debian11', arch: 'x64', root: { suite: 'bullseye', arch: 'amd64' }, node: { majors: ['18', '20'] } },
  { label: 'debian12', arch: 'x64', root: { suite: 'bookworm', arch: 'amd64', packages: DEBIAN_NODE }, node: 'debian' },
  {
    label: 'arm64',
    arch: 'arm64',
    qemu: 'aarch64',
    host: ['libc6:arm64', 'libstdc++6:arm64'],
    node: { majors: ['20', '24'] },
  },
  {
    label: 'armv7l',
    arch: 'arm',
    qemu: 'arm',
    host: ['libc6:armhf', 'libstdc++6:armhf', 'libatomic1:armhf'],
    node: { official: 'armv7l', versions: NODE_ELSEWHERE.armv7l },
  },
  {
    label: 'ppc64le',
    arch: 'ppc64',
    qemu: 'ppc64le',
    host: ['libc6:ppc64el', 'libstdc++6:ppc64el'],
    node: { official: 'ppc64le', versions: NODE_ELSEWHERE.ppc64le },
  },
  {
    label: 's390x',
    arch: 's390x',
    qemu: 's390x',
    root: { suite: 'bookworm', arch: 's390x' },
    node: { official: 's390x', versions: NODE_ELSEWHERE.s390x },
  },
  {
    label: 'riscv64 debian13',
    arch: 'riscv64',
    qemu: 'riscv64',
    root: { suite: 'trixie', arch: 'riscv64', packages: DEBIAN_NODE },
    node: 'debian',
  },
];

// The test files a target's cells leave out, and why.
const leftOutOf = (target) => ({
  ...NEEDS_SOURCE_TREE,
  ...NEEDS_NPM,
  ...(target.qemu ? NOT_UNDER_EMULATION : {}),
  ...(target.root ? NOT_IN_A_ROOT : {}),
});

// The cells of a target: one per Node.js.
function cellsOf(target) {
  const { node } = target;
  if (node === 'debian') return [{ target, id: 'nodejs', name: 'nodejs', tool: null }];
  if (node.majors)
    return node.majors.map((major) => ({
      target,
      id: `node${major}`,
      name: `node ${major}`,
      tool: nodeTool(major, target.arch),
      version: NODE[major],
    }));
  return node.versions.map((version) => ({
    target,
    id: `node${version}`,
    name: `node ${version.split('.')[0]}`,
    tool: nodeBuild(node.official, version),
    version,
  }));
}

const say = (line) => sayFor(MATRIX, line);

const hostPackages = once(() => debianPackages(MATRIX, [...HOST_PACKAGES, ...TARGETS.flatMap((t) => t.host ?? [])]));

// Where a target runs: its root, or this machine; an emulated one with its binfmt entry.
async function place(target) {
  await hostPackages();
  if (target.qemu) binfmt(target.qemu);
  if (!target.root) return { base: '', glibc: glibcVersion() };
  const { dir, glibc } = await debianRoot(MATRIX, target.root);
  return { base: dir, glibc };
}

// --- One cell -----------------------------------------------------------------

// Everything of a cell sits in one folder, made anew: `inside` is its path
// as the cell sees it (in the Debian root, or on the host), `base + inside`
// the host's path of it. Its Node.js is at `node`, as the cell sees it.
async function prepare({ target, id, tool }, base) {
  const inside = target.root
    ? `/work/${target.label.replace(/ /g, '-')}-${id}`
    : path.join(cache, 'work', `${target.label}-${id}`);
  const here = base + inside;
  const npm = path.dirname(path.dirname(fetchTool('npm10')));
  const packed = pack();
  removeTree(here);
  fs.mkdirSync(path.join(here, 'home'), { recursive: true });
  emptyProject(path.join(here, 'project'), 'portable-check');
  let node = '/usr/bin/node';
  if (tool) {
    fs.cpSync(fetchTool(tool), path.join(here, 'node', 'bin', 'node'));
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
  if (!target.root) return (cwd, args, options) => run(args[0], args.slice(1), { cwd, env, log, ...options });
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  return (cwd, args, options) =>
    run('chroot', [base, '/usr/bin/env', '-i', '-C', cwd, ...assignments, ...args], {
      env: { PATH: process.env.PATH },
      log,
      ...options,
    });
}

async function installAndTest(target, inRun, { inside, node, tarball }, base, log) {
  fs.appendFileSync(log, `\n### npm install ${tarball}\n`);
  const npm = [node, `${inside}/npm/bin/npm-cli.js`];
  const flags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier', '--foreground-scripts'];
  const install = await inRun(`${inside}/project`, [...npm, 'install', ...flags, tarball], {
    timeout: INSTALL_TIMEOUT_MS,
  });
  if (!install.ok) return { ok: false, why: `npm install failed (${install.why})` };
  // Nothing runs at install: the prebuilt binary is simply there.
  if (/script/i.test(install.output))
    return { ok: false, why: `the install spoke of scripts: ${install.output.trim()}` };
  if (
    !fs.existsSync(
      path.join(
        base + inside,
        'project',
        'node_modules',
        'inplace-exec',
        'prebuilds',
        `linux-${target.arch}`,
        'inplace_exec.node',
      ),
    )
  ) {
    const why = packable().missing[target.arch];
    return {
      ok: false,
      why: `the installed package has no prebuilds/linux-${target.arch}/inplace_exec.node${why ? `: ${why}` : ''}`,
    };
  }
  const pkg = `${inside}/project/node_modules/inplace-exec`;
  copyTests(base + pkg);
  fs.appendFileSync(log, '\n### node --test\n');
  const files = testFiles(leftOutOf(target));
  const tests = await inRun(pkg, [node, '--test', '--test-reporter=tap', ...files], { timeout: TEST_TIMEOUT_MS });
  const version = (await inRun(pkg, [node, '--version'], { timeout: 60_000 })).stdout.trim().replace(/^v/, '');
  return { version, ...readRun('tap', tests, 'node', target.root ? SKIPPED_IN_A_ROOT : []) };
}

async function runOne(cell, log) {
  fs.writeFileSync(log, '');
  const { target } = cell;
  const { base, glibc } = await place(target);
  const made = await prepare(cell, base);
  const go = () => installAndTest(target, runner(target, base, made, log), made, base, log);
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
  unmountOnExit(MATRIX);
  say(`cache ${cache}`);
  if (process.argv[2] === '--prepare') {
    await hostPackages();
    const roots = TARGETS.filter((t) => t.root);
    await Promise.all(roots.map((t) => place(t)));
    say(`prepared ${roots.map((t) => `${t.root.suite} ${t.root.arch}`).join(', ')}`);
    return 0;
  }
  const all = TARGETS.flatMap((target) =>
    cellsOf(target).map((cell) => ({ ...cell, label: `${target.label} ${cell.name}` })),
  );
  const names = chosen(
    MATRIX,
    all.map((cell) => cell.label),
  );
  if (!names) return 2;
  const picked = all.filter((cell) => names.includes(cell.label));
  const targets = TARGETS.filter((target) => picked.some((cell) => cell.target === target));
  for (const target of targets) {
    for (const [file, why] of Object.entries(leftOutOf(target))) say(`${target.label}: left out ${file}: ${why}`);
  }
  // The targets side by side where there are cores; a target's own cells,
  // which share its folders and its root, one after another.
  // The slowest first, so that no core is left waiting on a long one at
  // the end: a cell under qemu-user takes about three times a native one.
  const weight = (target) => picked.filter((cell) => cell.target === target).length * (target.qemu ? 3 : 1);
  const queue = [...targets].sort((a, b) => weight(b) - weight(a));
  const perTarget = await pool(queue, SIDE_BY_SIDE, async (target) => {
    const cells = [];
    for (const cell of picked.filter((c) => c.target === target)) {
      const name = cell.label;
      const log = path.join(logs, `portable-${name.replace(/ /g, '-')}.log`);
      const base = { name, runtime: 'node', version: cell.version, arch: target.arch, log };
      cells.push(await timed(base, () => runOne(cell, log)));
    }
    return cells;
  });
  return finish(MATRIX, perTarget.flat());
}

runMatrix(MATRIX, main);
