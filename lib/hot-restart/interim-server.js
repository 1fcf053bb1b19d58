'use strict';
// start() in the interim process, from the inside (interim-process.js is
// the old generation's handle on it): the new code serves here
// while the old generation drains and execs and the new one starts up. It
// listens on its copies of the listening sockets (Deno refuses a listen on
// a descriptor: there it serves only what the old generation sends), takes
// each connection the old generation sends it (unread, keep-alive, or
// carried by the application), and steps down when told (over the channel,
// by the new generation, to which it crossed the exec, or by the old one
// when the reload is refused; by a signal where the channel did not cross)
// or when the server's process is gone: it stops accepting, hands its
// keep-alive and carried connections back where it was told over the
// channel, finishes the rest, runs onClose, and exits. It never reloads,
// and its pid is not the server's.
const { Connections } = require('./connections.js');
const { Carried, deliver } = require('./carry.js');
const { closeOnExecAll } = require('./close-on-exec.js');
const { Courier, receiving } = require('./courier.js');
const { PairEnd } = require('./pair.js');
const { hotRestartError } = require('./errors.js');
const { drainListeners } = require('./drain.js');
const { flushed } = require('./flushed.js');
const { readEnv } = require('./environment.js');
const { INTERIM_VARIABLE, STEP_DOWN_SIGNAL, message, receive } = require('./messages.js');
const { describe } = require('./options.js');
const { startTime } = require('./process-start.js');

// How often it looks whether the server is still there once the channel is closed.
const WATCH_MS = 500;

// What this process is told, if it is an interim process; taken out of
// its environment, so that what it spawns does not take itself for one.
function interimInfo() {
  const text = readEnv(INTERIM_VARIABLE);
  if (text === undefined) return null;
  delete process.env[INTERIM_VARIABLE];
  return JSON.parse(text);
}

const send = (sent) => {
  if (process.connected) process.send(sent, () => {});
};

// What the new code's healthy() says, bounded by healthyTimeoutMs: { ok }
// or { ok: false, reason } naming a throw, a hang or an answer that is no
// boolean. Without healthy(), serving is healthy.
async function healthOf({ healthy, healthyTimeoutMs }) {
  if (!healthy) return { ok: true, reason: null };
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(LATE), healthyTimeoutMs)));
  try {
    const said = await Promise.race([Promise.resolve().then(() => healthy()), late]);
    if (said === LATE) return { ok: false, reason: `healthy() did not answer within ${healthyTimeoutMs} ms` };
    if (typeof said !== 'boolean')
      return { ok: false, reason: `healthy() returned ${describe(said)}, not true or false` };
    return said ? { ok: true, reason: null } : { ok: false, reason: 'healthy() returned false' };
  } catch (error) {
    return {
      ok: false,
      reason: `healthy() threw: ${String(/** @type {any} */ (error)?.stack ?? error).split('\n')[0]}`,
    };
  } finally {
    clearTimeout(timer);
  }
}
const LATE = Symbol('late');

class InterimServer {
  constructor(options, info, log) {
    this.options = options;
    this.info = info;
    this.number = info.generation;
    this.state = 'starting';
    /** @type {Promise<void> | null} */
    this.stopping = null;
    // Its events are named apart from the generations': interim-serving, ...
    this.log = (event, fields = {}) =>
      log(`interim-${event}`, { generation: this.number, pid: process.pid, ...fields });
    this.listeners = options.listeners.map((listener) => ({
      ...listener,
      connections: new Connections(listener.server),
    }));
    this.byName = new Map(this.listeners.map((listener) => [listener.name, listener]));
    // A write on the channel after the old generation's exec closed it
    // (the acknowledgement of a socket it sent) fails here: not fatal.
    process.on('error', () => {});
    process.stderr.on?.('error', () => {});
    // Its end of the descriptor pair, kept from what it spawns.
    const pair = Number.isInteger(info.pair) ? new PairEnd(info.pair) : null;
    if (pair !== null) closeOnExecAll([info.pair]);
    const handlers = {
      'step-down': (/** @type {any} */ { reason, handBack }) =>
        this.stepDown(reason === 'stop' ? 'stop' : 'reload', handBack === true),
      got: (/** @type {any} */ said) => this.courier.said(said),
      ...receiving(process, pair, {
        adopt: (name, socket) => this.adopt(name, socket),
        take: (carried) => this.take(carried),
      }),
    };
    process.on('message', (received, handle) => receive('server', received, handle, handlers));
    // Its keep-alive connections, back to the new generation at a step-down,
    // and those the application carries.
    this.courier = new Courier(process, pair);
    this.carried = new Carried();
    this.handingBack = false;
    // Not only once the channel closes: Deno tells no child of its parent's end.
    this.watch();
    process.on(STEP_DOWN_SIGNAL, () => this.stepDown('reload'));
    for (const signal of options.stopSignals) process.on(signal, () => this.stepDown('stop'));
    send(message('started'));
    this.ready = this.listen();
  }

  async listen() {
    const forwardedOnly = [];
    await Promise.all(
      this.listeners.map(
        ({ name, server }) =>
          /** @type {Promise<void>} */ (
            new Promise((resolve) => {
              const fail = (error) => {
                forwardedOnly.push(`${name} (${error.code ?? error.message})`);
                resolve();
              };
              const fd = this.info.listeners[name];
              if (fd === undefined) return fail({ code: 'no copy of the socket' });
              server.once('error', fail);
              try {
                server.listen({ fd }, () => {
                  server.off('error', fail);
                  resolve();
                });
              } catch (error) {
                fail(error);
              }
            })
          ),
      ),
    );
    if (this.state !== 'starting') return;
    this.state = 'serving';
    this.log('serving', forwardedOnly.length ? { forwardedOnly: forwardedOnly.join(',') } : {});
    send(message('serving', { pid: process.pid, started: startTime('self') }));
    // What it compiled goes to disk now, not at its exit: the new generation
    // starts before then, and reads it (compile-cache.js; Node.js 22.10+).
    /** @type {any} */ (require('node:module')).flushCompileCache?.();
    send(message('health', await healthOf(this.options)));
  }

  // A connection the old generation sent while it drains: accepted and
  // unread, or keep-alive between two requests.
  adopt(name, socket) {
    const listener = this.byName.get(name);
    if (!listener) return socket.destroy();
    // Served even while stepping down, with `Connection: close`: it was sent before the old generation heard.
    listener.connections.adopt(socket);
    socket.resume();
  }

  // A connection the old generation's application carried, to this one's onCarried.
  take(carried) {
    const track = (name, socket) => this.byName.get(name)?.connections.track(socket);
    deliver([carried], { onCarried: this.options.onCarried, log: this.log, track });
  }

  // The application's carry(), in its drain at a step-down that hands
  // connections back: on to the new generation (over the channel). Nothing
  // else carries here: its connections end with it.
  carry(socket, state, head) {
    if (!this.handingBack) {
      throw hotRestartError('ERR_HOT_RESTART_CARRY', [
        'the interim process carries only in a step-down that hands its connections back to the new generation (Node.js): its connections end with it',
      ]);
    }
    const sendOn = (name, carried, entry, fallBack) => this.courier.forward(name, carried, fallBack, entry);
    this.carried.carry(this.listeners, socket, state, head, sendOn);
  }

  // Once the old generation has exec'd, only the server's end tells it to
  // go: the server's pid with another start time, or none (an exec keeps it).
  watch() {
    const { server } = this.info;
    const started = startTime(server);
    const timer = setInterval(() => {
      if (startTime(server) !== started || started === null) {
        clearInterval(timer);
        this.stepDown('stop');
      }
    }, WATCH_MS);
    timer.unref?.();
  }

  // `handBack`: told over the channel (by the new generation, or by the old
  // one that serves on), to which its keep-alive and carried connections go
  // back (courier.js) instead of ending with `Connection: close`.
  stepDown(reason, handBack = false) {
    this.stopping ??= (async () => {
      this.state = 'stepping-down';
      this.log('stepping-down', { reason, handBack });
      for (const { connections } of this.listeners) {
        try {
          connections.stopAccepting();
        } catch {}
      }
      const hold = handBack && process.connected;
      this.handingBack = hold && reason === 'reload';
      if (hold) {
        for (const { name, connections } of this.listeners) {
          connections.divert = (socket, fallBack) => this.courier.forward(name, socket, fallBack);
        }
      }
      // Its clients go to the new generation a few at a time: handed back, or asked to close.
      await drainListeners(this, { reason, parkNew: false, hold, pace: reason === 'reload' });
      await this.courier.sent();
      const { connection, carried } = this.courier.delivered;
      this.log('exit', { reason, ...(hold ? { handedBack: connection, carried } : {}) });
      await flushed();
      process.exit(0);
    })();
    return this.stopping;
  }
}

module.exports = { interimInfo, InterimServer };
