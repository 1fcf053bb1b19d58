'use strict';
// What the load paths read to choose a binary: the architecture of a build,
// the C library a binary needs, and the C library of the running runtime.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./helpers');
const { elfArch, neededOf, libcOf } = require(path.join(root, 'load-binary.js'));

// A 64-bit little-endian ELF header for `machine`, with one PT_INTERP entry
// naming `interpreter` when one is given.
function elf(machine, interpreter) {
  const bytes = Buffer.alloc(64 + 56 + 64);
  bytes.writeUInt32BE(0x7f454c46, 0);
  bytes[4] = 2; // 64-bit
  bytes[5] = 1; // little-endian
  bytes.writeUInt16LE(3, 16); // a shared object
  bytes.writeUInt16LE(machine, 18);
  if (interpreter !== undefined) {
    bytes.writeBigUInt64LE(64n, 32); // program headers right after this one
    bytes.writeUInt16LE(56, 54);
    bytes.writeUInt16LE(1, 56);
    bytes.writeUInt32LE(3, 64); // PT_INTERP
    bytes.writeBigUInt64LE(120n, 72);
    bytes.writeBigUInt64LE(BigInt(interpreter.length + 1), 96);
    bytes.write(`${interpreter}\0`, 120, 'latin1');
  }
  return bytes;
}

test('the architecture of a file: x64, arm64, or none for anything else', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['x86-64', elf(62), 'x64'],
    ['aarch64', elf(183), 'arm64'],
    ['riscv', elf(243), null],
    ['32-bit', Buffer.concat([elf(62).subarray(0, 4), Buffer.from([1, 1]), elf(62).subarray(6)]), null],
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
  const prebuilt = (dir) => path.join(root, 'prebuilds', dir, 'inplace_exec.node');
  const cases = [
    ...['x64', 'arm64'].flatMap((arch) => [[prebuilt(`linux-${arch}`), 'glibc'], [prebuilt(`linux-${arch}-musl`), 'musl']]),
    [text, null],
    [bare, null],
    [path.join(dir, 'missing'), null],
  ].filter(([file]) => !file.includes('prebuilds') || fs.existsSync(file));
  for (const [file, expected] of cases) assert.equal(libcOf(file), expected, file);
  assert.deepEqual(neededOf(bare), []);
});

// The quick path tells the runtime's C library without reading a file; the
// runtime's own executable says what it is.
test('the binary loaded is for the C library of the runtime that loaded it', () => {
  require(root);
  const mapped = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').map((line) => line.split(/\s+/)[5]);
  const addon = mapped.find((file) => file?.endsWith('inplace_exec.node'));
  assert.ok(addon, 'the addon is mapped');
  const runtime = libcOf(process.execPath);
  assert.ok(runtime !== null, `${process.execPath} needs a C library`);
  assert.equal(libcOf(addon), runtime, addon);
});
