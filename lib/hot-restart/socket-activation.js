'use strict';
// Listening sockets that systemd holds and passes in (a .socket unit):
// LISTEN_PID is this process, LISTEN_FDS how many descriptors from 3 on,
// LISTEN_FDNAMES their names, colon-separated (FileDescriptorName=). A first
// generation listens on the one named as its listener instead of its listen
// options. As the sockets stay in systemd, a server that dies and is started
// again (a SIGHUP in the moment before the module is loaded) finds its port
// open and its queue of connections kept, with nothing refused meanwhile.
const fs = require('node:fs');
const { readEnv } = require('./environment.js');

const FIRST_FD = 3;
const VARIABLES = ['LISTEN_PID', 'LISTEN_FDS', 'LISTEN_FDNAMES'];
const count = (text) => (/^\d+$/.test(text ?? '') ? Number(text) : null);

// { name: fd } of what the environment passes to process `pid`: the first
// descriptor of each name. Nothing when the variables are for another
// process (one that the server spawned, which inherited them) or do not
// agree with each other; without LISTEN_FDNAMES every descriptor is
// "unknown", as systemd names it.
function activatedSockets(env, pid) {
  const fds = count(env.LISTEN_FDS);
  if (count(env.LISTEN_PID) !== pid || !fds) return {};
  const names = env.LISTEN_FDNAMES === undefined ? Array(fds).fill('unknown') : env.LISTEN_FDNAMES.split(':');
  if (names.length !== fds) return {};
  const sockets = {};
  names.forEach((name, i) => (sockets[name] ??= FIRST_FD + i));
  return sockets;
}

// This process's sockets from systemd, taken once: the variables are
// unset, so that neither the interim process of a reload nor a program the
// server spawns sees them, and a descriptor passed under a name already
// taken is closed, as no listener can take it. (A name that no listener
// takes is closed with what a hand-over leaves over.)
function takeActivated() {
  const env = Object.fromEntries(VARIABLES.map((name) => [name, readEnv(name)]));
  const sockets = activatedSockets(env, process.pid);
  const fds = Object.keys(sockets).length > 0 ? Number(env.LISTEN_FDS) : 0;
  const kept = new Set(Object.values(sockets));
  for (let fd = FIRST_FD; fd < FIRST_FD + fds; fd += 1) if (!kept.has(fd)) fs.closeSync(fd);
  for (const name of VARIABLES) {
    try {
      delete process.env[name];
    } catch {}
  }
  return sockets;
}

module.exports = { activatedSockets, takeActivated };
