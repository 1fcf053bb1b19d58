'use strict';
// A small reader of 64-bit little-endian ELF files (x86-64 and aarch64): just
// enough of the dynamic section, the symbol versions and the dynamic symbols
// to tell what a shared object asks of the system that loads it.
//   const { readElf } = require('./scripts/elf.js');
const fs = require('node:fs');

const MACHINES = { 62: 'x64', 183: 'arm64' };
const TYPES = { 0: 'none', 1: 'rel', 2: 'exec', 3: 'dyn', 4: 'core' };
const BINDINGS = { 0: 'local', 1: 'global', 2: 'weak', 10: 'unique' };
const SYMBOL_TYPES = { 0: 'notype', 1: 'object', 2: 'func', 3: 'section', 4: 'file', 5: 'common', 6: 'tls', 10: 'ifunc' };
const SECTION_TYPES = { dynamic: 6, dynsym: 11, verdef: 0x6ffffffd, verneed: 0x6ffffffe, versym: 0x6fffffff };
const DT_NEEDED = 1n;
const VER_FLG_BASE = 1;
const HEADER_BYTES = 20;

// The identification, e_type and e_machine: all in the first 20 bytes.
function readHeader(bytes, file) {
  if (bytes.length < HEADER_BYTES || bytes.readUInt32BE(0) !== 0x7f454c46) throw new Error(`${file}: not an ELF file`);
  if (bytes[4] !== 2) throw new Error(`${file}: not a 64-bit ELF file (class ${bytes[4]})`);
  if (bytes[5] !== 1) throw new Error(`${file}: not a little-endian ELF file (data encoding ${bytes[5]})`);
  const type = bytes.readUInt16LE(16);
  const machine = bytes.readUInt16LE(18);
  return { type: TYPES[type] ?? type, machine: MACHINES[machine] ?? machine };
}

function cstring(bytes, offset) {
  const end = bytes.indexOf(0, offset);
  if (offset >= bytes.length || end < 0) throw new RangeError(`string at ${offset} runs past the end`);
  return bytes.toString('latin1', offset, end);
}

function sectionHeaders(bytes) {
  const offset = Number(bytes.readBigUInt64LE(0x28));
  const size = bytes.readUInt16LE(0x3a);
  const count = bytes.readUInt16LE(0x3c);
  return Array.from({ length: count }, (_, i) => {
    const at = offset + i * size;
    return {
      type: bytes.readUInt32LE(at + 4),
      offset: Number(bytes.readBigUInt64LE(at + 24)),
      size: Number(bytes.readBigUInt64LE(at + 32)),
      link: bytes.readUInt32LE(at + 40),
      info: bytes.readUInt32LE(at + 44),
    };
  });
}

function neededLibraries(bytes, section, str) {
  const needed = [];
  for (let at = section.offset; at + 16 <= section.offset + section.size; at += 16) {
    const tag = bytes.readBigInt64LE(at);
    if (tag === 0n) break;
    if (tag === DT_NEEDED) needed.push(str(Number(bytes.readBigUInt64LE(at + 8))));
  }
  return needed;
}

// Elf64_Verneed entries, each with its chain of Elf64_Vernaux; `byIndex`
// maps the index .gnu.version uses to the version and the file it is needed from.
function versionNeeds(bytes, section, str, byIndex) {
  const needs = [];
  for (let i = 0, at = section.offset; i < section.info; i++) {
    const file = str(bytes.readUInt32LE(at + 4));
    const versions = [];
    for (let j = 0, aux = at + bytes.readUInt32LE(at + 8); j < bytes.readUInt16LE(at + 2); j++) {
      const name = str(bytes.readUInt32LE(aux + 8));
      versions.push(name);
      byIndex.set(bytes.readUInt16LE(aux + 6), { name, file });
      aux += bytes.readUInt32LE(aux + 12);
    }
    needs.push({ file, versions });
    at += bytes.readUInt32LE(at + 12);
  }
  return needs;
}

// Elf64_Verdef entries: the first Elf64_Verdaux names the version. The base
// entry is the file's own name, not a version a symbol can have.
function versionDefinitions(bytes, section, str, byIndex) {
  for (let i = 0, at = section.offset; i < section.info; i++) {
    if ((bytes.readUInt16LE(at + 2) & VER_FLG_BASE) === 0) {
      byIndex.set(bytes.readUInt16LE(at + 4), { name: str(bytes.readUInt32LE(at + bytes.readUInt32LE(at + 12))), file: null });
    }
    at += bytes.readUInt32LE(at + 16);
  }
}

// Elf64_Sym entries (24 bytes), skipping the null one at index 0; the
// version comes from the parallel .gnu.version array (0 local, 1 global:
// unversioned; the top bit only hides a defined version).
function dynamicSymbols(bytes, section, str, versym, byIndex) {
  const symbols = [];
  for (let i = 1; i < section.size / 24; i++) {
    const at = section.offset + i * 24;
    const info = bytes[at + 4];
    const version = versym ? byIndex.get(bytes.readUInt16LE(versym.offset + i * 2) & 0x7fff) : undefined;
    symbols.push({
      name: str(bytes.readUInt32LE(at)),
      defined: bytes.readUInt16LE(at + 6) !== 0,
      binding: BINDINGS[info >> 4] ?? info >> 4,
      type: SYMBOL_TYPES[info & 0xf] ?? info & 0xf,
      version: version?.name ?? null,
      file: version?.file ?? null,
    });
  }
  return symbols;
}

function readSections(bytes) {
  const sections = sectionHeaders(bytes);
  if (sections.length === 0) throw new Error('no section headers');
  const find = (type) => sections.find((s) => s.type === type);
  const strings = (section) => (offset) => cstring(bytes, sections[section.link].offset + offset);
  const [dynamic, dynsym, verneed, verdef, versym] = ['dynamic', 'dynsym', 'verneed', 'verdef', 'versym'].map((t) => find(SECTION_TYPES[t]));
  const byIndex = new Map();
  const needs = verneed ? versionNeeds(bytes, verneed, strings(verneed), byIndex) : [];
  if (verdef) versionDefinitions(bytes, verdef, strings(verdef), byIndex);
  return {
    needed: dynamic ? neededLibraries(bytes, dynamic, strings(dynamic)) : [],
    versionNeeds: needs,
    symbols: dynsym ? dynamicSymbols(bytes, dynsym, strings(dynsym), versym, byIndex) : [],
  };
}

// { file, type: 'dyn', machine: 'x64', needed: ['libc.so.6'],
//   versionNeeds: [{ file: 'libc.so.6', versions: ['GLIBC_2.2.5'] }],
//   symbols: [{ name, defined, binding, type, version, file }] }
function readElf(file) {
  const bytes = fs.readFileSync(file);
  const header = readHeader(bytes, file);
  try {
    return { file, ...header, ...readSections(bytes) };
  } catch (e) {
    throw new Error(`${file}: malformed ELF file (${e.message})`, { cause: e });
  }
}

module.exports = { readElf };
