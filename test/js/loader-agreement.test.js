'use strict';
// index.js's quick path and load-binary.js's careful way tell the C library
// each in their own way, the quick one with its own copy of the loaders'
// names; here both run over the same systems, on a file system and runtime
// made up for each, and must pick the same binary. A child process runs the
// table, so nothing of the made-up world reaches the test runner.
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, testExcept } = require('./helpers.js');
const { spawnSync } = require('node:child_process');
const { LOADERS, GCOMPAT, SHIPPED, prebuiltFolder, BINARY } = require(path.join(root, 'binaries.js'));

const file = (arch, libc) => path.join(root, 'prebuilds', prebuiltFolder(arch, libc), BINARY);

// A system: its architecture, the files it has, and the runtime (its C
// library decides RTLD_DEEPBIND); `expect`, the binary both must load, or
// null where none serves.
const cases = [];
for (const arch of SHIPPED.glibc) {
  const { musl, glibc } = LOADERS[arch];
  const both = [musl, glibc, file(arch, 'glibc'), file(arch, 'musl')];
  cases.push(
    {
      name: `${arch}: glibc`,
      arch,
      files: [glibc, file(arch, 'glibc')],
      runtime: 'node',
      libc: 'glibc',
      expect: file(arch, 'glibc'),
    },
    {
      name: `${arch}: glibc with musl's loader installed, Node.js`,
      arch,
      files: both,
      runtime: 'node',
      libc: 'glibc',
      expect: file(arch, 'glibc'),
    },
    {
      name: `${arch}: glibc with musl's loader installed, Bun`,
      arch,
      files: both,
      runtime: 'bun',
      libc: 'glibc',
      expect: file(arch, 'glibc'),
    },
    { name: `${arch}: glibc, no binary shipped`, arch, files: [glibc], runtime: 'node', libc: 'glibc', expect: null },
  );
}
for (const arch of SHIPPED.musl) {
  const { musl, glibc } = LOADERS[arch];
  cases.push(
    {
      name: `${arch}: musl`,
      arch,
      files: [musl, file(arch, 'musl'), file(arch, 'glibc')],
      runtime: 'node',
      libc: 'musl',
      expect: file(arch, 'musl'),
    },
    {
      name: `${arch}: musl, Bun's musl build`,
      arch,
      files: [musl, file(arch, 'musl')],
      runtime: 'bun',
      libc: 'musl',
      expect: file(arch, 'musl'),
    },
    {
      name: `${arch}: musl with gcompat, a musl Node.js`,
      arch,
      files: [musl, glibc, GCOMPAT, file(arch, 'musl'), file(arch, 'glibc')],
      runtime: 'node',
      libc: 'musl',
      expect: file(arch, 'musl'),
    },
    {
      name: `${arch}: musl with gcompat, a glibc Node.js`,
      arch,
      files: [musl, glibc, GCOMPAT, file(arch, 'musl'), file(arch, 'glibc')],
      runtime: 'node',
      libc: 'glibc',
      expect: file(arch, 'glibc'),
    },
    { name: `${arch}: musl, no binary shipped`, arch, files: [musl], runtime: 'deno', libc: 'musl', expect: null },
  );
}
cases.push({
  name: 'loong64: nothing ships',
  arch: 'loong64',
  files: ['/lib64/ld-linux-loongarch-lp64d.so.1'],
  runtime: 'node',
  libc: 'glibc',
  expect: null,
});

// In the child: each way in a world of the case's making. The files it
// "has" exist; every other file is absent; a binary it has "loads" as an
// object that names it; node:os answers for the case's C library.
const probe = `
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const [root, ways, cases] = [process.argv[1], ['quick', 'careful'], JSON.parse(process.argv[2])];
const real = { existsSync: fs.existsSync, readdirSync: fs.readdirSync, load: Module._load };
const own = (name) => Object.getOwnPropertyDescriptor(process, name);
const kept = { arch: own('arch'), versions: own('versions') };
const out = [];
for (const c of cases) {
  const has = new Set(c.files);
  const tried = [];
  fs.existsSync = (f) => has.has(String(f));
  fs.readdirSync = (dir) => [...has].filter((f) => f.startsWith(dir + '/') && !f.slice(dir.length + 1).includes('/')).map((f) => f.slice(dir.length + 1));
  const fakeOs = { ...os, constants: { ...os.constants, dlopen: c.libc === 'glibc' ? { RTLD_DEEPBIND: 8 } : {} } };
  Module._load = function (request, ...rest) {
    if (request === 'node:os' || request === 'os') return fakeOs;
    if (request.endsWith('.node')) {
      tried.push(request);
      if (!has.has(request)) throw new Error('not found: ' + request);
      return { loaded: request };
    }
    return real.load.call(this, request, ...rest);
  };
  Object.defineProperty(process, 'arch', { ...kept.arch, value: c.arch });
  const versions = { ...process.versions };
  delete versions.bun;
  delete versions.deno;
  if (c.runtime !== 'node') versions[c.runtime] = '1.0.0';
  Object.defineProperty(process, 'versions', { ...kept.versions, value: versions });
  const row = {};
  for (const way of ways) {
    for (const name of ['index.js', 'load-binary.js', 'binaries.js']) delete require.cache[root + '/' + name];
    tried.length = 0;
    let loaded = null;
    let error = null;
    try {
      loaded = way === 'quick' ? require(root + '/index.js').loaded : require(root + '/load-binary.js').loadBinary().loaded;
    } catch (e) {
      error = e.message.split('\\n')[0];
    }
    row[way] = { loaded, error, first: tried[0] ?? null };
  }
  out.push(row);
}
Object.assign(fs, { existsSync: real.existsSync, readdirSync: real.readdirSync });
Module._load = real.load;
Object.defineProperty(process, 'arch', kept.arch);
Object.defineProperty(process, 'versions', kept.versions);
process.stdout.write(JSON.stringify(out));
`;

// The made-up world needs Node.js's own module loader hooks (Module._load),
// which Bun's and Deno's loaders of CommonJS do not go through.
const HOOKS = "the made-up file system and runtime need Node.js's module loader hooks";
testExcept(
  { bun: HOOKS, deno: HOOKS },
  'the quick path and the careful loader pick the same binary on every system',
  () => {
    const result = spawnSync(process.execPath, ['-e', probe, root, JSON.stringify(cases)], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    const rows = JSON.parse(result.stdout);
    cases.forEach((c, i) => {
      const { quick, careful } = rows[i];
      assert.equal(
        careful.loaded,
        c.expect,
        `${c.name}: the careful loader loaded ${careful.loaded} (${careful.error})`,
      );
      assert.equal(quick.loaded, c.expect, `${c.name}: the quick path loaded ${quick.loaded} (${quick.error})`);
      // Where nothing loads, both fail with the careful loader's one message.
      assert.equal(quick.error, careful.error, c.name);
      // Where the quick path tries a binary, it is the careful loader's first choice too.
      if (c.expect === null && quick.first !== null) assert.equal(quick.first, file(c.arch, c.libc), c.name);
    });
  },
);
