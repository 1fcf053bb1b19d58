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
const m = require('./common.js');
const { TARGETS, harness, HOST_PACKAGES } = require('./musl-harness.js');

const MATRIX = 'musl';
const TIMEOUT_MS = 40 * 60 * 1000;
const MUSL = '1.2.3';


async function main() {
  const arches = m.chosen(MATRIX, Object.keys(TARGETS));
  if (!arches) return 2;
  if (process.getuid?.() !== 0) throw new Error('needs root: Debian packages and the qemu-aarch64 binfmt entry');
  await m.debianPackages(MATRIX, HOST_PACKAGES);
  if (arches.includes('arm64')) m.binfmt('aarch64');
  const bins = {};
  try {
    for (const arch of arches) bins[arch] = harness(arch);
  } catch (e) {
    if (/npm (pack|install)/.test(e.message)) return m.unavailable(MATRIX, e.message.split('\n')[0]);
    throw e;
  }
  return m.withInstalled(MATRIX, async (pkg) => {
    // Two at least: the arm64 one runs under qemu-user.
    const sideBySide = m.sideBySide(4, 2);
    const slices = m.cpuSlices(sideBySide);
    const cells = await m.pool(arches, sideBySide, (arch, worker) => {
      const log = m.newLog(`musl-${arch}`);
      const { emulated } = TARGETS[arch];
      const leftOut = { ...m.NEEDS_SOURCE_TREE, ...(emulated ? m.NOT_UNDER_EMULATION : {}) };
      // The frameworks the tests install go into the cache of this run, once.
      const env = m.cleanEnv({ NO_COLOR: '1', INPLACE_MATRIX_CACHE: m.cache, ...(emulated ? { INPLACE_EMULATED: '1' } : {}) });
      const base = { name: `bun musl ${arch}`, runtime: 'bun', version: m.versionOf(bins[arch]), arch, libc: `musl ${MUSL}${emulated ? ' (qemu-user)' : ''}`, log };
      return m.cell(base, async () => {
        if (!fs.existsSync(path.join(pkg, 'prebuilds', `linux-${arch}-musl`, 'inplace_exec.node'))) {
          const why = m.packable().missing[`${arch}-musl`];
          return { ok: false, why: `the tarball has no prebuilds/linux-${arch}-musl/inplace_exec.node${why ? `: ${why}` : ''}` };
        }
        const args = ['test', '--timeout', String(TIMEOUT_MS), ...m.testFiles(leftOut)];
        const result = await m.run(...m.onCpus(slices[worker], bins[arch], args), { cwd: pkg, env, log, timeout: TIMEOUT_MS });
        return m.readRun('bun', result, 'bun');
      });
    });
    return m.finish(MATRIX, cells);
  });
}

m.main(MATRIX, main);
