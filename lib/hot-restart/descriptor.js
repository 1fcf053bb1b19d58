'use strict';
// The descriptor of a listening server or of a connection. Node.js's own
// sockets say (`_handle.fd`, its internal API and the one way it offers);
// Bun's HTTP server and Deno's sockets do not, so there the kernel's socket
// table is asked: the inode of the TCP socket with these ports, then the
// descriptor of this process that is that socket.
const fs = require('node:fs');
const net = require('node:net');

const LISTEN = '0A';
const ESTABLISHED = '01';
const hex = (port) => `:${port.toString(16).toUpperCase().padStart(4, '0')}`;

function descriptorOf(endpoint) {
  const fd = endpoint._handle?.fd;
  if (Number.isInteger(fd) && fd >= 0) return fd;
  const isSocket = endpoint instanceof net.Socket;
  const local = isSocket ? endpoint.localPort : endpoint.address()?.port;
  const remote = isSocket ? endpoint.remotePort : undefined;
  if (!Number.isInteger(local)) throw new Error('the socket has no port: it is not a TCP socket, or it is closed');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const row of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const [, localAddress, remoteAddress, state, , , , , , inode] = row.trim().split(/\s+/);
      if (!localAddress?.endsWith(hex(local))) continue;
      if (remote === undefined ? state !== LISTEN : state !== ESTABLISHED || !remoteAddress.endsWith(hex(remote))) continue;
      const link = `socket:[${inode}]`;
      for (const name of fs.readdirSync('/proc/self/fd')) {
        try {
          if (fs.readlinkSync(`/proc/self/fd/${name}`) === link) return Number(name);
        } catch {}
      }
    }
  }
  throw new Error(`no descriptor found for the socket on port ${local}`);
}

module.exports = { descriptorOf };
