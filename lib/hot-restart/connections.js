'use strict';
// One listener's connections: served while the generation serves; from the
// start of a drain, new ones sent unread to the interim process or, without
// one, parked unread for the next generation (the server accepts them
// paused, so not one byte is read), while open ones finish. An HTTP server's responses from then on say `Connection: close`,
// and the connections still idle at the idle bound are closed; a bare net
// server's connections are the application's to end, within the drain's
// time. Everything passes through the server's own emit, so the server's
// listeners, whenever they were added, see only the connections it serves.
const http = require('node:http');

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
    this.parked = [];
    // Takes a new connection elsewhere (the interim process) during a
    // drain: true when it did; otherwise the connection is parked.
    this.divert = null;
    this.parking = false;
    this.closing = false;
    this.emptied = null;
    const emit = server.emit;
    this.emit = emit;
    const self = this;
    server.emit = function (event, ...args) {
      if (event === 'connection') {
        if (self.parking) return self.park(args[0]);
        self.track(args[0]);
      } else if (event === 'request') {
        self.respond(args[1]);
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

  respond(res) {
    if (!res || typeof res.setHeader !== 'function') return;
    if (this.closing && !res.headersSent) res.setHeader('Connection', 'close');
    this.responses.add(res);
    const done = () => this.responses.delete(res);
    res.once('finish', done);
    res.once('close', done);
  }

  park(socket) {
    if (this.divert?.(socket)) return true;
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
  drain({ parkNew }) {
    this.closing = true;
    if (parkNew) {
      this.parking = true;
      this.server.pauseOnConnect = true;
    }
    for (const res of this.responses) if (!res.headersSent) res.setHeader('Connection', 'close');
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

  closeIdle() {
    this.server.closeIdleConnections?.();
  }

  destroyOpen() {
    for (const socket of this.open) socket.destroy();
  }

  // Resolves once no connection this generation served is open.
  drained() {
    if (this.open.size === 0) return Promise.resolve();
    return /** @type {Promise<void>} */ (
      new Promise((resolve) => {
        this.emptied = () => {
          this.emptied = null;
          resolve();
        };
      })
    );
  }

  // Parked connections that are still there, for the hand-over.
  stillParked() {
    return this.parked.filter((socket) => !socket.destroyed);
  }

  // Back to serving, parked connections first (a failed exec).
  resume() {
    this.divert = null;
    this.closing = false;
    this.parking = false;
    this.server.pauseOnConnect = false;
    for (const socket of this.parked.splice(0)) {
      if (socket.destroyed) continue;
      this.track(socket);
      this.emit.call(this.server, 'connection', socket);
      socket.resume();
    }
  }

  // A connection the previous generation parked: as if just accepted.
  adopt(socket) {
    this.server.emit('connection', socket);
  }
}

module.exports = { Connections };
