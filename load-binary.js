'use strict';
// The careful way to the native addon, for when index.js's quick one does not
// serve (a source build in build/, a system with musl, a failure): a build/
// only when it is for this architecture, the prebuilt binary only on glibc,
// and an Error naming each file it tried and why it failed.
const fs = require('node:fs');
const path = require('node:path');

const ELF_MACHINES = { x64: 62, arm64: 183 };
const MUSL_LOADERS = { x64: '/lib/ld-musl-x86_64.so.1', arm64: '/lib/ld-musl-aarch64.so.1' };
const PT_INTERP = 3;

function readHead(file, length) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const buffer = Buffer.alloc(length);
    return buffer.subarray(0, fs.readSync(fd, buffer, 0, length, 0));
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function isElf64(head) {
  return head !== null && head.length >= 64 && head.readUInt32BE(0) === 0x7f454c46 && head[4] === 2 && head[5] === 1;
}

// The architecture an ELF file is for, or null when it is not one we know.
function elfArch(file) {
  const head = readHead(file, 64);
  if (!isElf64(head)) return null;
  const machine = head.readUInt16LE(18);
  return Object.keys(ELF_MACHINES).find((arch) => ELF_MACHINES[arch] === machine) ?? null;
}

// The ELF interpreter (dynamic loader) a program asks for, or null.
function interpreterOf(file) {
  const head = readHead(file, 4096);
  if (!isElf64(head)) return null;
  const [offset, size, count] = [Number(head.readBigUInt64LE(32)), head.readUInt16LE(54), head.readUInt16LE(56)];
  for (let i = 0; i < count && offset + (i + 1) * size <= head.length; i++) {
    const entry = offset + i * size;
    if (head.readUInt32LE(entry) !== PT_INTERP) continue;
    const start = Number(head.readBigUInt64LE(entry + 8));
    const end = start + Number(head.readBigUInt64LE(entry + 32));
    return end <= head.length ? head.toString('latin1', start, end).replace(/\0+$/, '') : null;
  }
  return null;
}

// Whether this Node.js runs on musl, told by its interpreter. Only a system
// with the musl loader in its usual place is asked, as in index.js
// (process.report would cost milliseconds).
function onMusl() {
  const loader = MUSL_LOADERS[process.arch];
  if (loader === undefined || !fs.existsSync(loader)) return false;
  return /\bld-musl-/.test(interpreterOf(process.execPath) ?? '');
}

function cLibrary(musl) {
  const glibc = process.report?.getReport?.().header?.glibcVersionRuntime;
  return glibc && !musl ? `glibc ${glibc}` : musl ? 'musl' : 'no glibc';
}

const built = path.join(__dirname, 'build', 'inplace_exec.node');
const prebuilt = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'inplace_exec.node');
// `musl` is asked of the system unless a test says.
function loadBinary({ musl = onMusl() } = {}) {
  const tried = [];
  if (fs.existsSync(built)) {
    const arch = elfArch(built);
    if (arch === process.arch) {
      try {
        return require(built);
      } catch (e) {
        tried.push(`${built}: ${e.message}`);
      }
    } else {
      tried.push(`${built}: made for ${arch ?? 'an unknown architecture'}, not ${process.arch}`);
    }
  } else {
    tried.push(`${built}: not found`);
  }
  if (!fs.existsSync(prebuilt)) {
    tried.push(`${prebuilt}: not found (binaries are shipped for linux-x64 and linux-arm64)`);
  } else if (musl) {
    tried.push(`${prebuilt}: made for glibc, and this Node.js uses musl`);
  } else {
    try {
      return require(prebuilt);
    } catch (e) {
      tried.push(`${prebuilt}: ${e.message}`);
    }
  }
  const { BUILD_COMMAND, NEEDS } = require('./scripts/build.js');
  throw new Error(
    `inplace-exec: no native addon loads on ${process.platform}-${process.arch} with ${cLibrary(musl)} ` +
      `(Node.js ${process.version}). Tried:\n${tried.map((line) => `  ${line}\n`).join('')}` +
      `Build it from source: run \`${BUILD_COMMAND}\` in your project; it needs ${NEEDS}.`,
  );
}

module.exports = { loadBinary, elfArch, interpreterOf, onMusl };
