'use strict';
// The hot-restart servers this process can see, for the reload command
// given no pid: every process under /proc whose descriptors it may read
// and that holds its own status record (status.js). In a container /proc
// shows its pid namespace only, so there that is the container's server;
// on a host it is every server of this user, or of any user as root.
const fs = require('node:fs');
const { findStatus, statusOf } = require('./status.js');

// The command line of `pid`, its arguments joined by blanks.
function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0$/, '').split('\0').join(' ');
  } catch {
    return '?';
  }
}

// [{ pid, command }], in pid order. A process that holds a status file
// that is not its own (one a parent handed on by mistake, or the interim
// process's) is no server.
function findServers() {
  const servers = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const pid = Number(name);
    if (findStatus(pid).missing || statusOf(pid).missing) continue;
    servers.push({ pid, command: commandLine(pid) });
  }
  return servers.sort((a, b) => a.pid - b.pid);
}

module.exports = { findServers };
