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
  /** @type {Record<string, number>} */
  const sockets = {};
  names.forEach((name, i) => {
    sockets[name] ??= FIRST_FD + i;
  });
  return sockets;
}

// Read, and unset, as the module loads: neither the interim process of a
// reload nor a program the server spawns is to see them. (In every
// generation: Bun's process.env is a copy of its own, so the variables it
// unsets are still in the environment an exec passes on, with this pid.)
const env = Object.fromEntries(VARIABLES.map((name) => [name, readEnv(name)]));
const passed = { sockets: activatedSockets(env, process.pid), fds: count(env.LISTEN_FDS) ?? 0 };
if (count(env.LISTEN_PID) === process.pid) {
  for (const name of VARIABLES) {
    try {
      delete process.env[name];
    } catch {}
  }
}

// The sockets systemd passed to this process that the listeners `names`
// take, once (a first generation's; a later one adopts what the one before
// handed over). Every other descriptor it passed is closed, as no listener
// can take it: Deno cannot close a descriptor it did not open, so there
// they stay open.
function takeActivated(names) {
  const { sockets, fds } = passed;
  passed.sockets = {};
  const taken = Object.fromEntries(Object.entries(sockets).filter(([name]) => names.includes(name)));
  const kept = new Set(Object.values(taken));
  for (let fd = FIRST_FD; Object.keys(sockets).length > 0 && fd < FIRST_FD + fds; fd += 1) {
    try {
      if (!kept.has(fd)) fs.closeSync(fd);
    } catch {}
  }
  return taken;
}

module.exports = { activatedSockets, takeActivated };
