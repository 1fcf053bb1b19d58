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

const canRelay = () => !process.versions.bun && !process.versions.deno;

// The child that sends back what it is sent, started early (as a reloaded
// generation loads the module), so that its start-up, about 50 to 100 ms,
// passes beside the application's; null where the runtime cannot use it.
function startRelay() {
  if (!canRelay()) return null;
  try {
    const env = { ...process.env };
    delete env.NODE_OPTIONS;
    const child = spawn(process.execPath, ['-e', RELAY], { stdio: ['ignore', 'ignore', 'ignore', 'ipc'], env });
    child.on('error', () => {});
    // Not what keeps this process alive.
    child.unref();
    child.channel?.unref?.();
    return child;
  } catch {
    return null;
  }
}

// For each descriptor, the handle to use in its place: { handle, copied },
// a copy where the round trip worked, otherwise the descriptor itself,
// wrapped, so that it is used as before; null where the runtime cannot
// (use the descriptors). `relay` is ended.
function closeOnExecHandles(fds, relay = null) {
  if (fds.length === 0 || !canRelay()) {
    relay?.disconnect?.();
    return Promise.resolve(null);
  }
  const wrapped = new Map(fds.map((fd) => [fd, new net.Socket({ fd, readable: false, writable: false })]));
  const asBefore = () => new Map(fds.map((fd) => [fd, { handle: wrapped.get(fd)._handle, copied: false }]));
  return new Promise((resolve) => {
    const copies = new Map();
    let child = relay;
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
    child ??= startRelay();
    if (!child) return finish(false);
    child.channel?.ref?.();
    child.on('error', () => finish(false));
    child.on('exit', () => finish(false));
    child.on('message', (/** @type {any} */ message, handle) => {
      if (!handle || !wrapped.has(message?.fd)) return;
      copies.set(message.fd, handle);
      if (copies.size === fds.length) finish(true);
    });
    for (const [fd, socket] of wrapped) child.send({ fd }, socket._handle, () => {});
  });
}

// Resolves once `child` has exited and been reaped: an exec before that
// would leave it a zombie of an image that never reaps it. Killed if it
// has not ended within the relay's time.
function reaped(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), RELAY_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(undefined);
    });
  });
}

module.exports = { closeOnExecHandles, startRelay, reaped };
