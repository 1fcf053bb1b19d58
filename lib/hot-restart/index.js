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
// listening sockets and the connections handed to it. A reload (SIGHUP,
// `inplace-exec-reload PID`, or reload()) starts the new code in the
// interim process (interim.js), where it must get to start() and then
// serve for the settle period, or the reload is refused; then this
// generation drains (connections.js, drain.js) while the interim process
// takes every new connection, hands over what it holds (handover.js) and
// execs, and the new generation, once ready, tells the interim process to
// step down. A generation's states are one table (lifecycle.js). A failed
// exec leaves it serving. SIGTERM and SIGINT drain and exit.
const fs = require('node:fs');
const net = require('node:net');
const { setTimeout: sleep } = require('node:timers/promises');
const { execvp, doNotCloseOnExit } = require('../../index.js');
const { closeOnExecHandles, reaped, startRelay } = require('./close-on-exec.js');
const { clusterProblem, refuseCluster } = require('./cluster.js');
const { cacheDirectory, cacheEnv, forgetCacheEnv } = require('./compile-cache.js');
const { Connections } = require('./connections.js');
const { addedSocket, descriptorsOf, descriptorsOfLater, socketsNow } = require('./descriptor.js');
const { drainListeners } = require('./drain.js');
const { hotRestartError } = require('./errors.js');
const { flushed } = require('./flushed.js');
const { inheritedStatus, takeHandover } = require('./handover.js');
const { runHook } = require('./hooks.js');
const { Interim, OVERLAP, adoptInterim } = require('./interim.js');
const { interimInfo, InterimServer } = require('./interim-role.js');
const { STATES, step } = require('./lifecycle.js');
const { readOptions } = require('./options.js');
const { sameArgv } = require('./runtime-args.js');
const { takeActivated } = require('./socket-activation.js');
const { writeStatus } = require('./status.js');

// What this process is: the interim process of a reload, a generation that
// an exec started (it holds the status file handed on), or neither.
const interim = interimInfo();
const inherited = interim ? null : inheritedStatus();
forgetCacheEnv();
// What the one before handed over gets close-on-exec again through it.
const relay = inherited?.record.state === 'handover' ? startRelay() : null;

// A reload request by signal. A generation that an exec started takes them
// from here on: from the exec until this runs, a SIGHUP has its default
// action and ends the process (the reload command sends SIGURG, whose
// default is to ignore it, and only once the generation is ready). A
// request before start() waits for it. Any other process changes no
// signal's disposition until start().
let generation = null;
let early = null;
let listening = false;
function takeRequests() {
  if (listening) return;
  listening = true;
  for (const signal of ['SIGHUP', 'SIGURG']) {
    process.on(signal, () => (generation ? generation.request(signal) : (early ??= signal)));
  }
}

// The reload command's `--timeout` cancels the attempt it started with
// SIGWINCH (its default, too, is to ignore it), while that attempt is
// still checking the new code; later it changes nothing.
const CANCEL = 'SIGWINCH';
if (inherited) takeRequests();

// The exec waits until this long after the last SIGHUP: a second one sent
// close behind the first finds the handler of this generation, not the
// window of the next one.
const HANGUP_SETTLE_MS = 200;

const CANCELLED = 'the reload was cancelled: its command gave up waiting (--timeout)';

// `hot-restart: EVENT key=value ...` on standard error, written at once.
function defaultLog(event, fields) {
  const text = Object.entries(fields)
    .map(([key, value]) => `${key}=${/[\s"]/.test(String(value)) ? JSON.stringify(String(value)) : value}`)
    .join(' ');
  fs.writeSync(2, `hot-restart: ${event} ${text}\n`);
}

const logOf = (options) => (options.log === undefined || options.log === true ? defaultLog : options.log || (() => {}));


const count = (listeners, of) => listeners.reduce((n, { connections }) => n + of(connections), 0);

class Generation {
  constructor(options) {
    this.options = options;
    const { status, carrier, handover, attempt } = takeHandover(inherited);
    this.status = status;
    this.carrier = carrier;
    this.handover = handover;
    this.number = handover ? handover.generation + 1 : 1;
    this.attempt = attempt;
    this.outcome = handover?.outcome ?? null;
    this.state = 'starting';
    this.reloading = null;
    this.stopping = null;
    this.interim = null;
    this.cancelled = false;
    this.steppingDown = null;
    // The listening sockets' descriptors: those known as they listened
    // (by index), and the lookup of all of them, once.
    /** @type {(number | undefined)[]} */
    this.knownFds = [];
    /** @type {Promise<number[]> | null} */
    this.foundListeners = null;
    this.lastHangup = -Infinity;
    const log = logOf(options);
    this.log = (event, fields = {}) => log(event, { generation: this.number, pid: process.pid, ...fields });
    this.listeners = options.listeners.map((listener) => ({
      ...listener,
      connections: new Connections(listener.server, (connections) => this.log('parked', { listener: listener.name, connections })),
    }));
    this.publish();
    for (const signal of options.stopSignals) process.on(signal, () => this.stop(signal));
    process.on(CANCEL, () => this.cancel());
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
    writeStatus(this.status, { pid: process.pid, generation: this.number, state: STATES[this.state].record, step: this.state, attempt: this.attempt, outcome: this.outcome, ...fields });
  }

  async listen() {
    // A first generation takes the sockets systemd passes, by listener name.
    const handed = this.handover ?? { listeners: takeActivated(this.listeners.map((l) => l.name)), parked: {}, interim: null };
    const names = new Set(this.listeners.map((l) => l.name));
    const taken = Object.entries(handed.listeners).filter(([name]) => names.has(name)).map(([, fd]) => fd);
    taken.push(...Object.entries(handed.parked).filter(([name]) => names.has(name)).flatMap(([, fds]) => fds));
    // Copies of what was handed over with close-on-exec set, where the runtime lets it.
    const handles = await closeOnExecHandles(taken, relay);
    const handleOf = (fd) => handles?.get(fd).handle;
    // One after the other: where the runtime does not say a socket's
    // descriptor (Bun, Deno), a fresh listener's is the one socket its
    // listen added, which spares a read of the kernel's socket table.
    const known = [];
    for (const { name, server, listen } of this.listeners) {
      const fd = handed.listeners[name];
      const before = fd === undefined && server._handle?.fd === undefined ? socketsNow() : null;
      await /** @type {Promise<void>} */ (new Promise((resolve, reject) => {
        const fail = (error) => reject(hotRestartError('ERR_HOT_RESTART_LISTEN', `listener ${name} cannot listen: ${error.message}`, error));
        server.once('error', fail);
        server.listen(fd === undefined ? listen : handleOf(fd) ?? { fd }, () => {
          server.off('error', fail);
          resolve();
        });
      }));
      known.push(fd !== undefined && !handleOf(fd) ? fd : before ? addedSocket(before) : undefined);
    }
    this.knownFds = known;
    this.listenerFds().catch(() => {});
    // What the previous generation handed over that no listener here takes.
    const orphans = Object.entries(handed.listeners).filter(([name]) => !names.has(name)).map(([, fd]) => fd);
    orphans.push(...Object.entries(handed.parked).filter(([name]) => !names.has(name)).flatMap(([, fds]) => fds));
    for (const fd of orphans) fs.closeSync(fd);
    let adopted = 0;
    for (const { name, connections } of this.listeners) {
      for (const fd of handed.parked[name] ?? []) {
        const handle = handleOf(fd);
        connections.adopt(new net.Socket({ ...(handle ? { handle } : { fd }), readable: true, writable: true }));
        adopted += 1;
      }
    }
    if (this.state !== 'starting') return;
    this.transition('ready');
    const ports = Object.fromEntries(this.listeners.map(({ name, server }) => [name, server.address()?.port ?? server.address()]));
    this.log('ready', { ...ports, adopted, closeOnExec: handles ? [...handles.values()].every((h) => h.copied) : taken.length === 0 });
    if (handed.interim) this.steppingDown = adoptInterim(handed.interim, this.log);
    if (early) this.request(early);
  }

  // A reload request: a signal, or reload(). One that comes while a reload
  // is under way joins it.
  request(source) {
    if (source === 'SIGHUP') this.lastHangup = Date.now();
    if (this.stopping) return Promise.resolve({ ok: false, reason: 'the server is stopping' });
    if (this.state !== 'ready') {
      this.log('coalesced', { source, state: this.state });
      return this.reloading ?? this.ready.then(() => this.request(source));
    }
    this.attempt += 1;
    const attempt = this.attempt;
    this.log('reload', { source, attempt });
    this.reloading = this.reload(attempt).finally(() => {
      this.reloading = null;
      this.interim = null;
      this.cancelled = false;
    });
    return this.reloading;
  }

  async reload(attempt) {
    const cluster = clusterProblem();
    if (cluster) return this.refuse(attempt, cluster, 'ERR_HOT_RESTART_CLUSTER');
    const entry = process.argv[1];
    try {
      fs.accessSync(entry, fs.constants.R_OK);
    } catch (error) {
      return this.refuse(attempt, `the entry file ${entry} cannot be read (${error.code ?? error.message})`);
    }
    if (!this.options.preflight) {
      // Before the drain, which parks new connections, and once more should
      // a SIGHUP have come during it.
      this.transition('draining');
      await this.hangupsSettled();
      await this.drain();
      await this.hangupsSettled();
      return this.exec(attempt, null);
    }
    this.transition('checking');
    let listeners;
    try {
      listeners = (await this.listenerFds()).map((fd, i) => ({ name: this.listeners[i].name, fd }));
    } catch (error) {
      return this.refuse(attempt, `the descriptor of a listening socket cannot be found: ${error.message}`, 'ERR_HOT_RESTART_HANDOVER');
    }
    const cache = cacheDirectory(this.options.compileCache);
    const interim = new Interim({ listeners, generation: this.number + 1, log: this.log, env: cacheEnv(cache) });
    this.interim = interim;
    const checked = await interim.check(this.options.preflight);
    if (this.stopping) return this.refuse(attempt, 'the server is stopping');
    if (this.cancelled) return this.refuse(attempt, CANCELLED, 'ERR_HOT_RESTART_CANCELLED');
    if (!checked.ok) return this.refuse(attempt, checked.reason);
    this.log('preflight', { ms: checked.ms, interim: interim.pid });
    this.transition('settling');
    const settled = await interim.settle(this.options.settleMs);
    if (this.stopping) return this.refuse(attempt, 'the server is stopping');
    if (this.cancelled) return this.refuse(attempt, CANCELLED, 'ERR_HOT_RESTART_CANCELLED');
    if (!settled.ok) return this.refuse(attempt, settled.reason);
    this.transition('draining');
    await this.hangupsSettled();
    // New connections go to the interim process from now on; parked only
    // should it be gone (or where it does not serve).
    if (OVERLAP) for (const { name, connections } of this.listeners) connections.divert = (socket) => interim.forward(name, socket, (kept) => connections.keep(kept));
    else interim.stepDown('reload');
    await this.drain();
    await interim.sent();
    await this.hangupsSettled();
    return this.exec(attempt, interim);
  }

  // Cancels the attempt under way while it checks the new code: its interim
  // process is ended, and the attempt refused.
  cancel() {
    if (!['checking', 'settling'].includes(this.state) || !this.interim) return;
    this.cancelled = true;
    this.log('cancelled', { attempt: this.attempt });
    this.interim.end();
  }

  async drain() {
    await drainListeners(this, { reason: 'reload', parkNew: true });
    await this.hook('onClose', 'reload');
  }

  hook(name, reason) {
    return runHook(name, this.options[name], { reason }, { timeoutMs: this.options.hookTimeoutMs, log: this.log });
  }

  async hangupsSettled() {
    for (let left; (left = this.lastHangup + HANGUP_SETTLE_MS - Date.now()) > 0; ) await sleep(left);
  }

  // Back to serving this generation's code: the interim process, if any,
  // steps down (or, still starting, is ended), parked connections are served.
  refuse(attempt, reason, code = 'ERR_HOT_RESTART_REFUSED') {
    const interim = this.interim;
    if (interim && !interim.gone) (interim.pid === null ? interim.end() : interim.stepDown(this.stopping ? 'stop' : 'reload'));
    for (const { connections } of this.listeners) connections.resume();
    this.outcome = { attempt, ok: false, reason, code };
    if (this.state !== 'ready') this.transition('ready');
    else this.publish();
    this.log('refused', { reason });
    return { ok: false, reason, code };
  }

  exec(attempt, interim) {
    // A stop that came during the reload wins: the next generation would never hear of it.
    if (this.stopping) return this.refuse(attempt, 'the server is stopping');
    const parkedCount = count(this.listeners, (c) => c.stillParked().length);
    this.log('restart', { next: this.number + 1, parked: parkedCount, interim: interim && !interim.gone ? interim.pid : 'none' });
    return Promise.all([flushed(), reaped(relay), this.listenerFds().catch((error) => error)]).then(([, , fds]) =>
      fds instanceof Error
        ? this.refuse(attempt, `the hand-over failed (find the descriptors of the sockets): ${fds.message}`, 'ERR_HOT_RESTART_HANDOVER')
        : this.handOver(attempt, interim, fds));
  }

  // The descriptors of this generation's listening sockets, found once
  // (a failed lookup is tried again next time).
  listenerFds() {
    this.foundListeners ??= descriptorsOfLater(this.listeners.map(({ server }) => server), this.knownFds).catch((error) => {
      this.foundListeners = null;
      throw error;
    });
    return this.foundListeners;
  }

  // Synchronous from here to the exec: nothing is accepted, read or
  // written in between. Each step named, so a failure says which.
  handOver(attempt, interim, listenerFds) {
    let doing = 'find the descriptors of the sockets';
    try {
      const listeners = {};
      const parked = {};
      const stillParked = this.listeners.map(({ connections }) => connections.stillParked());
      const parkedFds = descriptorsOf(stillParked.flat());
      this.listeners.forEach(({ name }, i) => {
        listeners[name] = listenerFds[i];
        parked[name] = parkedFds.splice(0, stillParked[i].length);
      });
      doing = 'write the hand-over record';
      const kept = interim?.handover() ?? { record: null, fds: [] };
      this.transition('handover', { listeners, parked, interim: kept.record, outcome: { attempt, ok: true } });
      doing = 'keep the descriptors open across the exec';
      for (const fd of [this.carrier, ...Object.values(listeners), ...Object.values(parked).flat(), ...kept.fds]) doNotCloseOnExit(fd);
      doing = 'exec';
      // The next generation reads what the interim process compiled (compile-cache.js).
      Object.assign(process.env, cacheEnv(this.options.preflight && cacheDirectory(this.options.compileCache)));
      execvp(process.execPath, sameArgv());
    } catch (error) {
      forgetCacheEnv();
      // Still here: go on serving as this generation, parked connections too.
      const reason = doing === 'exec' ? `the exec failed: ${error.message}` : `the hand-over failed (${doing}): ${error.message}`;
      this.log('exec-failed', { reason });
      return this.refuse(attempt, reason, doing === 'exec' ? 'ERR_HOT_RESTART_EXEC' : 'ERR_HOT_RESTART_HANDOVER');
    }
  }

  // Stops taking connections, lets the open ones finish (and the interim
  // process's, during a reload), and ends.
  stop(signal) {
    this.stopping ??= (async () => {
      this.log('stopping', { signal });
      const interim = this.interim;
      if (interim && !interim.gone) {
        // New connections stay here from now on, and are served once the reload gives way to the stop.
        for (const { connections } of this.listeners) connections.divert = null;
        interim.pid === null ? interim.end() : interim.stepDown('stop');
      }
      await this.reloading;
      await this.ready.catch(() => {});
      this.transition('stopping');
      for (const { server } of this.listeners) server.close();
      await drainListeners(this, { reason: 'stop', parkNew: false });
      await this.hook('onClose', 'stop');
      // The interim process of the last reload, if still stepping down, ends within its own drain.
      const { drainTimeoutMs, hookTimeoutMs } = this.options;
      await Promise.race([this.steppingDown, sleep(drainTimeoutMs + hookTimeoutMs)]);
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
  if (generation) throw hotRestartError('ERR_HOT_RESTART_STARTED', 'start() was called already in this process');
  refuseCluster();
  if (interim) {
    const server = new InterimServer(read, interim, logOf(read));
    generation = server;
    return {
      generation: server.number,
      ready: server.ready,
      reload: async () => ({ ok: false, reason: 'the interim process of a reload does not reload', code: 'ERR_HOT_RESTART_REFUSED' }),
      close: () => server.stepDown('stop'),
    };
  }
  takeRequests();
  generation = new Generation(read);
  return {
    get generation() {
      return generation.number;
    },
    ready: generation.ready,
    reload: () => generation.request('reload()'),
    close: () => generation.stop(),
  };
}

module.exports = { start };
