'use strict';
// What the careful load path reads from ELF files to choose a binary: the
// architecture of a build, and the C library of the running Node.js.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./helpers');
const { elfArch, interpreterOf } = require(path.join(root, 'load-binary.js'));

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

test('the interpreter of this Node.js is glibc’s, and a musl program names musl’s', (t) => {
  assert.match(interpreterOf(process.execPath), /^\/lib(64)?\/ld-linux-(x86-64|aarch64)\.so\.[12]$/);
  const dir = tempDir(t);
  const cases = [
    ['musl', elf(62, '/lib/ld-musl-x86_64.so.1'), '/lib/ld-musl-x86_64.so.1'],
    ['static', elf(62), null],
    ['text', Buffer.from('#!/bin/sh\n'), null],
  ];
  for (const [label, bytes, expected] of cases) {
    const file = path.join(dir, label);
    fs.writeFileSync(file, bytes);
    assert.equal(interpreterOf(file), expected, label);
  }
});
