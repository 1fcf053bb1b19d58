'use strict';
// Debian roots for the matrices that run the package on a Debian other than
// this machine's: debootstrap (of another architecture too, whose programs
// qemu-user runs), then the packages a root names, made once into the
// matrix cache and kept; and the mounts of /proc a chroot into one takes,
// never left behind. Needs root.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cache: matrixCache, logs } = require('./cache.js');
const { mustRun, onInterrupt, say } = require('./commands.js');
const { debianPackages } = require('./host.js');

const DEVICES = [
  ['null', 1, 3],
  ['zero', 1, 5],
  ['full', 1, 7],
  ['random', 1, 8],
  ['urandom', 1, 9],
];
const chrootEnv = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', DEBIAN_FRONTEND: 'noninteractive' };

// Real path, as /proc/self/mountinfo names mounts by it.
const cache = (() => {
  const dir = path.join(matrixCache, 'portable');
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
})();
const mounted = new Set(); // what this run mounted and has yet to unmount

// debootstrap, chroot and mount live in sbin, which a user's PATH may lack.
process.env.PATH = [process.env.PATH, '/usr/local/sbin', '/usr/sbin', '/sbin'].filter(Boolean).join(':');

// A root's folder: by its name, or by its suite and architecture.
const rootDir = ({ name, suite, arch }) => path.join(cache, name ?? `${suite}-${arch}`);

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

// Should a finally block have been skipped: at exit and on an interruption.
function unmountOnExit(matrix) {
  const unmountAll = () => {
    for (const point of mounted) {
      try {
        unmountBelow(point);
      } catch (e) {
        console.error(`${matrix}: ${e.message}`);
      }
    }
  };
  process.on('exit', unmountAll);
  onInterrupt(unmountAll);
}

// --- Roots ----------------------------------------------------------------

// The URI of the machine's own Debian mirror, from its deb822 sources.
function debianMirror() {
  const file = '/etc/apt/sources.list.d/debian.sources';
  for (const stanza of fs.readFileSync(file, 'utf8').split(/\n\s*\n/)) {
    const field = (name) => new RegExp(`^${name}:\\s*(.+)$`, 'mi').exec(stanza)?.[1].trim().split(/\s+/) ?? [];
    if (field('Types').includes('deb') && field('Suites').some((suite) => !suite.endsWith('-security')))
      return field('URIs')[0];
  }
  throw new Error(`no Debian mirror in ${file}`);
}

// A Debian root ({ suite, arch, packages, name }): its folder and its glibc
// version, made once per process; made aside and renamed, so that a root
// left half-made is never used. One of another architecture wants its
// binfmt entry first (host.js binfmt()).
const roots = new Map();
function debianRoot(matrix, root) {
  const dir = rootDir(root);
  if (!roots.has(dir)) roots.set(dir, makeRoot(matrix, root, dir));
  return roots.get(dir);
}

async function makeRoot(matrix, root, dir) {
  await debianPackages(matrix, ['debootstrap', 'debian-archive-keyring']);
  if (!fs.existsSync(dir)) {
    const partial = `${dir}.partial`;
    const log = path.join(logs, `debootstrap-${path.basename(dir)}.log`);
    fs.mkdirSync(logs, { recursive: true });
    fs.writeFileSync(log, '');
    removeTree(partial);
    say(matrix, `debootstrap ${root.suite} ${root.arch} from ${debianMirror()} (first run only; log: ${log})`);
    try {
      await mustRun(
        'debootstrap',
        'debootstrap',
        ['--variant=minbase', `--arch=${root.arch}`, root.suite, partial, debianMirror()],
        { log },
      );
      if (root.packages) {
        await withProc(partial, () =>
          mustRun(
            `apt-get install ${root.packages.join(' ')}`,
            'chroot',
            [
              partial,
              '/usr/bin/env',
              '-i',
              ...Object.entries(chrootEnv).map(([k, v]) => `${k}=${v}`),
              'sh',
              '-c',
              `apt-get update -qq && apt-get install -y -qq --no-install-recommends ${root.packages.join(' ')}`,
            ],
            { log },
          ),
        );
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
  const glibc =
    `${spawnSync('chroot', [dir, '/usr/bin/getconf', 'GNU_LIBC_VERSION'], { encoding: 'utf8' }).stdout}`.trim();
  if (!glibc.startsWith('glibc '))
    throw new Error(`the ${root.suite} ${root.arch} root has no glibc that getconf knows`);
  return { dir, glibc: glibc.slice(6) };
}

module.exports = { cache, chrootEnv, debianRoot, withProc, unmountBelow, removeTree, unmountOnExit };
