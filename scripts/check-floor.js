#!/usr/bin/env node
// Holds the floor of what a shipped binary may ask of the system that loads
// it, so that it keeps loading on every glibc from its architecture's floor
// on (2.17 on x86-64 and arm64, 2.28 elsewhere), or (a binary that needs
// musl's libc.so) on every musl from 1.2.3 on: prints a summary line per
// file and, under it, a line per problem; fails if any.
//   node scripts/check-floor.js FILE...
// A musl binary's imports are held to the exports of a real musl 1.2.3
// libc.so of its architecture: Debian's, from its musl package (musl:arm64
// for arm64), or the one $INPLACE_MUSL_LIBC_<ARCH> names.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { LOADERS } = require('../binaries.js');
const { readElf } = require('./elf.js');

// Each architecture a glibc binary ships for: the highest glibc it may
// need (2.17 where the official Node.js builds of 18 ran on it, 2.28, their
// floor since 18, elsewhere), the first version glibc gave it
// (src/sys/glibc_floor.h pins to it), and the name glibc gives its loader
// there.
const GLIBC_FLOORS = {
  x64: { glibc: '2.17', base: 'GLIBC_2.2.5' },
  arm64: { glibc: '2.17', base: 'GLIBC_2.17' },
  arm: { glibc: '2.28', base: 'GLIBC_2.4' },
  ppc64: { glibc: '2.28', base: 'GLIBC_2.17' },
  s390x: { glibc: '2.28', base: 'GLIBC_2.2' },
  riscv64: { glibc: '2.28', base: 'GLIBC_2.27' },
};
const GLIBC_ARCHES = Object.fromEntries(
  Object.entries(GLIBC_FLOORS).map(([arch, floor]) => [
    arch,
    { ...floor, interpreter: path.basename(LOADERS[arch].glibc) },
  ]),
);

const FLOOR = {
  // The highest version allowed of each family but GLIBC, which is the
  // architecture's; null: none at all, since the C++ runtime is linked in
  // statically.
  versions: { GCC: '4.8.0', GLIBCXX: null, CXXABI: null },
  needed: ['libc.so.6', 'libdl.so.2', 'libpthread.so.0', 'libm.so.6', 'libgcc_s.so.1'],
  exports: ['napi_register_module_v1'],
  // Node-API is bound by name at run time; an import would tie the binary
  // to the hosts that have it.
  forbiddenImports: /^napi_/,
};

const MUSL_FLOOR = {
  version: '1.2.3',
  // musl is one library, its own loader among its names: a binary needs it
  // and nothing else, the C++ runtime and the unwinder being linked in.
  needed: ['libc.so'],
  libc: { x64: '/lib/x86_64-linux-musl/libc.so', arm64: '/lib/aarch64-linux-musl/libc.so' },
  packages: { x64: 'musl', arm64: 'musl:arm64' },
};

const isMusl = (elf) => elf.needed.some((name) => name === 'libc.so' || /^libc\.musl-/.test(name));

// The real musl libc.so of an architecture that a binary is held to.
function muslLibc(machine) {
  const file = process.env[`INPLACE_MUSL_LIBC_${machine.toUpperCase()}`] || MUSL_FLOOR.libc[machine];
  if (!file || !fs.existsSync(file)) {
    throw new Error(
      `no musl libc.so for ${machine} at ${file} to hold the binary to (Debian package ${MUSL_FLOOR.packages[machine] ?? 'musl'})`,
    );
  }
  return file;
}

// 'GLIBC_2.2.5' -> { family: 'GLIBC', numbers: [2, 2, 5] }; null for
// names that are not numbered releases, such as GLIBC_PRIVATE.
function parseVersion(name) {
  const match = /^([A-Z]+)_(\d+(?:\.\d+)*)$/.exec(name);
  return match && { family: match[1], numbers: match[2].split('.').map(Number) };
}

function compareNumbers(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) - (b[i] ?? 0);
  }
  return 0;
}

function versionProblem(name, glibc) {
  const version = parseVersion(name);
  if (version === null) return 'not a numbered release';
  const limits = { ...FLOOR.versions, GLIBC: glibc };
  if (!(version.family in limits)) return null;
  const max = limits[version.family];
  if (max === null) return `no ${version.family}_* may be needed (the C++ runtime is linked in statically)`;
  return compareNumbers(version.numbers, max.split('.').map(Number)) > 0 ? `above ${version.family}_${max}` : null;
}

// The highest version needed of each family, with the symbols that need it.
function highestVersions(elf, imports) {
  const highest = new Map();
  for (const name of elf.versionNeeds.flatMap((need) => need.versions)) {
    const version = parseVersion(name);
    const best = version && highest.get(version.family);
    if (version && (!best || compareNumbers(version.numbers, best.numbers) > 0))
      highest.set(version.family, { name, ...version });
  }
  return [...highest.values()].map(({ name, family }) => ({
    family,
    version: name,
    symbols: imports
      .filter((s) => s.version === name)
      .map((s) => s.name)
      .sort(),
  }));
}

// A defined symbol named after its own version only marks a version definition.
// (A library defines some names in several versions: each is listed once.)
const exportsOf = (elf) => [
  ...new Set(elf.symbols.filter((s) => s.defined && s.binding !== 'local' && s.name !== s.version).map((s) => s.name)),
];

// What every shipped binary holds to, whatever its C library.
function exportProblems(exports, imports) {
  const problems = [];
  for (const name of FLOOR.exports.filter((e) => !exports.includes(e))) problems.push(`does not export ${name}`);
  for (const name of exports.filter((e) => !FLOOR.exports.includes(e))) {
    problems.push(`exports ${name}: only ${FLOOR.exports.join(' ')} may be exported`);
  }
  for (const { name } of imports.filter((s) => FLOOR.forbiddenImports.test(s.name))) {
    problems.push(`imports ${name}: Node-API must be bound at run time`);
  }
  return problems;
}

function checkMusl(file, elf) {
  const imports = elf.symbols.filter((s) => !s.defined);
  const exports = exportsOf(elf);
  const problems = [];
  if (!(elf.machine in MUSL_FLOOR.libc))
    problems.push(`machine ${elf.machine} is none of ${Object.keys(MUSL_FLOOR.libc).join(', ')}`);
  for (const library of elf.needed.filter((l) => !MUSL_FLOOR.needed.includes(l))) {
    problems.push(`needs ${library}, which is none of ${MUSL_FLOOR.needed.join(' ')}`);
  }
  // musl has no symbol versions: a binary that asks for one was linked against another C library.
  for (const need of elf.versionNeeds)
    problems.push(`needs versions ${need.versions.join(' ')} of ${need.file}: musl has none`);
  problems.push(...exportProblems(exports, imports));
  const libc = elf.machine in MUSL_FLOOR.libc ? muslLibc(elf.machine) : null;
  const provided = new Set(libc ? exportsOf(readElf(libc)) : []);
  const missing = imports.filter((s) => !FLOOR.forbiddenImports.test(s.name) && !provided.has(s.name));
  for (const { name, binding } of missing) {
    problems.push(
      `imports ${name}${binding === 'weak' ? ' (weak)' : ''}, which musl ${MUSL_FLOOR.version}'s ${libc} does not have`,
    );
  }
  const summary = {
    file,
    machine: elf.machine,
    libc: 'musl',
    needed: elf.needed,
    exports,
    imports: imports.length,
    heldTo: libc,
  };
  return { problems, summary };
}

function checkFloor(file) {
  const elf = readElf(file);
  if (isMusl(elf)) return checkMusl(file, elf);
  const imports = elf.symbols.filter((s) => !s.defined);
  const exports = exportsOf(elf);
  const arch = GLIBC_ARCHES[elf.machine];
  const allowed = [...FLOOR.needed, arch?.interpreter].filter(Boolean);
  const problems = [];
  if (!arch) problems.push(`machine ${elf.machine} is none of ${Object.keys(GLIBC_ARCHES).join(', ')}`);
  for (const need of elf.versionNeeds) {
    for (const version of need.versions) {
      const why = versionProblem(version, arch?.glibc ?? '2.17');
      if (why === null) continue;
      const users = imports.filter((s) => s.version === version && s.file === need.file).map((s) => s.name);
      for (const user of users.length > 0 ? users : ['(no symbol)'])
        problems.push(`${user} needs ${version} (${need.file}): ${why}`);
    }
  }
  for (const library of elf.needed.filter((l) => !allowed.includes(l))) {
    problems.push(`needs ${library}, which is none of ${allowed.join(' ')}`);
  }
  problems.push(...exportProblems(exports, imports));
  const summary = {
    file,
    machine: elf.machine,
    libc: 'glibc',
    highest: highestVersions(elf, imports),
    needed: elf.needed,
    exports,
  };
  return { problems, summary };
}

// A whole library exports thousands of names, and on arm64 every libc
// symbol has the base version GLIBC_2.17: the first few tell enough.
function listed(names, separator = ' ', most = 5) {
  if (names.length === 0) return 'nothing';
  return names.length > most
    ? `${names.slice(0, most).join(separator)} and ${names.length - most} more`
    : names.join(separator);
}

// inplace_exec.node (x64): highest GLIBC_2.14 (memcpy), GCC_3.0, needs libc.so.6 ..., exports napi_register_module_v1
// inplace_exec.node (x64, musl): needs libc.so, 81 imports held to /lib/x86_64-linux-musl/libc.so, exports ...
function formatSummary({ file, machine, libc, highest, needed, exports, imports, heldTo }) {
  if (libc === 'musl') {
    return `${file} (${machine}, musl): needs ${needed.join(' ') || 'nothing'}, ${imports} imports held to ${heldTo ?? 'no libc.so'}, exports ${listed(exports)}`;
  }
  const isGlibc = (h) => h.family === 'GLIBC';
  const versions = [
    ...highest
      .filter(isGlibc)
      .map((h) => `${h.version} (${h.symbols.length > 0 ? listed(h.symbols, ', ') : 'no symbol'})`),
    ...highest.filter((h) => !isGlibc(h)).map((h) => h.version),
  ];
  return `${file} (${machine}): highest ${versions.join(', ') || 'none'}, needs ${needed.join(' ') || 'nothing'}, exports ${listed(exports)}`;
}

function main(files) {
  if (files.length === 0) {
    console.error('usage: check-floor.js FILE...');
    return 2;
  }
  let failed = false;
  for (const file of files) {
    try {
      const { problems, summary } = checkFloor(file);
      console.log(formatSummary(summary));
      for (const problem of problems) console.log(`  ${problem}`);
      failed ||= problems.length > 0;
    } catch (e) {
      // The reader's own errors already name the file; those of fs do not.
      console.log(e.message.startsWith(`${file}: `) ? e.message : `${file}: ${e.message}`);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { checkFloor, formatSummary, FLOOR, GLIBC_ARCHES, MUSL_FLOOR };
