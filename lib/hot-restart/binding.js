'use strict';
// The hot-restart module's own native binding, inplace_hot_restart.node:
// closeOnExec(fd) and reap(pid), which the main entry must not export.
// Loaded as the addon is, by load-binary.js: build/ first when it is for
// this architecture and C library, else the prebuilt binary beside the
// addon's, else an Error naming what it tried.
const { HOT_RESTART_BINARY } = require('../../binaries.js');
const { loadBinary } = require('../../load-binary.js');

/** @type {{ closeOnExec(fd: number): void, reap(pid: number): { code: number | null, signal: string | null } | null }} */
const binding = loadBinary({ binary: HOT_RESTART_BINARY });
module.exports = binding;
