'use strict';
// The careful way to the native addon, for when index.js's quick one does not
// serve (a source build in build/, a failure): a build/ only when it is for
// this architecture and C library, the prebuilt binary only for this C
// library, and an Error naming each file it tried and why it failed.
const fs = require('node:fs');
const path = require('node:path');

const ELF_MACHINES = { x64: 62, arm64: 183 };
const [PT_LOAD, PT_DYNAMIC] = [1, 2];
const [DT_NULL, DT_NEEDED, DT_STRTAB] = [0n, 1n, 5n];

function isElf64(head) {
  return head !== null && head.length >= 64 && head.readUInt32BE(0) === 0x7f454c46 && head[4] === 2 && head[5] === 1;
}

function read(file) {
  try {
    return fs.readFileSync(file);
  } catch {
    return null;
  }
}

// The architecture an ELF file is for, or null when it is not one we know.
function elfArch(file, bytes = read(file)) {
  if (!isElf64(bytes)) return null;
  const machine = bytes.readUInt16LE(18);
  return Object.keys(ELF_MACHINES).find((arch) => ELF_MACHINES[arch] === machine) ?? null;
}

// The libraries an ELF file names as needed (DT_NEEDED), in order; [] when
// it names none or is no ELF file that can be read.
function neededOf(file, elf = read(file)) {
  if (!isElf64(elf)) return [];
  const [offset, size, count] = [Number(elf.readBigUInt64LE(32)), elf.readUInt16LE(54), elf.readUInt16LE(56)];
  const headers = [];
  for (let i = 0; i < count && offset + (i + 1) * size <= elf.length; i++) {
    const at = offset + i * size;
    const field = (n) => Number(elf.readBigUInt64LE(at + n));
    headers.push({ type: elf.readUInt32LE(at), offset: field(8), vaddr: field(16), filesz: field(32) });
  }
  const dynamic = headers.find((h) => h.type === PT_DYNAMIC);
  if (!dynamic) return [];
  const needed = [];
  let strtab = null;
  for (let at = dynamic.offset; at + 16 <= Math.min(elf.length, dynamic.offset + dynamic.filesz); at += 16) {
    const tag = elf.readBigInt64LE(at);
    if (tag === DT_NULL) break;
    if (tag === DT_NEEDED) needed.push(Number(elf.readBigUInt64LE(at + 8)));
    if (tag === DT_STRTAB) strtab = Number(elf.readBigUInt64LE(at + 8));
  }
  // The string table is named by its address: the segment that holds it says where it is in the file.
  const segment = headers.find((h) => h.type === PT_LOAD && strtab >= h.vaddr && strtab < h.vaddr + h.filesz);
  if (!segment) return [];
  const base = segment.offset + (strtab - segment.vaddr);
  return needed.map((name) => {
    const end = elf.indexOf(0, base + name);
    return elf.toString('latin1', base + name, end < 0 ? elf.length : end);
  });
}

// The C library a binary is for, by the name it needs: glibc's libc.so.6,
// or musl's libc.so (libc.musl-<arch>.so.1 on Alpine); null for neither.
function libcOf(file, bytes = read(file)) {
  const needed = neededOf(file, bytes);
  if (needed.includes('libc.so.6')) return 'glibc';
  if (needed.some((name) => name === 'libc.so' || /^libc\.musl-[\w]+\.so\.1$/.test(name))) return 'musl';
  return null;
}

const MUSL_LOADERS = { x64: '/lib/ld-musl-x86_64.so.1', arm64: '/lib/ld-musl-aarch64.so.1' };

// The C library of this runtime, exactly: one built for glibc has glibc's
// own RTLD_DEEPBIND (Node.js, Bun and Deno for glibc all do), musl has no
// such flag, and a musl runtime needs musl's loader. (A runtime that is a
// glibc binary on Alpine's gcompat is glibc's, as the runtime itself is.)
// Loading node:os costs about 0.3 ms, so index.js asks it only where the
// files do not tell: with musl's loader and glibc's both there, it takes a
// Node.js for glibc's unless gcompat is there too, since a Node.js built
// for musl cannot start on a glibc system (which has no musl libstdc++).
function runtimeLibc() {
  const loader = MUSL_LOADERS[process.arch];
  if (loader === undefined || !fs.existsSync(loader)) return 'glibc';
  return 'RTLD_DEEPBIND' in (require('node:os').constants.dlopen ?? {}) ? 'glibc' : 'musl';
}

const prebuilt = (libc) =>
  path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}${libc === 'musl' ? '-musl' : ''}`, 'inplace_exec.node');
const built = path.join(__dirname, 'build', 'inplace_exec.node');

// Loads the binary for this architecture and C library (a test may say
// which) or throws an Error that says what it tried.
function loadBinary({ libc = runtimeLibc() } = {}) {
  const tried = [];
  const attempt = (file) => {
    try {
      return require(file);
    } catch (e) {
      tried.push(`${file}: ${e.message}`);
      return null;
    }
  };
  if (fs.existsSync(built)) {
    const bytes = read(built);
    const [arch, builtFor] = [elfArch(built, bytes), libcOf(built, bytes)];
    if (arch !== process.arch) {
      tried.push(`${built}: made for ${arch ?? 'an unknown architecture'}, not ${process.arch}`);
    } else if (builtFor !== libc) {
      tried.push(`${built}: made for ${builtFor ?? 'an unknown C library'}, and this runtime uses ${libc}`);
    } else {
      const addon = attempt(built);
      if (addon) return addon;
    }
  } else {
    tried.push(`${built}: not found`);
  }
  const file = prebuilt(libc);
  if (fs.existsSync(file)) {
    const addon = attempt(file);
    if (addon) return addon;
  } else {
    tried.push(`${file}: not found (binaries are shipped for linux-x64 and linux-arm64, glibc and musl)`);
  }
  const { BUILD_COMMAND, NEEDS } = require('./scripts/build.js');
  const { bun, deno } = process.versions;
  const runtime = bun ? `Bun ${bun}` : deno ? `Deno ${deno}` : `Node.js ${process.version}`;
  throw new Error(
    `inplace-exec: no native addon loads on ${process.platform}-${process.arch} with ${libc} (${runtime}). Tried:\n` +
      `${tried.map((line) => `  ${line}\n`).join('')}` +
      'Binaries are shipped for x64 and arm64 with glibc 2.17+ or musl 1.2.3+. For anything else, or a build of ' +
      `your own, build from source: run \`${BUILD_COMMAND}\` in your project; it needs ${NEEDS}.`,
  );
}

module.exports = { loadBinary, runtimeLibc, elfArch, neededOf, libcOf, prebuilt };
