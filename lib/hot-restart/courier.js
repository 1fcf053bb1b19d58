'use strict';
// Sockets sent to the process that serves next, acknowledged by a `got`:
// the old generation's to its interim process, and the interim process's
// back to the new generation at its step-down (or to the old one that
// dismissed it). Where the two hold a descriptor pair (pair.js), those
// sent in one turn go in one message over it, up to 253 at once, and a
// `bundle` on the IPC channel says what each is; elsewhere, or should the
// pair refuse them, each is a `connection` or `carried` message with its
// handle, which Node.js sends one per round trip: a thousand WebSockets
// waited 100 to 200 ms for theirs. The sender keeps its descriptor until
// the receiver says it has its own (a send's callback comes too early on
// Deno), then closes it; a send that fails, or is never acknowledged (the
// receiver died just now), gives the socket to its fall-back, so that none
// is lost between the two.
const net = require('node:net');
const { message } = require('./messages.js');
const { MAX_IN_ONE, closeFd } = require('./pair.js');

// How long a send may still be under way once the channel is closed.
const SEND_BOUND_MS = 1000;

const fdOf = (socket) => {
  const fd = socket._handle?.fd;
  return Number.isInteger(fd) && fd >= 0 ? fd : null;
};

class Courier {
  // `channel`: what sends (a ChildProcess, or this process toward its
  // parent); `pair`: this side's end of the pair (a PairEnd), or null.
  constructor(channel, pair = null) {
    this.channel = channel;
    this.pair = pair;
    // Each socket on its way, by id, with what takes it back should it not arrive.
    this.sending = new Map();
    this.lastId = 0;
    // Ids waiting for this turn's message over the pair.
    this.queued = [];
    // How many arrived, by kind.
    this.delivered = { connection: 0, carried: 0 };
  }

  // Sends `socket` of listener `name`, as a connection, or as carried with
  // the application's `{ state, head }`: false when the channel is closed.
  forward(name, socket, fallBack, carried = null) {
    if (!this.channel.connected) return false;
    const id = (this.lastId += 1);
    this.sending.set(id, { socket, fallBack, name, carried, kind: carried ? 'carried' : 'connection' });
    if (this.pair !== null && fdOf(socket) !== null) {
      if (this.queued.push(id) === 1) queueMicrotask(() => this.flush());
      return true;
    }
    if (this.sendOne(id)) return true;
    this.sending.delete(id);
    return false;
  }

  // One socket as the handle of its own message.
  sendOne(id) {
    const { socket, name, carried } = this.sending.get(id);
    const failed = (error) => {
      if (error) this.taken(id, true);
    };
    try {
      const sent = carried
        ? message('carried', { listener: name, id, state: carried.state, head: carried.head.toString('base64') })
        : message('connection', { listener: name, id });
      this.channel.send(sent, socket, { keepOpen: true }, failed);
      return true;
    } catch {
      return false;
    }
  }

  // This turn's sockets over the pair, as many to a message as it takes;
  // those it refuses (its buffer full, too many descriptors in flight) as
  // handles one by one.
  flush() {
    const ids = this.queued.filter((id) => this.sending.has(id));
    this.queued = [];
    for (let at = 0; at < ids.length; at += MAX_IN_ONE) {
      const group = ids.slice(at, at + MAX_IN_ONE);
      const entries = group.map((id) => ({ id, ...this.sending.get(id) }));
      if (!this.channel.connected || !this.pair.send(entries.map(({ socket }) => fdOf(socket)))) {
        for (const id of group) if (!this.channel.connected || !this.sendOne(id)) this.taken(id, true);
        continue;
      }
      const connections = entries.map(({ id, name, carried }) => ({
        id,
        listener: name,
        ...(carried && { state: carried.state, head: carried.head.toString('base64') }),
      }));
      const failed = (error) => {
        if (error) for (const id of group) this.taken(id, true);
      };
      try {
        this.channel.send(message('bundle', { connections }), failed);
      } catch {
        for (const id of group) this.taken(id, true);
      }
    }
  }

  // The end of connection `id`'s journey: received there (its copy here
  // closed), or given back.
  taken(id, back) {
    const entry = this.sending.get(id);
    if (!entry) return;
    this.sending.delete(id);
    if (back) return entry.fallBack(entry.socket);
    entry.socket.destroy();
    this.delivered[entry.kind] += 1;
  }

  // What the receiver said of `ids`: taken, or not (given back here).
  said({ ids, back }) {
    for (const id of ids) this.taken(id, back === true);
  }

  // Resolves once every connection sent is out of this process. One still
  // queued a moment after the channel closed (a send it never took), or
  // after some seconds of a receiver that takes none, is taken back.
  async sent() {
    for (
      let waited = 0;
      this.sending.size > 0 && waited < (this.channel.connected ? 5 * SEND_BOUND_MS : SEND_BOUND_MS);
      waited += 5
    ) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    for (const id of [...this.sending.keys()]) this.taken(id, true);
  }
}

// The receiving end's handlers: `connection` messages' sockets to
// `adopt(listener, socket)`, `carried` ones' to `take({ socket, listener,
// state, head })`, and a `bundle`'s, from `pair`, to either; each
// acknowledged once taken. A `bundle` whose descriptors did not come
// (this process has no room for them) is given back at once.
function receiving(channel, pair, { adopt, take }) {
  const answer = (ids, back = false) => {
    if (channel.connected) channel.send(message('got', { ids, back }), () => {});
  };
  const takeCarried = (socket, { listener, state, head }) =>
    take({ socket, listener, state, head: Buffer.from(head, 'base64') });
  return {
    connection: (/** @type {any} */ received, socket) => {
      answer([received.id]);
      adopt(received.listener, socket);
    },
    carried: (/** @type {any} */ received, socket) => {
      answer([received.id]);
      takeCarried(socket, received);
    },
    bundle: (/** @type {any} */ { connections }) => {
      const ids = connections.map(({ id }) => id);
      const fds = pair?.receive(connections.length) ?? null;
      if (fds === null) return answer(ids, true);
      answer(ids);
      connections.forEach((connection, i) => {
        let socket;
        try {
          socket = new net.Socket({ fd: fds[i], readable: true, writable: true });
        } catch {
          // No socket after all (the sender names only sockets): not this process's to keep.
          closeFd(fds[i]);
          return;
        }
        if (connection.state === undefined) adopt(connection.listener, socket);
        else takeCarried(socket, connection);
      });
    },
  };
}

module.exports = { Courier, receiving };
