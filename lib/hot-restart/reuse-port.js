'use strict';
// Whether listen() takes `reusePort` (SO_REUSEPORT, several servers on one
// port): Node.js 22.12+ and 23.1+, Bun and Deno. Node.js 18 and 20 ignore
// the option, and the second server on the port fails with EADDRINUSE.
function nodeHasReusePort(version) {
  const [major, minor] = version.replace(/^v/, '').split('.').map(Number);
  return major > 23 || (major === 23 && minor >= 1) || (major === 22 && minor >= 12);
}

const hasReusePort = Boolean(process.versions.bun || process.versions.deno) || nodeHasReusePort(process.versions.node);

module.exports = { hasReusePort, nodeHasReusePort };
