#!/usr/bin/env node
// The JavaScript tests on musl: the packed package installed into an empty
// project and tested with `bun test` under Bun's official musl builds, on
// Debian's musl 1.2.3, x86-64 natively and arm64 under qemu-user. No musl
// build of Node.js is on the npm registry or in Debian, so Bun is the musl
// runtime here. A case Bun or qemu-user cannot run is left out by the test
// itself, with its reason, as in test:runtimes.
//
// Bun runs from the harness of musl-harness.js. Needs root for the Debian
// packages and the qemu-aarch64 binfmt entry.
//   node test/matrix/musl.js [x64|arm64 ...]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { cache, newLog, versionOf } = require('./cache.js');
const { cell, chosen, cpuSlices, finish, runMatrix, onCpus, pool, sideBySide, unavailable } = require('./cells.js');
const { cleanEnv, run } = require('./commands.js');
const { binfmt, debianPackages } = require('./host.js');
const { readRun } = require('./runners.js');
const { packable, withInstalled } = require('./tarball.js');
const { NEEDS_SOURCE_TREE, NOT_UNDER_EMULATION, testFiles } = require('./test-files.js');
const { TARGETS, harness, HOST_PACKAGES } = require('./musl-harness.js');

const MATRIX = 'musl';
const TIMEOUT_MS = 40 * 60 * 1000;
const MUSL = '1.2.3';

async function main() {
  const arches = chosen(MATRIX, Object.keys(TARGETS));
  if (!arches) return 2;
  if (process.getuid?.() !== 0) throw new Error('needs root: Debian packages and the qemu-aarch64 binfmt entry');
  await debianPackages(MATRIX, HOST_PACKAGES);
  if (arches.includes('arm64')) binfmt('aarch64');
  const bins = {};
  try {
    for (const arch of arches) bins[arch] = harness(arch);
  } catch (e) {
    if (/npm (pack|install)/.test(e.message)) return unavailable(MATRIX, e.message.split('\n')[0]);
    throw e;
  }
  return withInstalled(MATRIX, async (pkg) => {
    // Two at least: the arm64 one runs under qemu-user.
    const atOnce = sideBySide(4, 2);
    const slices = cpuSlices(atOnce);
    const cells = await pool(arches, atOnce, (arch, worker) => {
      const log = newLog(`musl-${arch}`);
      const { emulated } = TARGETS[arch];
      const leftOut = { ...NEEDS_SOURCE_TREE, ...(emulated ? NOT_UNDER_EMULATION : {}) };
      // The frameworks the tests install go into the cache of this run, once.
      const env = cleanEnv({
        NO_COLOR: '1',
        INPLACE_MATRIX_CACHE: cache,
        ...(emulated ? { INPLACE_EMULATED: '1' } : {}),
      });
      const base = {
        name: `bun musl ${arch}`,
        runtime: 'bun',
        version: versionOf(bins[arch]),
        arch,
        libc: `musl ${MUSL}${emulated ? ' (qemu-user)' : ''}`,
        log,
      };
      return cell(base, async () => {
        if (!fs.existsSync(path.join(pkg, 'prebuilds', `linux-${arch}-musl`, 'inplace_exec.node'))) {
          const why = packable().missing[`${arch}-musl`];
          return {
            ok: false,
            why: `the tarball has no prebuilds/linux-${arch}-musl/inplace_exec.node${why ? `: ${why}` : ''}`,
          };
        }
        const args = ['test', '--timeout', String(TIMEOUT_MS), ...testFiles(leftOut)];
        const result = await run(...onCpus(slices[worker], bins[arch], args), {
          cwd: pkg,
          env,
          log,
          timeout: TIMEOUT_MS,
        });
        return readRun('bun', result, 'bun');
      });
    });
    return finish(MATRIX, cells);
  });
}

runMatrix(MATRIX, main);
