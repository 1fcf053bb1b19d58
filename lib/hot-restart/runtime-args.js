'use strict';
// What comes between the runtime and the script when a process starts
// itself again: Node.js's and Bun's flags, or for Deno `run` and the
// permissions this process has, which nothing else would pass on. (On Deno
// only -A may read /proc/net/tcp, which descriptor.js needs.)
const DENO_PERMISSIONS = ['read', 'write', 'net', 'env', 'run', 'ffi', 'sys'];

function runtimeArgs() {
  if (!process.versions.deno) return process.execArgv;
  const granted = DENO_PERMISSIONS.filter((name) => globalThis.Deno.permissions.querySync({ name }).state === 'granted');
  return ['run', ...(granted.length === DENO_PERMISSIONS.length ? ['-A'] : granted.map((name) => `--allow-${name}`))];
}

// The argument vector of this process started again: same runtime, flags,
// script and arguments.
const sameArgv = () => [process.argv0, ...runtimeArgs(), ...process.argv.slice(1)];

module.exports = { runtimeArgs, sameArgv };
