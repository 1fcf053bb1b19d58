'use strict';
// The musl floor: a binary that needs musl's libc.so needs nothing else,
// exports only the module entry, and imports only what a real musl 1.2.3
// libc.so of its architecture has; shown on shared objects that the pinned
// Zig toolchain compiles here, as the musl binaries are.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, unlessFile } = require('./helpers.js');
const { checkFloor, MUSL_FLOOR } = require('../../scripts/check-floor.js');

const shipped = require('../../scripts/targets.js');

const TARGETS = shipped.TARGETS.filter((t) => t.libc === 'musl').map((t) => ({
  machine: t.arch,
  triple: t.zig,
  package: shipped.needsOf(t).install,
}));

let zig;
// Linked with a version script as the build links src/exports.map, which
// keeps the C runtime's _init and _fini local too.
function compile(dir, triple, name, source, { flags = [], exported = ['napi_register_module_v1'] } = {}) {
  zig ??= require('../../scripts/zig.js').zigEnv();
  const src = path.join(dir, `${name}.c`);
  const out = path.join(dir, `lib${name}.so`);
  const map = path.join(dir, `${name}.map`);
  fs.writeFileSync(src, source);
  fs.writeFileSync(map, `{ global: ${exported.join('; ')}; local: *; };\n`);
  const args = [
    'cc',
    '-target',
    triple,
    '-shared',
    '-fPIC',
    `-Wl,-soname,lib${name}.so`,
    `-Wl,--version-script=${map}`,
    '-o',
    out,
    src,
    ...flags,
  ];
  const result = spawnSync(zig.INPLACE_ZIG, args, { encoding: 'utf8', env: { ...process.env, ...zig } });
  assert.equal(result.status, 0, `zig cc failed: ${result.stderr}`);
  return out;
}

// Each calls getpid, so that each needs libc.so, as the addon does.
const ENTRY = 'void *napi_register_module_v1(void *env, void *exports)';
const WITHIN = `#include <unistd.h>\n${ENTRY} { return getpid() ? exports : 0; }\n`;
const CALLING = (call) => `#include <unistd.h>\n${ENTRY} { return getpid() && ${call} ? exports : 0; }\n`;

const FAULTS = [
  { name: 'within the floor', source: WITHIN, problems: () => [] },
  {
    name: 'a glibc-only function',
    source: `const char *gnu_get_libc_version(void);\n${CALLING('gnu_get_libc_version()')}`,
    problems: (libc) => [`imports gnu_get_libc_version, which musl ${MUSL_FLOOR.version}'s ${libc} does not have`],
  },
  {
    name: 'another library needed',
    source: `int extra(void);\n${CALLING('extra()')}`,
    needsExtra: true,
    problems: (libc) => [
      'needs libextra.so, which is none of libc.so',
      `imports extra, which musl ${MUSL_FLOOR.version}'s ${libc} does not have`,
    ],
  },
  {
    name: 'a second export',
    source: `int second_export;\n${WITHIN}`,
    exported: ['napi_register_module_v1', 'second_export'],
    problems: () => ['exports second_export: only napi_register_module_v1 may be exported'],
  },
  {
    name: 'an imported Node-API function',
    source: `void *napi_create_object(void);\n${CALLING('napi_create_object()')}`,
    problems: () => ['imports napi_create_object: Node-API must be bound at run time'],
  },
];

for (const { machine, triple, package: install } of TARGETS) {
  const libc = MUSL_FLOOR.libc[machine];
  test(`the musl check names each fault of a shared object for ${machine}`, {
    skip: unlessFile(libc, install),
  }, async (t) => {
    const dir = tempDir(t);
    const extra = compile(dir, triple, 'extra', 'int extra(void) { return 1; }\n', { exported: ['extra'] });
    for (const [i, fault] of FAULTS.entries()) {
      await t.test(fault.name, () => {
        const flags = fault.needsExtra ? [`-L${path.dirname(extra)}`, '-lextra'] : [];
        const { problems, summary } = checkFloor(
          compile(dir, triple, `fixture${i}`, fault.source, { flags, exported: fault.exported }),
        );
        assert.equal(summary.libc, 'musl');
        assert.equal(summary.machine, machine);
        assert.deepEqual(problems, fault.problems(libc));
      });
    }
  });
}

// The floor is what Alpine 3.17 has: a newer musl would let through what it does not.
for (const { machine, package: install } of TARGETS) {
  const pkg = MUSL_FLOOR.packages[machine].includes(':')
    ? MUSL_FLOOR.packages[machine]
    : `${MUSL_FLOOR.packages[machine]}:amd64`;
  test(`the libc.so ${machine} binaries are held to is musl ${MUSL_FLOOR.version}`, {
    skip: unlessFile(MUSL_FLOOR.libc[machine], install),
  }, () => {
    const query = spawnSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8' });
    assert.match(query.stdout, new RegExp(`^${MUSL_FLOOR.version.replaceAll('.', '\\.')}-`), pkg);
  });
}
