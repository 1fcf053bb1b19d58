'use strict';
// A small reader of ELF shared objects, 32- and 64-bit, either byte order:
// just enough of the dynamic section, the symbol versions and the dynamic
// symbols to tell what a shared object asks of the system that loads it.
//   const { readElf } = require('./scripts/elf.js');
const fs = require('node:fs');
const { elfHeader } = require('../elf-header.js');
const { ARCHES } = require('../binaries.js');

const TYPES = { 0: 'none', 1: 'rel', 2: 'exec', 3: 'dyn', 4: 'core' };
const BINDINGS = { 0: 'local', 1: 'global', 2: 'weak', 10: 'unique' };
const SYMBOL_TYPES = {
  0: 'notype',
  1: 'object',
  2: 'func',
  3: 'section',
  4: 'file',
  5: 'common',
  6: 'tls',
  10: 'ifunc',
};
const SECTION_TYPES = { dynamic: 6, dynsym: 11, verdef: 0x6ffffffd, verneed: 0x6ffffffe, versym: 0x6fffffff };
const DT_NEEDED = 1;
const VER_FLG_BASE = 1;

// The architecture by Node.js's name, or the ELF machine number when it is none we know.
function machineOf(elf) {
  const arch = Object.keys(ARCHES).find((name) => {
    const { machine, bits, order } = ARCHES[name];
    return machine === elf.machine && bits === elf.bits && order === elf.order;
  });
  return arch ?? elf.machine;
}

function readHeader(bytes, file) {
  const elf = elfHeader(bytes);
  if (elf === null) throw new Error(`${file}: not an ELF file`);
  if (elf.bits === null) throw new Error(`${file}: not an ELF file of a known class (class ${elf.rawClass})`);
  if (elf.order === null)
    throw new Error(`${file}: not an ELF file of a known byte order (data encoding ${elf.rawOrder})`);
  if (!elf.complete) throw new Error(`${file}: not an ELF file (its header is cut short)`);
  return elf;
}

function cstring(bytes, offset) {
  const end = bytes.indexOf(0, offset);
  if (offset >= bytes.length || end < 0) throw new RangeError(`string at ${offset} runs past the end`);
  return bytes.toString('latin1', offset, end);
}

function sectionHeaders(elf) {
  const { header, section } = elf.layout;
  const offset = elf.word(header.shoff);
  const size = elf.u16(header.shentsize);
  return Array.from({ length: elf.u16(header.shnum) }, (_, i) => {
    const at = offset + i * size;
    return {
      type: elf.u32(at + section.type),
      offset: elf.word(at + section.offset),
      size: elf.word(at + section.size),
      link: elf.u32(at + section.link),
      info: elf.u32(at + section.info),
    };
  });
}

function neededLibraries(elf, section, str) {
  const { size, tag: tagAt, value } = elf.layout.dynamic;
  const needed = [];
  for (let at = section.offset; at + size <= section.offset + section.size; at += size) {
    const tag = elf.word(at + tagAt);
    if (tag === 0) break;
    if (tag === DT_NEEDED) needed.push(str(elf.word(at + value)));
  }
  return needed;
}

// Elf_Verneed entries (the same in both classes), each with its chain of
// Elf_Vernaux; `byIndex` maps the index .gnu.version uses to the version
// and the file it is needed from.
function versionNeeds(elf, section, str, byIndex) {
  const needs = [];
  for (let i = 0, at = section.offset; i < section.info; i++) {
    const file = str(elf.u32(at + 4));
    const versions = [];
    for (let j = 0, aux = at + elf.u32(at + 8); j < elf.u16(at + 2); j++) {
      const name = str(elf.u32(aux + 8));
      versions.push(name);
      byIndex.set(elf.u16(aux + 6), { name, file });
      aux += elf.u32(aux + 12);
    }
    needs.push({ file, versions });
    at += elf.u32(at + 12);
  }
  return needs;
}

// Elf_Verdef entries: the first Elf_Verdaux names the version. The base
// entry is the file's own name, not a version a symbol can have.
function versionDefinitions(elf, section, str, byIndex) {
  for (let i = 0, at = section.offset; i < section.info; i++) {
    if ((elf.u16(at + 2) & VER_FLG_BASE) === 0) {
      byIndex.set(elf.u16(at + 4), { name: str(elf.u32(at + elf.u32(at + 12))), file: null });
    }
    at += elf.u32(at + 16);
  }
}

// Elf_Sym entries, skipping the null one at index 0; the version comes
// from the parallel .gnu.version array (0 local, 1 global: unversioned;
// the top bit only hides a defined version).
function dynamicSymbols(elf, section, str, versym, byIndex) {
  const { size, name, info: infoAt, shndx } = elf.layout.symbol;
  const symbols = [];
  for (let i = 1; i < section.size / size; i++) {
    const at = section.offset + i * size;
    const info = elf.u8(at + infoAt);
    const version = versym ? byIndex.get(elf.u16(versym.offset + i * 2) & 0x7fff) : undefined;
    symbols.push({
      name: str(elf.u32(at + name)),
      defined: elf.u16(at + shndx) !== 0,
      binding: BINDINGS[info >> 4] ?? info >> 4,
      type: SYMBOL_TYPES[info & 0xf] ?? info & 0xf,
      version: version?.name ?? null,
      file: version?.file ?? null,
    });
  }
  return symbols;
}

function readSections(elf, bytes) {
  const sections = sectionHeaders(elf);
  if (sections.length === 0) throw new Error('no section headers');
  const find = (type) => sections.find((s) => s.type === type);
  const strings = (section) => (offset) => cstring(bytes, sections[section.link].offset + offset);
  const [dynamic, dynsym, verneed, verdef, versym] = ['dynamic', 'dynsym', 'verneed', 'verdef', 'versym'].map((t) =>
    find(SECTION_TYPES[t]),
  );
  const byIndex = new Map();
  const needs = verneed ? versionNeeds(elf, verneed, strings(verneed), byIndex) : [];
  if (verdef) versionDefinitions(elf, verdef, strings(verdef), byIndex);
  return {
    needed: dynamic ? neededLibraries(elf, dynamic, strings(dynamic)) : [],
    versionNeeds: needs,
    symbols: dynsym ? dynamicSymbols(elf, dynsym, strings(dynsym), versym, byIndex) : [],
  };
}

// { file, type: 'dyn', machine: 'x64', bits: 64, order: 'LE', needed: ['libc.so.6'],
//   versionNeeds: [{ file: 'libc.so.6', versions: ['GLIBC_2.2.5'] }],
//   symbols: [{ name, defined, binding, type, version, file }] }
function readElf(file) {
  const bytes = fs.readFileSync(file);
  const elf = readHeader(bytes, file);
  const header = { type: TYPES[elf.type] ?? elf.type, machine: machineOf(elf), bits: elf.bits, order: elf.order };
  try {
    return { file, ...header, ...readSections(elf, bytes) };
  } catch (e) {
    throw new Error(`${file}: malformed ELF file (${e.message})`, { cause: e });
  }
}

module.exports = { readElf };
