'use strict';
// The hot-restart module's own native binding, inplace_hot_restart.node:
// closeOnExec(fd), reap(pid) and descriptor passing (pair.js), which the
// main entry must not export.
// Loaded as the addon is, by load-binary.js: build/ first when it is for
// this architecture and C library, else the prebuilt binary beside the
// addon's, else an Error naming what it tried.
const { HOT_RESTART_BINARY } = require('../../binaries.js');
const { loadBinary } = require('../../load-binary.js');

// Loaded at its first use, not as the module loads: a process that only
// requires the module (Deno with --allow-ffi alone, a CLI) pays nothing.
/** @type {{ closeOnExec(fd: number): void, reap(pid: number): { code: number | null, signal: string | null } | null, socketPair(): number[], sendDescriptors(socket: number, fds: number[]): void, receiveDescriptors(socket: number): number[] } | null} */
let binding = null;
const loaded = () => (binding ??= loadBinary({ binary: HOT_RESTART_BINARY }));

module.exports = {
  closeOnExec: (/** @type {number} */ fd) => loaded().closeOnExec(fd),
  reap: (/** @type {number} */ pid) => loaded().reap(pid),
  socketPair: () => loaded().socketPair(),
  sendDescriptors: (/** @type {number} */ socket, /** @type {number[]} */ fds) => loaded().sendDescriptors(socket, fds),
  receiveDescriptors: (/** @type {number} */ socket) => loaded().receiveDescriptors(socket),
};
