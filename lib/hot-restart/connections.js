'use strict';
// One listener's connections: served while the generation serves; from the
// start of a drain, new ones sent unread to the interim process or, without
// one, parked unread for the next generation (the server accepts them
// paused, so not one byte is read), while open ones finish. In a reload's
// drain (`hold`), an HTTP/1.1 server's keep-alive connections go on too,
// each as soon as it is between two requests (idle, or as its response in
// flight ends): sent where new ones go, or held for the exec. Otherwise (a
// stop, a TLS server, a runtime whose HTTP server does not give its
// sockets up) its responses from then on say `Connection: close`, and the
// connections still idle at the idle bound are closed. In a reload either
// goes a few at a time (`spreadMs`, close-pace.js). A bare net server's connections are the
// application's to end (or carry), within the drain's time. Everything
// passes through the server's own emit, so the server's listeners,
// whenever they were added, see only the connections it serves.
const http = require('node:http');
const tls = require('node:tls');
const { ClosePace } = require('./close-pace.js');

// Node.js's list of an HTTP server's connections, by their parsers: idle()
// are those whose parser has read a whole request and begun no other.
const LIST = 'http.server.connections';
const listOf = (server) => {
  const key = Object.getOwnPropertySymbols(server).find((symbol) => symbol.description === LIST);
  return key && typeof server[key]?.idle === 'function' ? server[key] : null;
};

class Connections {
  /**
   * `onPark(count)` is told of each connection parked.
   * @param {any} server
   * @param {(count: number) => void} [onPark]
   */
  constructor(server, onPark = () => {}) {
    this.server = server;
    this.onPark = onPark;
    this.open = new Set();
    this.responses = new Set();
    // Responses not yet finished, by socket (a pipelined request's too).
    this.inFlight = new Map();
    this.parked = [];
    // Keep-alive connections held for the exec, paused between requests.
    this.held = new Set();
    this.holding = false;
    // Sends a connection elsewhere during a drain (to the interim process,
    // or from it back to the new generation), `fallBack` taking it should
    // it not arrive: true when it went; otherwise it is parked or held here.
    this.divert = null;
    this.parking = false;
    this.closing = false;
    // Spreads the `Connection: close` answers out, in a reload (close-pace.js).
    /** @type {InstanceType<typeof ClosePace> | null} */
    this.pace = null;
    this.emptied = null;
    const emit = server.emit;
    this.emit = emit;
    const self = this;
    server.emit = function (event, ...args) {
      if (event === 'connection') {
        if (self.parking) return self.park(args[0]);
        self.track(args[0]);
      } else if (event === 'request') {
        self.respond(args[0], args[1]);
      }
      return emit.call(this, event, ...args);
    };
  }

  track(socket) {
    this.open.add(socket);
    socket.once('close', () => {
      this.open.delete(socket);
      if (this.open.size === 0) this.emptied?.();
    });
  }

  // No longer this generation's to wait for: carried to the next one.
  release(socket) {
    this.open.delete(socket);
    if (this.open.size === 0) this.emptied?.();
  }

  respond(req, res) {
    if (!res || typeof res.setHeader !== 'function') return;
    const socket = req?.socket;
    // Held already, yet its parser had more: it is served here after all, and ends with this answer.
    if (this.held.has(socket)) this.unhold(socket);
    if (this.closing && !this.holding && !res.headersSent) this.close(res);
    this.responses.add(res);
    if (socket) this.inFlight.set(socket, (this.inFlight.get(socket) ?? 0) + 1);
    let ended = false;
    const done = () => {
      if (ended) return;
      ended = true;
      this.responses.delete(res);
      if (!socket) return;
      const left = this.inFlight.get(socket) - 1;
      if (left > 0) return this.inFlight.set(socket, left);
      this.inFlight.delete(socket);
      // After the server's own handler, which ends a `Connection: close` answer's socket.
      if (this.holding) this.hold(socket);
    };
    res.once('finish', done);
    res.once('close', done);
  }

  // Between two requests, with nothing of the next one read: no response in
  // flight, and its parser has finished a request and begun no other (or
  // it has read nothing at all). An upgraded socket has no parser.
  between(socket, idle) {
    if (socket.destroyed || !socket.writable || !socket.parser || this.inFlight.has(socket)) return false;
    return socket.bytesRead === 0 || idle.has(socket.parser);
  }

  // Takes a keep-alive connection for the next generation if it is between
  // requests: paused before it reads another, its keep-alive timeout off.
  hold(socket, idle = undefined) {
    // Paced, it serves on here until its turn.
    if (!this.open.has(socket) || this.pace?.tokens === 0) return;
    if (!this.between(socket, idle ?? new Set(listOf(this.server)?.idle() ?? []))) return;
    this.pace?.take();
    socket.pause();
    socket.setTimeout(0);
    this.release(socket);
    // To the process that serves next, now, where one does; or across the exec.
    if (!this.divert?.(socket, (back) => this.held.add(back))) this.held.add(socket);
  }

  // Every connection between two requests now, as far as the pace lets.
  holdIdle() {
    const idle = new Set(listOf(this.server)?.idle() ?? []);
    for (const socket of [...this.open]) this.hold(socket, idle);
  }

  unhold(socket) {
    this.held.delete(socket);
    this.track(socket);
  }

  park(socket) {
    if (this.divert?.(socket, (kept) => this.keep(kept))) return true;
    return this.keep(socket);
  }

  // Parks it for the next generation.
  keep(socket) {
    this.parked.push(socket);
    this.onPark(this.parked.length);
    return true;
  }

  // From now on new connections wait for the next generation (`parkNew`)
  // or are left to the closed listener, and the open ones are asked to end.
  // Asks `res` to end its connection, now, or with a later answer where the closes are paced.
  close(res) {
    if (!this.pace || this.pace.take()) res.setHeader('Connection', 'close');
  }

  // `hold`: keep-alive connections go to the next generation (a reload's
  // drain, where the runtime's sockets cross the exec); `spreadMs`, when
  // not 0, the time their move is spread over (close-pace.js). Returns how
  // many were idle, and so held at once.
  drain({ parkNew, hold = false, spreadMs = 0 }) {
    this.closing = true;
    this.holding = hold && this.isHttp() && !(this.server instanceof tls.Server) && listOf(this.server) !== null;
    if (parkNew) {
      this.parking = true;
      this.server.pauseOnConnect = true;
    }
    if (spreadMs > 0 && this.isHttp())
      this.pace = new ClosePace(this.open.size, spreadMs, () => this.holding && this.holdIdle());
    if (this.holding) {
      const before = this.open.size;
      this.holdIdle();
      return before - this.open.size;
    }
    for (const res of this.responses) if (!res.headersSent) this.close(res);
    return 0;
  }

  isHttp() {
    return this.server instanceof http.Server || typeof this.server.closeIdleConnections === 'function';
  }

  // Closes the listener but not the idle connections, which an HTTP
  // server's close() would end at once (Node.js 19+; Bun, both through the
  // native server it holds under a symbol and through its list of parsed
  // connections, another symbol's), resetting a client that was about to
  // send on one: they end with their next answer, or by the server's
  // keep-alive timeout.
  stopAccepting() {
    const { server } = this;
    const held = Object.getOwnPropertySymbols(server)
      .map((key) => server[key])
      .filter((value) => value && typeof value === 'object');
    const shields = [
      ...[server, ...held.filter((value) => typeof value.stop === 'function')].map((target) => [
        target,
        'closeIdleConnections',
        () => 0,
      ]),
      ...held.map((target) => [target, 'idle', () => []]),
    ]
      .filter(([target, name]) => typeof target[name] === 'function')
      .map(([target, name, stand]) => ({
        target,
        name,
        stand,
        own: Object.hasOwn(target, name),
        original: target[name],
      }));
    for (const { target, name, stand } of shields) target[name] = stand;
    try {
      server.close();
    } finally {
      for (const { target, name, own, original } of shields) {
        if (own) target[name] = original;
        else delete target[name];
      }
    }
  }

  // The idle connections of this generation, not those it holds.
  closeIdle() {
    const list = listOf(this.server);
    if (!list) return this.server.closeIdleConnections?.();
    for (const { socket } of list.idle()) if (this.open.has(socket) && !this.inFlight.has(socket)) socket.destroy();
  }

  destroyOpen() {
    for (const socket of this.open) socket.destroy();
  }

  // Resolves once no connection this generation served is open.
  drained() {
    if (this.open.size === 0) {
      this.donePacing();
      return Promise.resolve();
    }
    return /** @type {Promise<void>} */ (
      new Promise((resolve) => {
        this.emptied = () => {
          this.emptied = null;
          resolve();
        };
      })
    ).then(() => this.donePacing());
  }

  donePacing() {
    this.pace?.stop();
    this.pace = null;
  }

  // Parked and held connections that are still there, for the hand-over:
  // the next generation takes each as a new connection.
  stillParked() {
    return [...this.parked, ...this.held].filter((socket) => !socket.destroyed);
  }

  // Back to serving, parked connections first (a failed exec).
  resume() {
    this.divert = null;
    this.closing = false;
    this.parking = false;
    this.holding = false;
    this.donePacing();
    const held = [...this.held];
    this.held.clear();
    for (const socket of held) {
      if (socket.destroyed) continue;
      this.track(socket);
      if (this.server.keepAliveTimeout) socket.setTimeout(this.server.keepAliveTimeout);
      socket.resume();
    }
    this.server.pauseOnConnect = false;
    for (const socket of this.parked.splice(0)) {
      if (socket.destroyed) continue;
      this.track(socket);
      this.emit.call(this.server, 'connection', socket);
      socket.resume();
    }
  }

  // A connection the previous generation parked or held: as if just accepted.
  adopt(socket) {
    this.server.emit('connection', socket);
  }
}

module.exports = { Connections };
