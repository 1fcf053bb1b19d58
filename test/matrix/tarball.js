'use strict';
// The package as a user gets it: the tarball packed once (with the binaries
// this machine can build), and an empty project with it installed and the
// tests beside it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TARGETS, needsOf } = require('../../scripts/targets.js');
const { root, logs } = require('./cache.js');
const { cleanEnv, onInterrupt, runSync, must, mustRunSync, once } = require('./commands.js');
const { NEEDS_SOURCE_TREE, copyTests } = require('./test-files.js');

// The binaries this machine can pack, and why each other one cannot; under
// CI=true every one, so that a missing tool fails the pack.
function packable() {
  const can = (need) =>
    need === null ||
    (need.file ? fs.existsSync(need.file) : spawnSync(need.command, ['--version'], { stdio: 'ignore' }).status === 0);
  const able = TARGETS.filter((target) => process.env.CI === 'true' || can(needsOf(target)));
  const targets = able.map((target) => target.name);
  const missing = Object.fromEntries(
    TARGETS.filter((target) => !able.includes(target))
      .map((target) => [target.name, needsOf(target)])
      .map(([name, need]) => [name, `${need.file ?? need.command} is missing (${need.install} packs it)`]),
  );
  return { targets, missing };
}

function packEnv() {
  return cleanEnv({ INPLACE_EXEC_PREBUILD_ARCHS: packable().targets.join(',') });
}

// The tarball a user would get, and npm pack's record of it ({ filename,
// files, size, ... }, and `record`, the file it is in): the one packed for
// the whole run, whose record $INPLACE_PACKED names (.ci/run packs before any
// test, so that no test's time goes to the builds), or else packed once per
// process into a folder that goes when the process ends.
const packed = once(() => {
  const record = process.env.INPLACE_PACKED;
  if (record) {
    const [entry] = JSON.parse(fs.readFileSync(record, 'utf8'));
    return { ...entry, tarball: path.join(path.dirname(record), entry.filename), record };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inplace-matrix-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(logs, { recursive: true });
  const log = path.join(logs, `pack-${process.pid}.log`);
  fs.writeFileSync(log, '');
  const result = mustRunSync('npm pack', 'npm', ['pack', '--json', '--pack-destination', dir], {
    cwd: root,
    env: packEnv(),
    log,
  });
  fs.writeFileSync(path.join(dir, 'pack.json'), result.stdout);
  const [entry] = JSON.parse(result.stdout);
  return { ...entry, tarball: path.join(dir, entry.filename), record: path.join(dir, 'pack.json') };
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
  const install = (mode) =>
    runSync('npm', ['install', mode, '--no-audit', '--no-fund', tarball], { cwd: project, env: cleanEnv() });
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

module.exports = { packable, packEnv, packed, pack, emptyProject, installedWithTests, withInstalled };
