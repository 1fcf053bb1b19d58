'use strict';
// The glibc floor: the built binary stays within it, and the check catches
// the faults that would raise it, shown on shared objects compiled here, for
// every architecture a binary ships for (with Debian's cross compilers).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, root, unlessTool } = require('./helpers.js');
const { readElf } = require('../../scripts/elf.js');
const { checkFloor, formatSummary, GLIBC_ARCHES } = require('../../scripts/check-floor.js');

// Debian's cross compiler for each architecture but this one's.
const { TRIPLES } = require('../../scripts/targets.js');
const compilerFor = (arch) => (arch === process.arch ? 'cc' : `${TRIPLES[arch]}-gcc`);
const INSTALL = {
  cc: "Debian's gcc",
  'g++': "Debian's g++",
  ...Object.fromEntries(Object.values(TRIPLES).map((triple) => [`${triple}-gcc`, `Debian's gcc-${triple}`])),
};
const skipUnless = (command) => unlessTool(command, INSTALL[command]);

// A version script, when given, is linked in as the build links src/exports.map.
let compiled = 0;
function compile(dir, compiler, source, { flags = [], versionScript } = {}) {
  const name = `fixture-${++compiled}`;
  const src = path.join(dir, `${name}${compiler.includes('++') ? '.cpp' : '.c'}`);
  const out = path.join(dir, `${name}.so`);
  fs.writeFileSync(src, source);
  if (versionScript) {
    fs.writeFileSync(path.join(dir, `${name}.map`), versionScript);
    flags = [...flags, `-Wl,--version-script=${path.join(dir, `${name}.map`)}`];
  }
  const result = spawnSync(compiler, ['-shared', '-fPIC', ...flags, '-o', out, src], { encoding: 'utf8' });
  assert.equal(result.status, 0, `${compiler} failed: ${result.stderr}`);
  return out;
}

const ENTRY = 'void *napi_register_module_v1(void *env, void *exports)';
const WITH_DLOPEN = `#include <dlfcn.h>\n${ENTRY} { return dlopen("libm.so.6", RTLD_NOW) ? exports : 0; }\n`;
const WITHIN = `#include <unistd.h>\n${ENTRY} { return getpid() ? exports : 0; }\n`;
// A named version node: the export gets a version, and the file a symbol named after it.
const NAMED_VERSION = 'INPLACE_1 { global: napi_register_module_v1; local: *; };\n';

const { BINARIES } = require('../../binaries.js');

for (const { file } of BINARIES) {
  test(`the built ${file} is within the floor`, () => {
    const { problems, summary } = checkFloor(path.join(root, 'build', file));
    assert.deepEqual(problems, [], formatSummary(summary));
  });
}

const FAULTS = [
  { name: 'within the floor (getpid needs GLIBC_2.2.5, below GLIBC_2.17)', source: WITHIN, problems: [] },
  { name: 'within the floor, with a named version node', source: WITHIN, versionScript: NAMED_VERSION, problems: [] },
  // glibc 2.34 moved dlopen into libc.so.6 under a new version, which a plain link picks.
  {
    name: 'dlopen called the plain way',
    source: WITH_DLOPEN,
    problems: ['dlopen needs GLIBC_2.34 (libc.so.6): above GLIBC_2.17'],
  },
  {
    name: 'linked with the shared libstdc++',
    compiler: 'g++',
    source: `static int *p;\nextern "C" ${ENTRY} { p = new int(1); return exports; }\n`,
    problems: [
      '_Znwm needs GLIBCXX_3.4 (libstdc++.so.6): no GLIBCXX_* may be needed (the C++ runtime is linked in statically)',
      'needs libstdc++.so.6, which is none of libc.so.6 libdl.so.2 libpthread.so.0 libm.so.6 libgcc_s.so.1 ld-linux-x86-64.so.2',
    ],
  },
  {
    name: 'a libgcc_s function newer than GCC_4.8.0',
    source: `extern __int128 __divmodti4(__int128, __int128, __int128 *);
static __int128 q, r;
${ENTRY} { q = __divmodti4(q, 7, &r); return exports; }\n`,
    flags: ['-shared-libgcc'],
    problems: ['__divmodti4 needs GCC_7.0.0 (libgcc_s.so.1): above GCC_4.8.0'],
  },
  {
    name: 'a second export',
    source: `int second_export;\n${WITHIN}`,
    problems: ['exports second_export: only napi_register_module_v1 may be exported'],
  },
  {
    name: 'an imported Node-API function',
    source: `void *napi_create_object(void);\n${ENTRY} { return napi_create_object(); }\n`,
    problems: ['imports napi_create_object: Node-API must be bound at run time'],
  },
  {
    name: 'no entry point',
    source: 'static int unused;\n',
    problems: ['does not export napi_register_module_v1'],
  },
];

// The expected lines name x86-64 symbols and libraries.
const onX64 = process.arch === 'x64' ? skipUnless('cc') : 'the fixtures are for x86-64';

test('the check names each fault of a compiled shared object', { skip: onX64 }, async (t) => {
  const dir = tempDir(t);
  for (const fault of FAULTS) {
    const compiler = fault.compiler ?? 'cc';
    await t.test(fault.name, { skip: skipUnless(compiler) }, () => {
      const { problems } = checkFloor(compile(dir, compiler, fault.source, fault));
      assert.deepEqual(problems, fault.problems);
    });
  }
});

test('the command prints a summary line per file, a line per problem, and fails on any', { skip: onX64 }, (t) => {
  const dir = tempDir(t);
  const [within, faulty, missing] = [
    compile(dir, 'cc', WITHIN),
    compile(dir, 'cc', WITH_DLOPEN),
    path.join(dir, 'missing.so'),
  ];
  const result = spawnSync(process.execPath, [path.join(root, 'scripts', 'check-floor.js'), within, faulty, missing], {
    encoding: 'utf8',
  });
  assert.deepEqual(result.stdout.split('\n'), [
    `${within} (x64): highest GLIBC_2.2.5 (__cxa_finalize, getpid), needs libc.so.6, exports napi_register_module_v1`,
    `${faulty} (x64): highest GLIBC_2.34 (dlopen), needs libc.so.6, exports napi_register_module_v1`,
    '  dlopen needs GLIBC_2.34 (libc.so.6): above GLIBC_2.17',
    `${missing}: ENOENT: no such file or directory, open '${missing}'`,
    '',
  ]);
  assert.equal(result.status, 1);
});

// The host's cc builds for the host: Node.js names the architectures as the reader does.
for (const [machine, { base }] of Object.entries(GLIBC_ARCHES).filter(
  ([arch]) => arch === process.arch || arch in TRIPLES,
)) {
  const compiler = compilerFor(machine);
  test(`the reader reads a shared object from ${compiler} (${machine})`, { skip: skipUnless(compiler) }, (t) => {
    const file = compile(tempDir(t), compiler, WITH_DLOPEN, { versionScript: NAMED_VERSION });
    const elf = readElf(file);
    assert.equal(elf.machine, machine);
    assert.equal(elf.type, 'dyn');
    assert.deepEqual(elf.needed, ['libc.so.6']);
    const sorted = elf.versionNeeds.map((need) => ({ ...need, versions: need.versions.sort() }));
    assert.deepEqual(sorted, [{ file: 'libc.so.6', versions: ['GLIBC_2.34', base].sort() }]);
    const symbol = (name) => elf.symbols.find((s) => s.name === name);
    assert.deepEqual(['dlopen', '__cxa_finalize', 'napi_register_module_v1'].map(symbol), [
      { name: 'dlopen', defined: false, binding: 'global', type: 'func', version: 'GLIBC_2.34', file: 'libc.so.6' },
      { name: '__cxa_finalize', defined: false, binding: 'weak', type: 'func', version: base, file: 'libc.so.6' },
      {
        name: 'napi_register_module_v1',
        defined: true,
        binding: 'global',
        type: 'func',
        version: 'INPLACE_1',
        file: null,
      },
    ]);
  });

  // fcntl64 came with glibc 2.28: within the floor where it is 2.28, past it where it is 2.17.
  test(`the check holds a shared object from ${compiler} to the ${machine} floor, glibc ${GLIBC_ARCHES[machine].glibc}`, {
    skip: skipUnless(compiler),
  }, (t) => {
    const dir = tempDir(t);
    const { glibc } = GLIBC_ARCHES[machine];
    const with2_28 = compile(
      dir,
      compiler,
      `int fcntl64(int, int, ...);\n${ENTRY} { return fcntl64(0, 1) >= 0 ? exports : 0; }\n`,
    );
    assert.deepEqual(
      checkFloor(with2_28).problems,
      glibc === '2.28' ? [] : [`fcntl64 needs GLIBC_2.28 (libc.so.6): above GLIBC_${glibc}`],
    );
    assert.deepEqual(checkFloor(compile(dir, compiler, WITH_DLOPEN)).problems, [
      `dlopen needs GLIBC_2.34 (libc.so.6): above GLIBC_${glibc}`,
    ]);
  });
}

// Variants of a real ELF header (Node.js's own), cut to its first 64 bytes.
const withByte = (bytes, offset, value) =>
  Buffer.concat([bytes.subarray(0, offset), Buffer.from([value]), bytes.subarray(offset + 1)]);
const BAD_FILES = [
  { name: 'a text file', bytes: () => Buffer.from('#!/bin/sh\necho hello\n'), error: /: not an ELF file$/ },
  { name: 'the first 10 bytes of an ELF file', bytes: (h) => h.subarray(0, 10), error: /: not an ELF file$/ },
  {
    name: 'an ELF file of class 3',
    bytes: (h) => withByte(h, 4, 3),
    error: /: not an ELF file of a known class \(class 3\)$/,
  },
  {
    name: 'an ELF file of byte order 0',
    bytes: (h) => withByte(h, 5, 0),
    error: /: not an ELF file of a known byte order \(data encoding 0\)$/,
  },
  {
    name: 'a 64-bit header cut short',
    bytes: (h) => h.subarray(0, 40),
    error: /: not an ELF file \(its header is cut short\)$/,
  },
  { name: 'a header whose sections lie past the end', bytes: (h) => h, error: /: malformed ELF file \(/ },
];

test('the reader rejects what is not a whole ELF file of a known class and byte order, with a clear error', (t) => {
  const header = Buffer.alloc(64);
  const fd = fs.openSync(process.execPath, 'r');
  fs.readSync(fd, header, 0, 64, 0);
  fs.closeSync(fd);
  const dir = tempDir(t);
  for (const [i, bad] of BAD_FILES.entries()) {
    const file = path.join(dir, `bad-${i}`);
    fs.writeFileSync(file, bad.bytes(header));
    assert.throws(() => readElf(file), bad.error, bad.name);
  }
});
