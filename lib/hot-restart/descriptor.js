'use strict';
// The descriptors of listening servers and of connections. Node.js's own
// sockets say (`_handle.fd`, its internal API and the one way it offers);
// Bun's HTTP server and Deno's sockets do not, so there the kernel's socket
// table is asked: the inode of the TCP socket with these ports, then the
// descriptor of this process that is that socket. The table holds every
// socket of the network namespace, closed ones waiting out TIME_WAIT too
// (tens of thousands on a busy server, seconds to read on a loaded
// machine), so it is read once for all the sockets asked for, and, where
// the caller can wait, off the event loop.
const fs = require('node:fs');
const net = require('node:net');

const TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];
const LISTEN = '0A';
const ESTABLISHED = '01';
const hex = (port) => `:${port.toString(16).toUpperCase().padStart(4, '0')}`;

// What identifies `endpoint` in the table: { fd } where the runtime says
// (or `known`, found otherwise), else the ports and the state to look for.
function wanted(endpoint, known) {
  const fd = endpoint._handle?.fd;
  if (Number.isInteger(fd) && fd >= 0) return { fd };
  if (known !== undefined) return { fd: known };
  const isSocket = endpoint instanceof net.Socket;
  const local = isSocket ? endpoint.localPort : endpoint.address()?.port;
  if (!Number.isInteger(local)) throw new Error('the socket has no port: it is not a TCP socket, or it is closed');
  return isSocket
    ? { local: hex(local), remote: hex(endpoint.remotePort), state: ESTABLISHED, port: local }
    : { local: hex(local), state: LISTEN, port: local };
}

// The inodes of the rows that match, in the tables' text.
function inodesIn(texts, wants) {
  const found = wants.map(() => /** @type {string[]} */ ([]));
  for (const text of texts) {
    for (const row of text.split('\n')) {
      // Most rows are other sockets: a cheap test before the split.
      if (!wants.some((want) => want.local && row.includes(want.local))) continue;
      const [, localAddress, remoteAddress, state, , , , , , inode] = row.trim().split(/\s+/);
      wants.forEach((want, i) => {
        if (!want.local || !localAddress?.endsWith(want.local) || state !== want.state) return;
        if (want.remote && !remoteAddress.endsWith(want.remote)) return;
        found[i].push(`socket:[${inode}]`);
      });
    }
  }
  return found;
}

// This process's descriptors by what they link to, read once.
function ownDescriptors() {
  const byLink = new Map();
  for (const name of fs.readdirSync('/proc/self/fd')) {
    try {
      byLink.set(fs.readlinkSync(`/proc/self/fd/${name}`), Number(name));
    } catch {}
  }
  return byLink;
}

function resolve(wants, texts) {
  const inodes = texts ? inodesIn(texts, wants) : [];
  const own = texts ? ownDescriptors() : new Map();
  return wants.map((want, i) => {
    if (want.fd !== undefined) return want.fd;
    const fd = inodes[i].map((link) => own.get(link)).find((n) => n !== undefined);
    if (fd === undefined) throw new Error(`no descriptor found for the socket on port ${want.port}`);
    return fd;
  });
}

const needTable = (wants) => wants.some((want) => want.fd === undefined);
const readTable = (table) => {
  try {
    return fs.readFileSync(table, 'utf8');
  } catch {
    return '';
  }
};

// Their descriptors, in order, at once: for the hand-over, where nothing
// may run between the lookup and the exec.
function descriptorsOf(endpoints) {
  const wants = endpoints.map((endpoint) => wanted(endpoint));
  return resolve(wants, needTable(wants) ? TABLES.map(readTable) : null);
}

// The same, reading the table off the event loop, for those of `known`
// (by index) that are undefined.
async function descriptorsOfLater(endpoints, known = []) {
  const wants = endpoints.map((endpoint, i) => wanted(endpoint, known[i]));
  const texts = needTable(wants)
    ? await Promise.all(TABLES.map((table) => fs.promises.readFile(table, 'utf8').catch(() => '')))
    : null;
  return resolve(wants, texts);
}

// The socket descriptors of this process, to tell the one a listen adds
// (`addedSocket`) without the table: the one new socket, or undefined
// when it is not one (another opened meanwhile). Null where /proc may not
// be read (Deno without the permission).
function socketsNow() {
  try {
    const sockets = new Set();
    for (const [link, fd] of ownDescriptors()) if (link.startsWith('socket:')) sockets.add(`${fd} ${link}`);
    return sockets;
  } catch {
    return null;
  }
}

function addedSocket(before) {
  const added = [...(socketsNow() ?? [])].filter((entry) => !before.has(entry));
  return added.length === 1 ? Number(added[0].split(' ')[0]) : undefined;
}

module.exports = { descriptorsOf, descriptorsOfLater, socketsNow, addedSocket, inodesIn };
