'use strict';
// A descriptor the generation before kept open across its exec has
// close-on-exec cleared, and nothing in Node.js sets it again: a program
// the server spawns would inherit the listening socket and hold the port
// after the server ends. The main entry has no call that sets the flag, but
// a descriptor received over an IPC channel arrives with it set: so each
// inherited socket is sent through a short-lived child process and back,
// and the inherited descriptor closed. Node.js only: Bun's and Deno's IPC
// channels take no raw handle, so there the descriptors stay as inherited.
const { spawn } = require('node:child_process');
const net = require('node:net');

// Sends back whatever it is sent, and ends with the channel.
const RELAY = "process.on('message', (message, handle) => process.send(message, handle));";
const RELAY_TIMEOUT_MS = 5000;

// For each descriptor, the handle to use in its place: { handle, copied },
// a copy where the round trip worked, otherwise the descriptor itself,
// wrapped, so that it is used as before; null where the runtime cannot
// (use the descriptors).
function closeOnExecHandles(fds) {
  if (fds.length === 0 || process.versions.bun || process.versions.deno) return Promise.resolve(null);
  const wrapped = new Map(fds.map((fd) => [fd, new net.Socket({ fd, readable: false, writable: false })]));
  const asBefore = () => new Map(fds.map((fd) => [fd, { handle: wrapped.get(fd)._handle, copied: false }]));
  return new Promise((resolve) => {
    const copies = new Map();
    let child;
    let settled = false;
    const finish = (done) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        child?.disconnect();
      } catch {}
      if (!done) {
        for (const handle of copies.values()) handle.close();
        return resolve(asBefore());
      }
      const handles = new Map();
      for (const [fd, socket] of wrapped) {
        // The inherited descriptor goes; the copy takes its place.
        socket.destroy();
        handles.set(fd, { handle: copies.get(fd), copied: true });
      }
      resolve(handles);
    };
    const timer = setTimeout(() => finish(false), RELAY_TIMEOUT_MS);
    try {
      const env = { ...process.env };
      delete env.NODE_OPTIONS;
      child = spawn(process.execPath, ['-e', RELAY], { stdio: ['ignore', 'ignore', 'ignore', 'ipc'], env });
    } catch {
      return finish(false);
    }
    child.on('error', () => finish(false));
    child.on('message', (message, handle) => {
      if (!handle || !wrapped.has(message?.fd)) return;
      copies.set(message.fd, handle);
      if (copies.size === fds.length) finish(true);
    });
    for (const [fd, socket] of wrapped) child.send({ fd }, socket._handle, () => {});
  });
}

module.exports = { closeOnExecHandles };
