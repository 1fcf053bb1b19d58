'use strict';
// Long connections carried to the process that serves next: a WebSocket,
// an event stream, a raw TCP stream. During a reload's drain the
// application hands each over (hot.carry(socket, state, head), in
// onDrain): it is paused at once, the drain no longer waits for it, and it
// goes with a small JSON state and the bytes read and not yet consumed to
// the interim process, which runs the new code already, over the IPC
// channel (courier.js), and from there, at its step-down, on to the new
// generation over the same channel, which crossed the exec; where no
// interim process takes it, its descriptor crosses the exec, and the next
// generation wraps it again before it says it is ready. Each receiver
// gives it to its onCarried(socket, state, listener). The kernel holds
// what the client sends meanwhile: the connection is silent only while it
// is on its way, never closed.
const net = require('node:net');
const { hotRestartError } = require('./errors.js');

const refuse = (why) => hotRestartError('ERR_HOT_RESTART_CARRY', [why]);
// node:http2's servers (neither class is exported): a socket of theirs
// carries a session whose streams and state live in this process.
const HTTP2_SERVERS = new Set(['Http2Server', 'Http2SecureServer']);

// The state as JSON, or why it cannot be: it must come back as it went.
function stateText(state) {
  const problem = (value) =>
    typeof value === 'function'
      ? 'a function'
      : typeof value === 'symbol'
        ? 'a symbol'
        : typeof value === 'bigint'
          ? 'a BigInt'
          : null;
  const seen = new Set();
  const walk = (value, where) => {
    const kind = problem(value);
    if (kind) throw refuse(`the state cannot cross the exec: ${where} is ${kind}`);
    if (value === null || typeof value !== 'object') return;
    if (seen.has(value)) throw refuse(`the state cannot cross the exec: ${where} refers back to itself`);
    seen.add(value);
    for (const [key, inner] of Object.entries(value)) walk(inner, `${where}.${key}`);
    seen.delete(value);
  };
  walk(state, 'state');
  return JSON.stringify(state ?? null);
}

class Carried {
  constructor() {
    /** @type {Map<any, { listener: string, state: string, head: Buffer }>} */
    this.sockets = new Map();
    // Every socket carried, here still or sent on.
    this.taken = new WeakSet();
  }

  // Takes `socket` of one of `listeners` for the process that serves next:
  // `sendOn(listener, socket, { state, head }, fallBack)` sends it there
  // now, or says false, and it waits for the exec. Throws with
  // ERR_HOT_RESTART_CARRY, and changes nothing, when it cannot.
  /**
   * @param {any[]} listeners
   * @param {any} socket
   * @param {unknown} state
   * @param {Buffer} [head]
   * @param {(listener: string, socket: any, entry: { state: string, head: Buffer }, fallBack: () => void) => boolean} [sendOn]
   */
  carry(listeners, socket, state, head, sendOn = () => false) {
    if (!(socket instanceof net.Socket)) throw refuse('what is carried must be a net.Socket (a WebSocket: its socket)');
    if (socket.destroyed || !socket.readable || !socket.writable) throw refuse('the socket is closed');
    if (this.taken.has(socket)) throw refuse('the socket is carried already');
    if (/** @type {any} */ (socket).encrypted)
      throw refuse("a TLS socket's session cannot cross the exec: it is drained as before");
    if (head !== undefined && !Buffer.isBuffer(head))
      throw refuse('head must be a Buffer of the bytes read and not consumed');
    const listener = listeners.find(({ connections }) => connections.open.has(socket));
    if (!listener) throw refuse('the socket is no connection of a listener of this server');
    if (HTTP2_SERVERS.has(listener.server?.constructor?.name))
      throw refuse("an HTTP/2 session's state stays in this process: it is drained as before");
    const text = stateText(state);
    socket.pause();
    // What the socket had read that no one consumed goes with it.
    const unread = [];
    for (let chunk; (chunk = socket.read()) !== null; )
      unread.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk));
    // A paused socket reads on up to its high-water mark, and what it read
    // here would be lost: it reads no more (Node.js's handle).
    const handle = /** @type {any} */ (socket)._handle;
    if (handle?.reading && typeof handle.readStop === 'function') {
      handle.reading = false;
      handle.readStop();
    }
    const entry = { listener: listener.name, state: text, head: Buffer.concat([head ?? Buffer.alloc(0), ...unread]) };
    listener.connections.release(socket);
    this.taken.add(socket);
    if (!sendOn(listener.name, socket, entry, () => this.sockets.set(socket, entry))) this.sockets.set(socket, entry);
  }

  // Back to this generation, when its exec failed: as the next one would
  // have got them.
  giveBack(deliverTo) {
    const back = [...this.sockets].map(([socket, { listener, state, head }]) => ({ socket, listener, state, head }));
    this.sockets.clear();
    return deliverTo(back);
  }
}

// Hands each carried connection to `onCarried`, tracked by its listener's
// connections (`track`), or, without one, closes them, said once in a
// process (they come all at once across an exec, one by one over a channel).
let saidClosed = false;
function deliver(carried, { onCarried, log, track }) {
  if (carried.length > 0 && !onCarried) {
    for (const { socket } of carried) socket.destroy();
    if (!saidClosed) log('carried-closed', { connections: carried.length, reason: 'no onCarried option takes them' });
    saidClosed = true;
    return 0;
  }
  for (const { socket, listener, state, head } of carried) {
    track(listener, socket);
    if (head.length > 0) socket.unshift(head);
    try {
      onCarried(socket, JSON.parse(state), listener);
      // Paused as it was carried: flowing again, now that it has readers.
      if (socket.readableFlowing === false) socket.resume();
    } catch (error) {
      log('hook-failed', {
        hook: 'onCarried',
        error: String(/** @type {any} */ (error)?.stack ?? error).split('\n')[0],
      });
      socket.destroy();
    }
  }
  return carried.length;
}

module.exports = { Carried, deliver, stateText };
