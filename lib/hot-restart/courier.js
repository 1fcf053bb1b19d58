'use strict';
// Sockets sent over an IPC channel to the process that serves next, each
// as a `connection` message with its handle, and acknowledged by a `got`:
// the old generation's to its interim process, and the interim process's
// back to the new generation at its step-down. The sender keeps its
// descriptor until the receiver says it has its own (a send's callback
// comes too early on Deno), then closes it; a send that fails, or is
// never acknowledged (the receiver died just now), gives the socket to its
// fall-back, so that none is lost between the two.
const { message } = require('./messages.js');

// How long a send may still be under way once the channel is closed.
const SEND_BOUND_MS = 1000;

class Courier {
  // `channel`: what sends (a ChildProcess, or this process toward its parent).
  constructor(channel) {
    this.channel = channel;
    // Each socket on its way, by id, with what takes it back should it not arrive.
    this.sending = new Map();
    this.lastId = 0;
    // How many arrived, by kind.
    this.delivered = { connection: 0, carried: 0 };
  }

  // Sends `socket` of listener `name`, as a `connection`, or as `carried`
  // with the application's `{ state, head }`: false when the channel is closed.
  forward(name, socket, fallBack, carried = null) {
    if (!this.channel.connected) return false;
    const id = (this.lastId += 1);
    this.sending.set(id, { socket, fallBack, kind: carried ? 'carried' : 'connection' });
    const failed = (error) => {
      if (error) this.taken(id, true);
    };
    try {
      const sent = carried
        ? message('carried', { listener: name, id, state: carried.state, head: carried.head.toString('base64') })
        : message('connection', { listener: name, id });
      this.channel.send(sent, socket, { keepOpen: true }, failed);
    } catch {
      this.sending.delete(id);
      return false;
    }
    return true;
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

// The receiving end: `connection` messages' sockets to `adopt(listener,
// socket)`, `carried` ones' to `take({ socket, listener, state, head })`,
// each acknowledged once taken.
const receiveConnection = (channel, adopt) => (/** @type {any} */ received, socket) => {
  if (channel.connected) channel.send(message('got', { id: received.id }), () => {});
  adopt(received.listener, socket);
};
const receiveCarried = (channel, take) => (/** @type {any} */ received, socket) => {
  if (channel.connected) channel.send(message('got', { id: received.id }), () => {});
  const { listener, state, head } = received;
  take({ socket, listener, state, head: Buffer.from(head, 'base64') });
};

module.exports = { Courier, receiveConnection, receiveCarried };
