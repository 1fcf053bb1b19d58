'use strict';
// inplace-exec/hot-restart: a server that reloads its own code in place,
// with no connection lost and no client kept waiting. Each generation is
// the same process (same pid) after an execvp of itself, with the same
// runtime, flags and arguments:
//
//   const { start } = require('inplace-exec/hot-restart');
//   const app = http.createServer(handler);
//   start({ listeners: { app: { server: app, port: 8080 } } });
//
// The first generation listens as told; every later one adopts the
// listening sockets and the connections handed to it (handover.js). A
// reload (SIGHUP, `inplace-exec-reload PID`, or reload()) is an attempt of
// its own (reload.js): the new code starts in the interim process
// (interim-process.js, and interim-server.js inside it), where it must get
// to start() and then serve for the settle period, or the reload is
// refused; then this generation drains (connections.js, drain.js) while the
// interim process takes every new connection, hands over what it holds and
// execs, and the new generation, once ready, tells the interim process to
// step down. A generation's states are one table (lifecycle.js). A failed
// exec leaves it serving. SIGTERM and SIGINT drain and exit.
// First: SIGHUP taken at once where a SIGHUP would end the process.
const { releaseHangup } = require('./early-hangup.js');
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { Carried, deliver } = require('./carry.js');
const { refuseCluster } = require('./cluster.js');
const { forgetCacheEnv } = require('./compile-cache.js');
const { Connections } = require('./connections.js');
const { addedSocket, descriptorsOfLater, socketsNow } = require('./descriptor.js');
const { drainListeners } = require('./drain.js');
const { stopEarly, stopsFromStart } = require('./early-stop.js');
const { hotRestartError } = require('./errors.js');
const { flushed } = require('./flushed.js');
const { adoptInterim, inheritedStatus, takeOver, takeStatus } = require('./handover.js');
const { interimInfo, InterimServer } = require('./interim-server.js');
const { recordState, step } = require('./lifecycle.js');
const { CANCEL_SIGNAL, REQUEST_SIGNALS } = require('./messages.js');
const { readOptions } = require('./options.js');
const { Attempt } = require('./reload.js');
const { capabilities } = require('./runtime.js');
const { takeActivated } = require('./socket-activation.js');
const { writeStatus } = require('./status.js');

// What this process is: the interim process of a reload, a generation that
// an exec started (it holds the status file handed on), or neither.
const interim = interimInfo();
const inherited = interim ? null : inheritedStatus();
if (!interim) stopEarly(inherited !== null);
forgetCacheEnv();

// A reload request by signal. A generation that an exec started takes them
// from here on (SIGHUP from the module's first line, early-hangup.js):
// from the exec until then, a SIGHUP has its default action and ends the
// process (the reload command sends SIGURG, whose
// default is to ignore it, and only once the generation is ready). A
// request before start() waits for it. Any other process changes no
// signal's disposition until start().
let generation = null;
let early = null;
let listening = false;
function takeRequests() {
  if (listening) return;
  listening = true;
  for (const signal of REQUEST_SIGNALS) {
    process.on(signal, () => (generation ? generation.request(signal) : (early ??= signal)));
  }
}
if (inherited) takeRequests();
// The interim process is not the server: a signal meant for the server
// (`systemctl kill`, `pkill -f`) is not its death from here on.
if (interim) for (const signal of [...REQUEST_SIGNALS, CANCEL_SIGNAL]) process.on(signal, () => {});
releaseHangup();

// `hot-restart: EVENT key=value ...` on standard error, written at once.
function defaultLog(event, fields) {
  const text = Object.entries(fields)
    .map(([key, value]) => `${key}=${/[\s"]/.test(String(value)) ? JSON.stringify(String(value)) : value}`)
    .join(' ');
  fs.writeSync(2, `hot-restart: ${event} ${text}\n`);
}

const logOf = (options) => (options.log === undefined || options.log === true ? defaultLog : options.log || (() => {}));

class Generation {
  constructor(options) {
    this.options = options;
    const { status, carrier, handover, attempt } = takeStatus(inherited);
    this.status = status;
    this.carrier = carrier;
    this.handover = handover;
    this.number = handover ? handover.generation + 1 : 1;
    // Reloads tried so far, in this generation and those before.
    this.attempts = attempt;
    this.outcome = handover?.outcome ?? null;
    this.state = 'starting';
    /** @type {InstanceType<typeof Attempt> | null} the reload under way */
    this.current = null;
    /** @type {Promise<void> | null} */
    this.stopping = null;
    // The interim process of the reload that started this generation, until it has ended.
    /** @type {Promise<void> | null} */
    this.handedInterim = null;
    this.lastHangup = -Infinity;
    /** @type {AbortController | null} the exclusive work's, while it runs */
    this.exclusive = null;
    // Connections the application hands to the next generation (carry.js).
    this.carried = new Carried();
    // The listening sockets' descriptors: those known as they listened
    // (by index), and the lookup of all of them, once.
    /** @type {(number | undefined)[]} */
    this.knownFds = [];
    /** @type {Promise<number[]> | null} */
    this.foundListeners = null;
    const log = logOf(options);
    this.log = (event, fields = {}) => log(event, { generation: this.number, pid: process.pid, ...fields });
    this.listeners = options.listeners.map((listener) => ({
      ...listener,
      connections: new Connections(listener.server, (connections) =>
        this.log('parked', { listener: listener.name, connections }),
      ),
    }));
    this.publish();
    for (const signal of options.stopSignals) process.on(signal, () => this.stop(signal));
    // The reload command's --timeout cancels the attempt it started, while
    // that attempt still checks the new code; later it changes nothing.
    process.on(CANCEL_SIGNAL, () => this.current?.cancel());
    this.ready = this.listen();
  }

  // The one way a generation changes state: checked against the lifecycle,
  // and published to the status record with `fields`.
  transition(to, fields = {}) {
    step(this.state, to);
    this.state = to;
    this.publish(fields);
  }

  publish(fields = {}) {
    writeStatus(this.status, {
      pid: process.pid,
      generation: this.number,
      state: recordState(this.state),
      step: this.state,
      attempt: this.attempts,
      outcome: this.outcome,
      ...fields,
    });
  }

  async listen() {
    const names = this.listeners.map(({ name }) => name);
    // A first generation takes the sockets systemd passes, by listener name.
    const handed = takeOver(this.handover ?? { listeners: takeActivated(names), parked: {} }, names);
    // One after the other: where the runtime does not say a socket's
    // descriptor (Bun, Deno), a fresh listener's is the one socket its
    // listen added, which spares a read of the kernel's socket table.
    const known = [];
    for (const { name, server, listen } of this.listeners) {
      const on = handed.listenOn(name);
      const before = on === undefined && server._handle?.fd === undefined ? socketsNow() : null;
      await /** @type {Promise<void>} */ (
        new Promise((resolve, reject) => {
          const fail = (error) => reject(hotRestartError('ERR_HOT_RESTART_LISTEN', [name, error.message], error));
          server.once('error', fail);
          server.listen(on ?? listen, () => {
            server.off('error', fail);
            resolve();
          });
        })
      );
      known.push(handed.fdOf(name) ?? (before ? addedSocket(before) : undefined));
    }
    this.knownFds = known;
    this.listenerFds().catch(() => {});
    let adopted = 0;
    for (const { name, connections } of this.listeners) {
      for (const socket of handed.parked(name)) {
        connections.adopt(socket);
        adopted += 1;
      }
    }
    const carried = this.deliver(handed.carried());
    if (this.state !== 'starting') return;
    this.transition('ready');
    const ports = Object.fromEntries(
      this.listeners.map(({ name, server }) => [name, server.address()?.port ?? server.address()]),
    );
    this.log('ready', { ...ports, adopted, carried, closeOnExec: handed.closeOnExec });
    if (this.handover?.interim) {
      const takeBack = { adopt: this.takeConnection, take: this.takeCarried };
      this.handedInterim = adoptInterim(this.handover.interim, this.log, takeBack);
    }
    this.startExclusive();
    if (early) this.request(early);
  }

  // What an interim process hands this generation: a keep-alive connection
  // as if just accepted, and one the application carried, to onCarried.
  takeConnection = (name, socket) => {
    const listener = this.listeners.find((l) => l.name === name);
    if (!listener) return socket.destroy();
    listener.connections.adopt(socket);
    socket.resume();
  };

  takeCarried = (carried) => this.deliver([carried]);

  // Carried connections to the application's onCarried, tracked as this
  // generation's own: the number given.
  deliver(carried) {
    const byName = new Map(this.listeners.map((listener) => [listener.name, listener]));
    const track = (name, socket) => byName.get(name).connections.track(socket);
    return deliver(carried, { onCarried: this.options.onCarried, log: this.log, track });
  }

  // A connection the application hands to the next generation, in a reload's drain.
  carry(socket, state, head) {
    if (this.state !== 'draining' || this.stopping) {
      const when = this.stopping ? 'when the server stops' : "but in a reload's drain (onDrain, reason 'reload')";
      throw hotRestartError('ERR_HOT_RESTART_CARRY', [`nothing is carried ${when}`]);
    }
    // To the interim process at once, where it takes sockets over its channel.
    const interim = this.current?.interim;
    const sendOn =
      interim && capabilities.overlap && capabilities.handlesOverIpc
        ? (name, carried, entry, fallBack) => interim.forward(name, carried, fallBack, entry)
        : undefined;
    this.carried.carry(this.listeners, socket, state, head, sendOn);
  }

  // The application's work that must run in one process at a time (a
  // scheduler, a queue consumer): in this generation while it serves,
  // never in an interim process; its signal aborts as this generation
  // starts to drain, for a reload or a stop.
  startExclusive() {
    const { exclusive } = this.options;
    if (!exclusive || this.exclusive) return;
    const controller = new AbortController();
    this.exclusive = controller;
    Promise.resolve()
      .then(() => exclusive({ signal: controller.signal, generation: this.number }))
      .catch((error) =>
        this.log('hook-failed', { hook: 'exclusive', error: String(error?.stack ?? error).split('\n')[0] }),
      );
  }

  stopExclusive() {
    this.exclusive?.abort();
    this.exclusive = null;
  }

  // The descriptors of this generation's listening sockets, found once
  // (a failed lookup is tried again next time).
  listenerFds() {
    this.foundListeners ??= descriptorsOfLater(
      this.listeners.map(({ server }) => server),
      this.knownFds,
    ).catch((error) => {
      this.foundListeners = null;
      throw error;
    });
    return this.foundListeners;
  }

  // A reload request: a signal, or reload(). One that comes while a reload
  // is under way joins it.
  request(source) {
    if (source === 'SIGHUP') this.lastHangup = Date.now();
    if (this.stopping)
      return Promise.resolve({ ok: false, reason: 'the server is stopping', code: 'ERR_HOT_RESTART_REFUSED' });
    if (this.state !== 'ready') {
      this.log('coalesced', { source, state: this.state });
      return this.current?.done ?? this.ready.then(() => this.request(source));
    }
    this.attempts += 1;
    this.log('reload', { source, attempt: this.attempts });
    const attempt = new Attempt(this, this.attempts);
    this.current = attempt;
    return attempt.done.finally(() => {
      if (this.current === attempt) this.current = null;
    });
  }

  // Stops taking connections, lets the open ones finish (and the interim
  // process's, during a reload: the stop aborts the attempt), and ends.
  stop(signal) {
    this.stopping ??= (async () => {
      this.log('stopping', { signal });
      this.stopExclusive();
      this.current?.stop();
      await this.current?.done;
      await this.ready.catch(() => {});
      this.transition('stopping');
      for (const { server } of this.listeners) server.close();
      await drainListeners(this, { reason: 'stop', parkNew: false });
      // The interim process of the last reload, if still stepping down, ends within its own drain.
      const { drainTimeoutMs, hookTimeoutMs } = this.options;
      // (A bound that holds no process open: one whose application closes the server lives on.)
      if (this.handedInterim)
        await Promise.race([this.handedInterim, sleep(drainTimeoutMs + hookTimeoutMs, undefined, { ref: false })]);
      this.log('exit', { signal });
      await flushed();
    })();
    if (signal !== undefined) this.stopping.then(() => process.exit(0));
    return this.stopping;
  }
}

// Starts this generation's listeners (in the interim process, its copies
// of them) and takes reload requests from then on; index.d.ts beside this
// file has the options, and lint checks this against it.
/** @type {typeof import('./index.js').start} */
function start(options) {
  const read = readOptions(options);
  if (generation) throw hotRestartError('ERR_HOT_RESTART_STARTED');
  refuseCluster();
  if (interim) {
    const server = new InterimServer(read, interim, logOf(read));
    generation = server;
    return {
      role: 'interim',
      generation: server.number,
      ready: server.ready,
      reload: async () => ({
        ok: false,
        reason: 'the interim process of a reload does not reload',
        code: 'ERR_HOT_RESTART_REFUSED',
      }),
      close: () => server.stepDown('stop'),
      carry: (socket, state, head) => server.carry(socket, state, head),
    };
  }
  takeRequests();
  generation = new Generation(read);
  stopsFromStart(generation, read.stopSignals);
  return {
    role: 'server',
    get generation() {
      return generation.number;
    },
    ready: generation.ready,
    reload: () => generation.request('reload()'),
    close: () => generation.stop(),
    carry: (socket, state, head) => generation.carry(socket, state, head),
  };
}

module.exports = { start };
