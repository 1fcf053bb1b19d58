'use strict';
// What the matrices need of this machine itself: Debian packages, qemu-user
// for the other architectures, and the version of its glibc.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { logs } = require('./cache.js');
const { say, mustRun, once, runSync } = require('./commands.js');

const BINFMT = '/proc/sys/fs/binfmt_misc';

// Installed, not merely known: a removed package keeps its configuration.
const dpkgHas = (pkg) =>
  spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' }).stdout === 'install ok installed';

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
    const rule = fs
      .readFileSync(conf, 'utf8')
      .split('\n')
      .find((line) => line.startsWith(':'));
    if (!rule) throw new Error(`${conf} holds no binfmt rule`);
    fs.writeFileSync(path.join(BINFMT, 'register'), rule);
  }
  const text = fs.readFileSync(entry, 'utf8');
  if (!/^enabled$/m.test(text)) throw new Error(`${entry} is disabled`);
  const flags = /^flags: *(\S*)$/m.exec(text)?.[1] ?? '';
  const lacking = ['P', 'F'].filter((flag) => !flags.includes(flag));
  if (lacking.length > 0) {
    throw new Error(
      `${entry} lacks the ${lacking.join(' and ')} flag (flags: ${flags}); remove it (echo -1 > ${entry}) and run again`,
    );
  }
}

const glibcVersion = once(
  () =>
    runSync('getconf', ['GNU_LIBC_VERSION'])
      .stdout.trim()
      .replace(/^glibc /, '') || '?',
);

module.exports = { debianPackages, binfmt, glibcVersion };
