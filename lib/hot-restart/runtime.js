'use strict';
// What the runtime running the module can do for a reload, in one table:
// Node.js, Bun and Deno differ, and the rest of the module asks here.
const RUNTIME = process.versions.bun ? 'bun' : process.versions.deno ? 'deno' : 'node';

// Whether Node.js's listen() takes `reusePort` (SO_REUSEPORT, several
// servers on one port): 22.12+ and 23.1+. Node.js 18 and 20 ignore the
// option, and the second server on the port fails with EADDRINUSE.
function nodeHasReusePort(version) {
  const [major, minor] = version.replace(/^v/, '').split('.').map(Number);
  return major > 23 || (major === 23 && minor >= 1) || (major === 22 && minor >= 12);
}

const CAPABILITIES = {
  node: {
    // The interim process serves during the drain: it listens on copies of
    // the listening sockets and takes the connections sent to it.
    overlap: true,
    // Its IPC channel takes a raw handle, and gives back a copy of a
    // descriptor with close-on-exec set (close-on-exec.js).
    handlesOverIpc: true,
    // The compile cache (22.1+), which the interim process fills.
    compileCache: typeof (/** @type {any} */ (require('node:module')).enableCompileCache) === 'function',
    reusePort: nodeHasReusePort(process.versions.node),
    // What is set in process.env reaches the program an exec starts.
    envReachesExec: true,
  },
  // Bun's process.env is a copy of its own, which never reaches an exec.
  bun: { overlap: true, handlesOverIpc: false, compileCache: false, reusePort: true, envReachesExec: false },
  // Deno refuses a listen on a descriptor, a spawn with a listening socket
  // beside the IPC channel left connections the server accepted just then
  // unanswered, and with connections sent to the interim process under
  // load some were lost at the exec: there the interim process checks the
  // new code (the pre-flight and the settle period) and steps down, and the
  // old generation parks new connections meanwhile.
  deno: { overlap: false, handlesOverIpc: false, compileCache: false, reusePort: true, envReachesExec: true },
};

module.exports = { RUNTIME, capabilities: CAPABILITIES[RUNTIME], nodeHasReusePort };
