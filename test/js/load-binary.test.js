'use strict';
// What the load paths read to choose a binary: the architecture of a build,
// the C library a binary needs, and the C library of the running runtime.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir, unlessFile } = require('./helpers');
const { elfArch, neededOf, libcOf } = require(path.join(root, 'load-binary.js'));
const { SHIPPED } = require(path.join(root, 'binaries.js'));

// The first bytes of an ELF shared object for `machine`, of the given
// class and byte order.
function elf(machine, { bits = 64, order = 'LE' } = {}) {
  const bytes = Buffer.alloc(bits === 64 ? 64 : 52);
  const u16 = (value, at) => (order === 'LE' ? bytes.writeUInt16LE(value, at) : bytes.writeUInt16BE(value, at));
  bytes.writeUInt32BE(0x7f454c46, 0);
  bytes[4] = bits === 64 ? 2 : 1;
  bytes[5] = order === 'LE' ? 1 : 2;
  u16(3, 16); // a shared object
  u16(machine, 18);
  return bytes;
}

test('the architecture of a file, by machine, class and byte order; none for anything else', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['x86-64', elf(62), 'x64'],
    ['aarch64', elf(183), 'arm64'],
    ['armv7l, 32-bit', elf(40, { bits: 32 }), 'arm'],
    ['ppc64le', elf(21), 'ppc64'],
    ['ppc64, big-endian', elf(21, { order: 'BE' }), null],
    ['s390x, big-endian', elf(22, { order: 'BE' }), 's390x'],
    ['s390x read little-endian', elf(22), null],
    ['riscv64', elf(243), 'riscv64'],
    ['loong64, where nothing ships', elf(258), 'loong64'],
    ['x86-64 claimed 32-bit', Buffer.concat([elf(62).subarray(0, 4), Buffer.from([1, 1]), elf(62).subarray(6)]), null],
    ['an unknown machine', elf(999), null],
    ['a 32-bit header cut short', elf(40, { bits: 32 }).subarray(0, 30), null],
    ['text', Buffer.from('not an ELF file'), null],
    ['empty', Buffer.alloc(0), null],
  ];
  for (const [label, bytes, expected] of cases) {
    const file = path.join(dir, label);
    fs.writeFileSync(file, bytes);
    assert.equal(elfArch(file), expected, label);
  }
  assert.equal(elfArch(path.join(dir, 'missing')), null);
});

test('the C library a binary needs: glibc, musl, or none for anything else', (t) => {
  const dir = tempDir(t);
  const text = path.join(dir, 'text');
  fs.writeFileSync(text, '#!/bin/sh\n');
  const bare = path.join(dir, 'bare');
  fs.writeFileSync(bare, elf(62));
  for (const [file, expected] of [
    [text, null],
    [bare, null],
    [path.join(dir, 'missing'), null],
  ])
    assert.equal(libcOf(file), expected, file);
  assert.deepEqual(neededOf(bare), []);
});

// The shipped binaries are made by the pack step (scripts/prebuild.js):
// in a clone that never packed, each case skips with the line saying so.
const prebuilt = (dir) => path.join(root, 'prebuilds', dir, 'inplace_exec.node');
const SHIPPED_BINARIES = [
  ...SHIPPED.glibc.map((arch) => [prebuilt(`linux-${arch}`), 'glibc']),
  ...SHIPPED.musl.map((arch) => [prebuilt(`linux-${arch}-musl`), 'musl']),
];
for (const [file, expected] of SHIPPED_BINARIES) {
  test(`${path.relative(root, file)} needs ${expected}`, { skip: unlessFile(file, 'npm pack') }, () => {
    assert.equal(libcOf(file), expected);
  });
}

// The quick path tells the runtime's C library without reading a file; the
// runtime's own executable says what it is.
test('the binary loaded is for the C library of the runtime that loaded it', () => {
  require(root);
  const mapped = fs
    .readFileSync('/proc/self/maps', 'utf8')
    .split('\n')
    .map((line) => line.split(/\s+/)[5]);
  const addon = mapped.find((file) => file?.endsWith('inplace_exec.node'));
  assert.ok(addon, 'the addon is mapped');
  const runtime = libcOf(process.execPath);
  assert.ok(runtime !== null, `${process.execPath} needs a C library`);
  assert.equal(libcOf(addon), runtime, addon);
});
