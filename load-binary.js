'use strict';
// The careful way to the native addon, for when index.js's quick one does not
// serve (a source build in build/, a failure), and the only way to the
// hot-restart module's binding (lib/hot-restart/binding.js): a build/ only
// when it is for this architecture and C library, the prebuilt binary only
// for this C library, and an Error naming each file it tried and why it
// failed.
const fs = require('node:fs');
const path = require('node:path');

const {
  ARCHES,
  SHIPPED,
  SHIPPED_TEXT,
  LOADERS,
  GCOMPAT,
  BINARIES,
  BINARY,
  prebuiltFolder,
  BUILD_COMMAND,
  NEEDS,
} = require('./binaries.js');
const { elfHeader } = require('./elf-header.js');

// An ARMv6 Node.js (a Raspberry Pi Zero's) reports arm too, and the ARMv7
// binary would stop it with an illegal instruction. (Read by name: Node.js's
// types do not list it, and the hot-restart module is type-checked with this file.)
const armVersion = () => process.config?.variables?.['arm_version'];
const armBelow7 = () => process.arch === 'arm' && Number(armVersion()) < 7;

const [PT_LOAD, PT_DYNAMIC] = [1, 2];
const [DT_NULL, DT_NEEDED, DT_STRTAB] = [0, 1, 5];

function read(file) {
  try {
    return fs.readFileSync(file);
  } catch {
    return null;
  }
}

// The architecture an ELF file is for, or null when it is not one we know.
function elfArch(file, bytes = read(file)) {
  const elf = elfHeader(bytes);
  if (!elf?.complete) return null;
  return (
    Object.keys(ARCHES).find((arch) => {
      const { machine, bits, order } = ARCHES[arch];
      return elf.machine === machine && elf.bits === bits && elf.order === order;
    }) ?? null
  );
}

// The libraries an ELF file names as needed (DT_NEEDED), in order; [] when
// it names none or is no ELF file that can be read.
function neededOf(file, bytes = read(file)) {
  const elf = elfHeader(bytes);
  if (!elf?.complete) return [];
  try {
    return neededIn(elf, bytes);
  } catch {
    return []; // cut short
  }
}

function neededIn(elf, bytes) {
  const { header, program, dynamic: dyn } = elf.layout;
  const [offset, size, count] = [elf.word(header.phoff), elf.u16(header.phentsize), elf.u16(header.phnum)];
  const headers = [];
  for (let i = 0; i < count && offset + (i + 1) * size <= bytes.length; i++) {
    const at = offset + i * size;
    headers.push({
      type: elf.u32(at + program.type),
      offset: elf.word(at + program.offset),
      vaddr: elf.word(at + program.vaddr),
      filesz: elf.word(at + program.filesz),
    });
  }
  const dynamic = headers.find((h) => h.type === PT_DYNAMIC);
  if (!dynamic) return [];
  const needed = [];
  let strtab = null;
  const end = Math.min(bytes.length, dynamic.offset + dynamic.filesz);
  for (let at = dynamic.offset; at + dyn.size <= end; at += dyn.size) {
    const tag = elf.word(at + dyn.tag);
    if (tag === DT_NULL) break;
    if (tag === DT_NEEDED) needed.push(elf.word(at + dyn.value));
    if (tag === DT_STRTAB) strtab = elf.word(at + dyn.value);
  }
  // The string table is named by its address: the segment that holds it says where it is in the file.
  const segment = headers.find((h) => h.type === PT_LOAD && strtab >= h.vaddr && strtab < h.vaddr + h.filesz);
  if (!segment) return [];
  const base = segment.offset + (strtab - segment.vaddr);
  return needed.map((name) => {
    const stop = bytes.indexOf(0, base + name);
    return bytes.toString('latin1', base + name, stop < 0 ? bytes.length : stop);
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

// A file Deno may not look at (no --allow-read) counts as absent.
function exists(file) {
  try {
    return fs.existsSync(file);
  } catch {
    return false;
  }
}

// Whether this runtime was built for glibc: one built for glibc has glibc's
// own RTLD_DEEPBIND (Node.js, Bun and Deno for glibc all do), musl has no
// such flag. Loading node:os costs about 0.3 ms, so the files are asked first.
const deepBind = () => 'RTLD_DEEPBIND' in (require('node:os').constants.dlopen ?? {});

// The C library of this runtime, by index.js's rule: musl where musl's
// loader is and glibc's is not; where both are, glibc for a Node.js (one
// built for musl cannot start on a glibc system, which has no musl
// libstdc++) unless Alpine's gcompat is there too; otherwise, and on an
// architecture whose loaders are not listed, the runtime says. (A runtime
// that is a glibc binary on gcompat is glibc's, as the runtime itself is.)
function runtimeLibc() {
  const loaders = LOADERS[process.arch];
  if (loaders === undefined) return muslLoaderThere() && !deepBind() ? 'musl' : 'glibc';
  if (!exists(loaders.musl)) return 'glibc';
  if (!exists(loaders.glibc)) return 'musl';
  const nodejs = process.versions.bun === undefined && process.versions.deno === undefined;
  if (nodejs && !exists(GCOMPAT)) return 'glibc';
  return deepBind() ? 'glibc' : 'musl';
}

// musl's loader, /lib/ld-musl-<arch>.so.1, for any architecture.
function muslLoaderThere() {
  try {
    return fs.readdirSync('/lib').some((name) => /^ld-musl-.+\.so\.1$/.test(name));
  } catch {
    return false;
  }
}

const prebuilt = (libc, binary = BINARY) =>
  path.join(__dirname, 'prebuilds', prebuiltFolder(process.arch, libc), binary);

// Loads the binary (a file name of binaries.js's BINARIES; the addon's by
// default) for this architecture and C library (a test may say which) or
// throws an Error that says what it tried.
function loadBinary({ libc = runtimeLibc(), binary = BINARY } = {}) {
  const built = path.join(__dirname, 'build', binary);
  const tried = [];
  const attempt = (file) => {
    try {
      return require(file);
    } catch (e) {
      tried.push(`${file}: ${e.message}`);
      return null;
    }
  };
  if (exists(built)) {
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
  const file = prebuilt(libc, binary);
  if (armBelow7()) {
    tried.push(`${file}: not tried: it is for ARMv7, and this Node.js is for ARMv${armVersion()}`);
  } else if (exists(file)) {
    const addon = attempt(file);
    if (addon) return addon;
  } else {
    const none = !SHIPPED[libc]?.includes(process.arch)
      ? `: none is shipped for ${process.platform}-${process.arch} with ${libc}`
      : '';
    tried.push(`${file}: not found${none}`);
  }
  const { bun, deno } = process.versions;
  const runtime = bun ? `Bun ${bun}` : deno ? `Deno ${deno}` : `Node.js ${process.version}`;
  throw new Error(
    `inplace-exec: no ${BINARIES.find((b) => b.file === binary)?.what ?? binary} loads on ${process.platform}-${process.arch} with ${libc} (${runtime}). Tried:\n` +
      `${tried.map((line) => `  ${line}\n`).join('')}` +
      `${SHIPPED_TEXT} For anything else, or a build of your own, build from source: run \`${BUILD_COMMAND}\` in your project; it needs ${NEEDS}.`,
  );
}

module.exports = { loadBinary, runtimeLibc, elfArch, neededOf, libcOf, prebuilt };
