'use strict';
// Bun's official musl build, made to run on Debian's musl: it needs
// libstdc++.so.6 and libgcc_s.so.1, which Debian has only for glibc. The
// harness, made once per architecture in .matrix/musl/<arch>/, copies
// Debian's, adds to them a small library that defines for musl the few
// glibc-only names they use (musl/glibc-names.c, built with the pinned Zig),
// and points Bun and them at each other with an RPATH of $ORIGIN: no
// LD_PRELOAD or LD_LIBRARY_PATH, which would reach the programs the tests
// exec, and no file of the system changed. Test scaffolding for Bun's own
// C++ runtime: the addon needs none of it.
const fs = require('node:fs');
const path = require('node:path');
const { cache, fetchTool, makeAtomically } = require('./cache.js');
const { mustRunSync } = require('./commands.js');
const { zigEnv } = require('../../scripts/zig.js');

// What the harness and its runs need from Debian (arm64 runs under qemu-user).
const HOST_PACKAGES = ['musl:amd64', 'musl:arm64', 'patchelf', 'qemu-user-static', 'libstdc++6:arm64'];

const TARGETS = {
  x64: { triple: 'x86_64-linux-musl', gnu: 'x86_64-linux-gnu', loader: 'ld-linux-x86-64.so.2', emulated: false },
  arm64: { triple: 'aarch64-linux-musl', gnu: 'aarch64-linux-gnu', loader: 'ld-linux-aarch64.so.1', emulated: true },
};

// Bun, with what it needs beside it, in .matrix/musl/<arch>/; made aside and
// renamed, so that a harness left half-made is never used.
function harness(arch) {
  const target = TARGETS[arch];
  const dir = path.join(cache, 'musl', arch);
  const bun = path.join(dir, 'bun');
  if (fs.existsSync(bun)) return bun;
  const zig = zigEnv();
  const env = { ...process.env, ...zig };
  const source = fetchTool(`bun-musl-${arch}`);
  makeAtomically(dir, (partial) => {
    const zigCc = (out, src) =>
      mustRunSync(
        `zig cc ${path.basename(out)}`,
        zig.INPLACE_ZIG,
        ['cc', '-target', target.triple, '-shared', '-O2', '-o', out, src],
        { env },
      );
    fs.copyFileSync(source, path.join(partial, 'bun'));
    for (const lib of [`/usr/lib/${target.gnu}/libstdc++.so.6`, `/lib/${target.gnu}/libgcc_s.so.1`]) {
      fs.copyFileSync(lib, path.join(partial, path.basename(lib)));
    }
    zigCc(path.join(partial, 'libglibc-names.so'), path.join(__dirname, 'musl', 'glibc-names.c'));
    // Debian's libstdc++ names glibc's loader as needed; musl's loader is libc itself.
    const empty = path.join(partial, 'empty.c');
    fs.writeFileSync(empty, 'void inplace_harness_empty(void) {}\n');
    zigCc(path.join(partial, target.loader), empty);
    fs.rmSync(empty);
    const libs = ['libstdc++.so.6', 'libgcc_s.so.1'].map((lib) => path.join(partial, lib));
    for (const lib of libs) fs.chmodSync(lib, 0o755);
    mustRunSync('patchelf --add-needed', 'patchelf', ['--add-needed', 'libglibc-names.so', ...libs]);
    mustRunSync('patchelf --set-rpath', 'patchelf', ['--set-rpath', '$ORIGIN', path.join(partial, 'bun'), ...libs]);
  });
  return bun;
}

module.exports = { TARGETS, harness, HOST_PACKAGES };
